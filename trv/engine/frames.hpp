// The frames the daemon originates and the in-place rewrites of the frames it
// forwards. Ethernet II, no VLAN tag, no frame check sequence.
//
// Each builder fills its own static buffer and returns it; the frame stays
// valid until the same builder runs again. Numbers given to the builders
// (ports, identifiers, sequence numbers) are host-order values; ports given
// to the rewrites come from the tables and are in network order (be16).
#pragma once

#include "trv/common/wire_types.hpp"

#include <cstdint>

namespace trv {

struct FrameView;

constexpr int ARP_REQUEST_LEN = 42;
constexpr int ARP_REPLY_LEN = 56;
constexpr int ICMP_ECHO_LEN = 98;
constexpr int AGENT_QUERY_LEN = 44;
constexpr int TCP_SYN_LEN = 74;
constexpr int TCP_ACK_LEN = 66;

// Broadcast ARP request from src_mac. The same frame serves to resolve an
// address (sender_ip = the network's real address), as gratuitous ARP
// (sender_ip = target_ip) and as address probe (sender_ip = 0.0.0.0).
const unsigned char *frame_arp_request(const ETHADDR &src_mac, IP4ADDR target_ip,
                                       IP4ADDR sender_ip);

// Answer for an own address, padded with a zero trailer to 56 bytes.
const unsigned char *frame_arp_reply(const ETHADDR &own_mac, IP4ADDR own_ip,
                                     const ETHADDR &asker_mac, IP4ADDR asker_ip);

// Echo request of the ping checks; identifier is the target number, or 9999
// for the gateway.
const unsigned char *frame_icmp_echo(const ETHADDR &src_mac, IP4ADDR src_ip, const ETHADDR &dst_mac,
                                     IP4ADDR dst_ip, uint16_t sequence, uint16_t identifier);

// Turns a received echo request into its reply in place: MACs and IP
// addresses exchanged, type 0, checksums adjusted, every other byte (options,
// data, TTL, padding) kept. False, and the frame untouched, unless it is an
// unfragmented IPv4 echo request whose headers fit in `length`.
bool frame_icmp_reply(unsigned char *frame, int length);
// The same on a parsed frame; the view's addresses and type follow.
bool frame_icmp_reply(FrameView &frame);

// UDP query of the agent check; the payload is the target number and the UDP
// checksum is 0 (none).
const unsigned char *frame_agent_query(const ETHADDR &src_mac, IP4ADDR src_ip, uint16_t src_port,
                                       const ETHADDR &dst_mac, IP4ADDR dst_ip, uint16_t dst_port,
                                       uint16_t target);

// The segments of the TCP-open check. `ip_id` is the daemon's one counter of
// IP identifications for these segments: each frame takes its value and
// advances it (wrapping at 65536). The ACK and FIN+ACK answer a target's
// segment: src_mac is that segment's destination MAC.
const unsigned char *frame_tcp_syn(uint16_t &ip_id, const ETHADDR &src_mac, IP4ADDR src_ip,
                                   uint16_t src_port, const ETHADDR &dst_mac, IP4ADDR dst_ip,
                                   uint16_t dst_port, uint32_t sequence, uint32_t tsval);
const unsigned char *frame_tcp_ack(uint16_t &ip_id, const ETHADDR &src_mac, IP4ADDR src_ip,
                                   uint16_t src_port, const ETHADDR &dst_mac, IP4ADDR dst_ip,
                                   uint16_t dst_port, uint32_t sequence, uint32_t acknowledgement,
                                   uint32_t tsval, uint32_t tsecr);
const unsigned char *frame_tcp_finack(uint16_t &ip_id, const ETHADDR &src_mac, IP4ADDR src_ip,
                                      uint16_t src_port, const ETHADDR &dst_mac, IP4ADDR dst_ip,
                                      uint16_t dst_port, uint32_t sequence,
                                      uint32_t acknowledgement, uint32_t tsval, uint32_t tsecr);

// In-place rewrites of a received IPv4 frame of `length` bytes. The caller
// resolves the MACs from ARPHASH and the networks and learns the sender; the
// rewrites change only the named fields and keep every checksum correct. A
// UDP checksum of 0 (none) stays 0. Transport fields are touched only where
// the transport header is present: a fragment other than the first carries
// none, so only its IP header changes. A frame that is not IPv4, or whose IP
// or transport header does not fit in `length`, is left untouched.

// A client's frame towards a target. target_mac: the target's ARPHASH MAC, or
// nullptr when it has no entry (nothing is changed). src_mac: the MAC of the
// target's network (virt_mac, else real_mac), or nullptr to keep the frame's.
// With dsr only the MACs change. True when the frame was rewritten; the
// caller marks it next-hop-resolved when the target lies in a network.
bool rewrite_to_target(unsigned char *frame, int length, IP4ADDR target_ip, bool dsr,
                       const ETHADDR *target_mac, const ETHADDR *src_mac);
// The same, and the destination port of a TCP or UDP frame (the identifier
// of an ICMP echo request or reply) becomes target_port, with dsr too.
bool rewrite_to_target_port(unsigned char *frame, int length, IP4ADDR target_ip, be16 target_port,
                            bool dsr, const ETHADDR *target_mac, const ETHADDR *src_mac);

// A target's answer back to the client. own_mac: the ARPHASH MAC of own_ip,
// or nullptr when own_ip has no entry (source address and MAC then stay).
// dst_mac: the ARPHASH MAC of the IP destination, else of the active
// gateway, else nullptr. True when the destination MAC was set, that is when
// the frame is next-hop-resolved.
bool rewrite_from_target(unsigned char *frame, int length, IP4ADDR own_ip, const ETHADDR *own_mac,
                         const ETHADDR *dst_mac);
// The same, and the source port of a TCP or UDP frame (the identifier of an
// ICMP echo request or reply) becomes own_port.
bool rewrite_from_target_port(unsigned char *frame, int length, IP4ADDR own_ip, be16 own_port,
                              const ETHADDR *own_mac, const ETHADDR *dst_mac);

// The same rewrites of a frame the dispatcher parsed: they take its headers
// from the view instead of locating them again, and keep the view's
// addresses and ports in step with the bytes they change.
bool rewrite_to_target(FrameView &frame, IP4ADDR target_ip, bool dsr, const ETHADDR *target_mac,
                       const ETHADDR *src_mac);
bool rewrite_to_target_port(FrameView &frame, IP4ADDR target_ip, be16 target_port, bool dsr,
                            const ETHADDR *target_mac, const ETHADDR *src_mac);
bool rewrite_from_target(FrameView &frame, IP4ADDR own_ip, const ETHADDR *own_mac,
                         const ETHADDR *dst_mac);
bool rewrite_from_target_port(FrameView &frame, IP4ADDR own_ip, be16 own_port,
                              const ETHADDR *own_mac, const ETHADDR *dst_mac);

// ICMP errors (destination unreachable, time exceeded, parameter problem)
// quote the IP header and at least the first 8 bytes of the datagram they
// are about; the translations rewrite that quote as they rewrote the
// datagram.
struct IcmpQuote {
    IP4ADDR src, dst; // of the quoted datagram
    int proto = 0;
    // TCP and UDP ports; for a quoted echo request or reply both hold its
    // identifier, which stands for the port of the host that pings.
    be16 sport = 0, dport = 0; // network order
    bool ports = false;        // false: a later fragment, or no ports to speak of
};

enum class IcmpKind {
    OTHER,     // not an ICMP error (or a later fragment of one)
    TRUNCATED, // an ICMP error too short for the header and 8 bytes it must quote
    ERROR,     // an ICMP error whose quote was read into the IcmpQuote
};

// Reads the quote of an ICMP error in an IPv4 frame of `length` bytes.
IcmpKind icmp_error_quote(const unsigned char *frame, int length, IcmpQuote &quote);
IcmpKind icmp_error_quote(const FrameView &frame, IcmpQuote &quote);

// The changes to an ICMP error whose quote icmp_error_quote read: null
// fields stay as they are. The quoted ports (or echo identifier) change only
// when the quote has ports.
struct IcmpRewrite {
    const IP4ADDR *outer_src = nullptr, *outer_dst = nullptr;
    const IP4ADDR *quote_src = nullptr, *quote_dst = nullptr;
    const be16 *quote_sport = nullptr, *quote_dport = nullptr;
};

// Rewrites the ICMP error in place and sets its MACs unless null, keeping the
// outer IP header's, the quoted IP header's, the quoted transport header's
// (where the quote holds it) and the ICMP checksum correct. True when the
// destination MAC was set, that is when the frame is next-hop-resolved; the
// frame is untouched when it is no ICMP error with a complete quote.
bool rewrite_icmp_error(unsigned char *frame, int length, const IcmpRewrite &w,
                        const ETHADDR *dst_mac, const ETHADDR *src_mac);
// The same on a parsed frame; the view's outer addresses follow.
bool rewrite_icmp_error(FrameView &frame, const IcmpRewrite &w, const ETHADDR *dst_mac,
                        const ETHADDR *src_mac);

} // namespace trv
