// The network, server and target tables and details, the target registry
// listing and the gateway status. Callers check the item numbers.
#pragma once

namespace trv {

struct Trv;
class Out;

void show_networks(Trv &t, Out &out);
// One row of the network table without its header; nothing while the
// network is not registered.
void show_network(Trv &t, int n, Out &out);
void show_servers(Trv &t, Out &out);
void show_server(Trv &t, int n, Out &out);
// The listings evaluate the targets they show, which may log a state change.
void show_targets(Trv &t, Out &out);
void show_target(Trv &t, int n, Out &out);
void show_targetregistry(Trv &t, Out &out);
void show_gateway(Trv &t, Out &out);

} // namespace trv
