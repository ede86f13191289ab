// One connection to the log page: every GET, whatever its path, gets the page.
#pragma once

#include "vantorel/core/querylog.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace vantorel {

// Serves the page on `socket` until the peer closes or stays silent too long.
void http_serve(boost::asio::ip::tcp::socket socket, const AgentState &state);

} // namespace vantorel
