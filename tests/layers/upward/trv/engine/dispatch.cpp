// A command handler that the engine would call: an arrow upward.
#include "trv/command/handler.hpp"
