/*
 * Creates the daemon record over the system platform and runs trv_main.
 */
#include "trv/process/process.hpp"
#include "trv/process/trv.hpp"

#include <memory>

int main(int argc, char **argv) {
    static trv::SystemPlatform platform;
    auto daemon = std::make_unique<trv::Trv>(&platform);
    return trv::trv_main(*daemon, argc, argv);
}
