// ARP: the balancer's own addresses, their announcements and the commands
// that declare addresses.
#pragma once

#include "trv/common/wire_types.hpp"

namespace trv {

struct Trv;
struct ARPENTRY;
class Out;

// 06-00 followed by the four address bytes: the MAC the balancer makes up
// for an address it represents.
ETHADDR own_mac(const IP4ADDR &a);
// A gratuitous ARP for the entry's address from its MAC on the interfaces of
// its network (nothing when it has none).
void arp_announce_entry(Trv &t, const ARPENTRY &e);
// One gratuitous ARP for every own address; `skip_fix` leaves out the
// networks' real addresses (a new VRRP master announces only shared ones).
void arp_announce_all(Trv &t, bool skip_fix = false);
// An address probe (sender 0.0.0.0) for an own address in a network with a
// real address, so that another holder reveals itself.
void arp_probe_entry(Trv &t, const ARPENTRY &e);

void cmd_arp(Trv &t, int argc, char **argv, Out &out);
void cmd_no_arp(Trv &t, int argc, char **argv, Out &out);
void cmd_vip(Trv &t, int argc, char **argv, Out &out);

} // namespace trv
