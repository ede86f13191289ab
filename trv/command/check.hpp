#pragma once

namespace trv {

struct Trv;
class Out;

// The configuration check: warns about inconsistent configurations.
void cmd_check(Trv &t, int argc, char **argv, Out &out);

} // namespace trv
