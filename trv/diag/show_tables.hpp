// The network, server and target tables and details, the target registry
// listing and the gateway status. Callers check the item numbers.
#pragma once

namespace trv {

struct CommandState;
class Out;

void show_networks(CommandState &t, Out &out);
// One row of the network table without its header; nothing while the
// network is not registered.
void show_network(CommandState &t, int n, Out &out);
void show_servers(CommandState &t, Out &out);
void show_server(CommandState &t, int n, Out &out);
// The listings evaluate the targets they show, which may log a state change.
void show_targets(CommandState &t, Out &out);
void show_target(CommandState &t, int n, Out &out);
void show_targetregistry(CommandState &t, Out &out);
void show_gateway(CommandState &t, Out &out);

} // namespace trv
