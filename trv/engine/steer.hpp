// The steering program of the data path's workers: a classic BPF program that
// a PACKET_FANOUT_CBPF group runs on every received frame, returning the
// index of the worker that gets it, and its twin in plain C++. Both directions
// of a flow reach the same worker, so each worker owns its sessions and NAT
// translations alone. First match wins:
//
//  1. Not IPv4, an IP header that is short, malformed or longer than the
//     frame, VRRP (protocol 112), a TCP or UDP datagram too short for its
//     ports: worker 0.
//  2. To a NAT outside address, TCP or UDP (not a fragment) with a
//     destination port, or an ICMP echo reply with an identifier, of
//     NAT_PORT_FIRST or more: that port mod N. Each worker gives out only
//     the ports it owns (steer_nat_port_owner).
//  3. To a virtual service's address: a TCP or UDP fragment by the client's
//     address alone; a datagram that a service takes (any-port services
//     first, then the one of its port, the protocol fitting) by the client's
//     address, and port with `portrel`. Anything else to that address goes on
//     to rule 4, or to worker 0 when the address is also one of rule 1b's.
//  1b. To an own or NAT outside address: worker 0, which takes health-check
//     answers, pings, ARP and the rest of the node's own traffic.
//  4. TCP or UDP from a target (its port first, then the target registered
//     by address alone): by the destination, the client, with the
//     destination port when its services use `portrel`; fragments by the
//     client's address alone.
//  5. Anything else (forwarded traffic, NAT outbound from an inside host): by
//     the source address. The inside host's worker so allocates its outside
//     ports, all of which it owns, and rule 2 brings their answers back to it.
//
// A key is hashed with steer_hash and taken mod N. N = 1 is always worker 0.
//
// A fragment carries no ports after the first piece, so all pieces of a
// datagram go by addresses alone: with `portrel` its session may live on
// another worker than the session of the same client port's whole
// datagrams. ICMP errors go by their own addresses, not by the flow they
// quote. Addresses are found by a search tree, ports by chains of tests:
// about a hundred instructions per frame for the largest plan.
//
// For the group: the kernel takes the program's answer mod the number of
// sockets in the group, in the order they joined, and fills the place of a
// socket that leaves with the last one; outgoing frames would show their
// Ethernet header at offset 0 (PACKET_FANOUT_FLAG_IGNORE_OUTGOING keeps them
// out).
#pragma once

#include "trv/engine/steer_types.hpp"

#include <cstdint>
#include <linux/filter.h>
#include <string>
#include <vector>

namespace trv {

struct CONFIG;

// Fills the plan's services, targets and addresses from the configuration:
// registered servers and targets count, enabled or not, so that enabling one
// needs no new program. False, and why, when the configuration cannot be
// steered (a link-balancing server: its answers come from anywhere).
bool steer_plan(const CONFIG &c, STEERPLAN &plan, std::string &why);

// The program for `plan`; false, and why, when the plan is invalid or the
// program would pass BPF_MAXINSNS. Runs at commit on the main thread.
bool steer_build(const STEERPLAN &plan, std::vector<sock_filter> &program, std::string &why);

// What the program answers for `frame` of `length` bytes, which starts at its
// Ethernet header whatever the plan's view. No allocation.
int steer_worker(const STEERPLAN &plan, const unsigned char *frame, int length);

// The key's hash: an address in host order, with a port when `with_port`.
uint32_t steer_hash(uint32_t addr, bool with_port, uint32_t port, uint32_t seed);

// The worker that owns outside NAT port `port` (host order) among `workers`.
inline int steer_nat_port_owner(int port, int workers) {
    return workers > 1 ? port % workers : 0;
}

// Whether `worker` may give out outside NAT port `port` (host order).
inline bool steer_nat_port_mine(int port, int worker, int workers) {
    return steer_nat_port_owner(port, workers) == worker;
}

} // namespace trv
