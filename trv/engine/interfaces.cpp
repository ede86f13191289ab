#include "trv/engine/interfaces.hpp"

#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/out.hpp"
#include "trv/engine/checksum.hpp"
#include "trv/engine/dispatch.hpp"
#include "trv/engine/dump.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/frame_view.hpp"
#include "trv/engine/machash.hpp"
#include "trv/engine/packet_ring.hpp"
#include "trv/engine/segment.hpp"
#include "trv/engine/send_thread.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace trv {

namespace {
constexpr int IF_SOCKET_BUFFER = 8 << 20;

void slot_clear(INTERFACE &s) {
    ring_release(s.ring);
    s.kind = IF_FREE;
    s.index = 0;
    s.fd = -1;
    s.long_fd = -1;
    s.len = 0;
    s.frame[0] = 0;
    s.name[0] = '\0';
    s.dump_capture = nullptr;
    s.dump_writer = nullptr;
    s.dump_directory[0] = '\0';
    s.bytes_dumped = s.dump_lost = s.packets_sent = s.bytes_sent = 0;
    s.packets_received = s.bytes_received = 0;
    s.oversized = 0;
    s.oversize_logged = 0;
    s.aggregated = s.agg_whole = 0;
    s.tso = false;
    s.ifindex = 0;
    s.mtu = 0;
    s.link = LINK_UP;
    s.error_logged = ~0u;
    s.offloads_off = 0;
    s.write_fd = -1;
    s.output.reset();
}

// Logs each change of a slot's link once.
void link_set(EngineState &t, INTERFACE &s, int state) {
    if (s.link == state) return;
    s.link = state;
    if (state == LINK_UP)
        log_msg(t, 5, "interface %s: network is up", s.name);
    else if (state == LINK_DOWN)
        log_msg(t, 3, "interface %s: network is down", s.name);
    else
        log_msg(t, 3, "interface %s: gone, waiting for a new interface of that name", s.name);
}

// The errors of a socket whose interface went down or away.
bool link_error(int err) {
    return err == ENETDOWN || err == ENXIO || err == ENODEV;
}

// A socket error: a lost link changes the slot's state (a gone link stays
// gone until the watch finds it again), anything else is logged at most once
// a second, since every frame may meet it again.
void socket_error(EngineState &t, INTERFACE &s, int err) {
    if (link_error(err)) {
        if (s.link == LINK_UP) link_set(t, s, LINK_DOWN);
        return;
    }
    if (s.error_logged == uptime_peek(t)) return;
    s.error_logged = uptime_peek(t);
    log_msg(t, 3, "Error %d on recvfrom socket", err);
}

// The index, MTU and state of the interface called `name`: 0, or the errno
// of the request that failed (ENODEV: there is no such interface).
int link_query(int fd, const char *name, int &ifindex, int &mtu, bool &up) {
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) return errno;
    ifindex = ifr.ifr_ifindex;
    if (ioctl(fd, SIOCGIFMTU, &ifr) < 0) return errno;
    mtu = ifr.ifr_mtu;
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) return errno;
    up = (ifr.ifr_flags & IFF_UP) != 0;
    return 0;
}

// The interface a packet socket is bound to; -1 once that interface is gone,
// even when another of its name, or of its index, has come since.
int bound_ifindex(int fd) {
    sockaddr_ll sll{};
    socklen_t len = sizeof sll;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&sll), &len) == 0 ? sll.sll_ifindex : 0;
}

// The offloads turned off at attach. Large receive offload merges frames in
// the device and keeps no record of how to cut them again, so what it hands
// over cannot be passed on as it came. Generic receive aggregation stays on:
// its aggregates come with the segment size beside them, are rewritten once
// and leave whole for the outgoing interface to cut (if_serve_long). These
// are the one-flag requests of the ethtool interface, which every kernel
// takes.
struct OFFLOAD {
    const char *name;
    uint32_t get, set;
    uint32_t flag; // within ETHTOOL_GFLAGS; 0 for a feature of its own
};
constexpr OFFLOAD OFFLOADS[] = {
    {"lro", ETHTOOL_GFLAGS, ETHTOOL_SFLAGS, ETH_FLAG_LRO},
};

bool ethtool(int fd, const char *name, ethtool_value &v) {
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    ifr.ifr_data = reinterpret_cast<char *>(&v);
    return ioctl(fd, SIOCETHTOOL, &ifr) == 0;
}

// Turns the offloads off and remembers which were on, to put them back when
// the interface is let go; says what it changed.
void offloads_off(EngineState &t, INTERFACE &s) {
    char changed[64] = "";
    for (unsigned i = 0; i < std::size(OFFLOADS); ++i) {
        const OFFLOAD &o = OFFLOADS[i];
        ethtool_value v{o.get, 0};
        if (!ethtool(s.fd, s.name, v)) continue;
        bool on = o.flag ? (v.data & o.flag) != 0 : v.data != 0;
        if (!on) continue;
        ethtool_value off{o.set, o.flag ? v.data & ~o.flag : 0};
        if (!ethtool(s.fd, s.name, off)) continue;
        s.offloads_off |= 1u << i;
        snprintf(changed + strlen(changed), sizeof changed - strlen(changed), " %s", o.name);
    }
    if (changed[0]) log_msg(t, 5, "interface %s: offloads turned off:%s", s.name, changed);
}

// Whether the interface cuts TCP aggregates itself; an interface that cannot
// say is taken for one that does not.
bool tso_on(int fd, const char *name) {
    ethtool_value v{ETHTOOL_GTSO, 0};
    return ethtool(fd, name, v) && v.data != 0;
}

void offloads_restore(INTERFACE &s) {
    for (unsigned i = 0; i < std::size(OFFLOADS); ++i) {
        if (!(s.offloads_off & (1u << i))) continue;
        const OFFLOAD &o = OFFLOADS[i];
        ethtool_value v{o.get, 0};
        if (o.flag && !ethtool(s.fd, s.name, v)) continue;
        ethtool_value on{o.set, o.flag ? v.data | o.flag : 1};
        ethtool(s.fd, s.name, on);
    }
    s.offloads_off = 0;
}

// Which frames each of a slot's two sockets takes, by their length: the main
// socket those the link carries, the other the longer ones.
bool length_filter(int fd, bool longer, int threshold) {
    constexpr uint32_t TAKE = 1u << 18, LEAVE = 0;
    sock_filter code[] = {
        {BPF_LD | BPF_W | BPF_LEN, 0, 0, 0},
        {BPF_JMP | BPF_JGT | BPF_K, 0, 1, static_cast<uint32_t>(threshold)},
        {BPF_RET | BPF_K, 0, 0, longer ? TAKE : LEAVE},
        {BPF_RET | BPF_K, 0, 0, longer ? LEAVE : TAKE},
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

// The longest frame the link carries; an aggregate may be only a few
// segments long, so anything longer is one to look at.
int long_threshold(const INTERFACE &s) {
    return s.mtu > 0 && s.mtu + ETH_HLEN < FRAME_READMAX ? s.mtu + ETH_HLEN : FRAME_READMAX;
}

bool length_filters(INTERFACE &s) {
    return length_filter(s.long_fd, true, long_threshold(s)) &&
           length_filter(s.fd, false, long_threshold(s));
}

// A neighbour in the same host (a veth or tap peer) whose segmentation
// offload is on hands over a TCP stream in frames of up to 64 KiB, whatever
// this end's offloads say. Those get a socket of their own, read into one
// buffer of that size, with the virtio header that says how to cut them;
// the main socket and its ring slots stay sized for what a link carries.
// -1, and the main socket left as it was, when the kernel refuses a step.
int open_long_socket(INTERFACE &s) {
    // Protocol 0: no frame comes in before the filter is on and the socket
    // bound to its interface.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1, bytes = IF_SOCKET_BUFFER;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = s.ifindex;
    if (!length_filter(fd, true, long_threshold(s)) ||
        setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0 ||
        !length_filter(s.fd, false, long_threshold(s))) {
        close(fd);
        return -1;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return fd;
}

void close_long_socket(INTERFACE &s) {
    if (s.long_fd >= 0) close(s.long_fd);
    s.long_fd = -1;
}

// Makes packet socket `fd`, bound to the slot's interface, the slot's: its
// rings unless the kernel refuses them or they are switched off, the send
// thread's table, the interface index and MTU that the watch compares, and
// the socket for aggregated frames.
void slot_open(EngineState &t, INTERFACE &s, int fd) {
    s.fd = fd;
    s.link = LINK_UP;
    const char *why = "switched off by TRV_PACKET_IO=plain";
    const char *io = getenv("TRV_PACKET_IO");
    bool tx_ring = false;
    if ((io && strcmp(io, "plain") == 0) || !ring_setup(s.ring, fd, why))
        log_msg(t, 4, "interface %s: no packet rings (%s), reading and writing frame by frame",
                s.name, why);
    else if (s.ring.tx_frames == 0)
        log_msg(t, 4, "interface %s: no transmit ring, writing frame by frame", s.name);
    else
        tx_ring = true;
    if_sender_fd(t, s.index, tx_ring ? fd : -1);
    s.ifindex = bound_ifindex(fd);
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", s.name);
    s.mtu = ioctl(fd, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : 0;
    s.offloads_off = 0;
    offloads_off(t, s);
    s.tso = tso_on(fd, s.name);
    s.long_fd = s.ifindex > 0 ? open_long_socket(s) : -1;
    if (s.long_fd < 0)
        log_msg(t, 4,
                "interface %s: no socket for aggregated frames (%s): frames longer than %d "
                "are dropped",
                s.name, strerror(errno), FRAME_READMAX);
}

// The name now stands for another interface: the slot gets a new socket on
// it, in place, so that networks, learned MACs and counters that name the
// slot by its number stay.
void slot_reopen(EngineState &t, INTERFACE &s) {
    int fd = if_open_socket(t, s.name);
    if (fd < 0) return; // logged; tried again at the next look
    // The send thread lets go of the old socket before it is closed.
    if_sender_fd(t, s.index, -1);
    close(s.fd);
    close_long_socket(s);
    ring_release(s.ring);
    slot_open(t, s, fd);
    t.ifs.changed = 1; // the main loop waits on the new socket
    log_msg(t, 5, "interface %s: re-opened on the new interface of that name (index %d)", s.name,
            s.ifindex);
}
} // namespace

int if_slot_take(EngineState &t) {
    IFTABLE &ifs = t.ifs;
    int index = -1;
    for (int i = 0; i < ifs.count; ++i)
        if (ifs.slots[i].kind == IF_FREE) {
            index = i;
            break;
        }
    if (index < 0) {
        if (ifs.count + 1 > USABLE_SLOTS) {
            log_msg(t, 3, "no more interfaces available");
            return -1;
        }
        index = ifs.count;
    }
    slot_clear(ifs.slots[index]);
    ifs.slots[index].index = index;
    return index;
}

void if_release(EngineState &t, int index) {
    INTERFACE &s = t.ifs.slots[index];
    if (s.dump_writer || s.dump_capture) dump_close(t, s); // its files stay whole
    if_sender_fd(t, index, -1);
    if (s.fd >= 0) {
        if (s.kind == IF_NETWORK && s.ifindex == bound_ifindex(s.fd)) offloads_restore(s);
        close(s.fd);
    }
    close_long_socket(s);
    slot_clear(s); // unmaps the rings too
    t.ifs.changed = 1;
}

void if_release_all(EngineState &t) {
    for (int i = 0; i < t.ifs.count; ++i) {
        INTERFACE &s = t.ifs.slots[i];
        if (s.kind != IF_NETWORK) continue;
        ring_drain(s);
        if_release(t, i);
    }
}

namespace {
// The frame's TP_STATUS_* flags, which a packet socket hands over beside it
// as auxiliary data (PACKET_AUXDATA).
unsigned aux_status(msghdr &msg) {
    unsigned status = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
            c->cmsg_len >= CMSG_LEN(sizeof(tpacket_auxdata))) {
            tpacket_auxdata a;
            memcpy(&a, CMSG_DATA(c), sizeof a);
            status = a.tp_status;
        }
    return status;
}
} // namespace

bool if_accept(EngineState &t, INTERFACE &s, long length, unsigned status) {
    // The kernel takes a VLAN tag off the frame and reports it beside it. The
    // balancer speaks no VLANs: such a frame handled as untagged would reach
    // the wrong segment, and switched it would lose its tag.
    if (status & TP_STATUS_VLAN_VALID) {
        drop_count(t.drops, DROP_VLAN);
        return false;
    }
    if (length > FRAME_READMAX) {
        ++s.oversized;
        drop_count(t.drops, DROP_OVERSIZED);
        if (!s.oversize_logged) {
            s.oversize_logged = 1;
            log_msg(t, 3,
                    "interface %s delivers frames of %ld bytes, longer than %d: dropped "
                    "(switch receive offloads off)",
                    s.name, length, FRAME_READMAX);
        }
        return false;
    }
    s.packets_received += 1;
    s.bytes_received += static_cast<uint64_t>(length);
    return true;
}

void if_checksum_ready(unsigned char *frame, int length, unsigned status) {
    // A sender in the same host (a veth peer, a virtual machine) leaves the
    // transport checksum to the receiver; forwarded as it is, the frame would
    // reach its destination with a wrong one.
    if (status & TP_STATUS_CSUMNOTREADY) csum_complete_l4(frame, length);
}

bool if_receive(EngineState &t, INTERFACE &s) {
    switch (s.kind) {
    case IF_FREE:
        return false;
    case IF_NETWORK: {
        // MSG_TRUNC returns the frame's real length, so a frame longer than
        // the buffer is recognised and dropped instead of passed on cut short.
        // Never waits: the loop reads on until the socket is empty.
        // The frame's status (a VLAN tag taken off) comes as auxiliary data.
        iovec iov{s.frame, FRAME_READMAX};
        alignas(cmsghdr) unsigned char aux[CMSG_SPACE(sizeof(tpacket_auxdata))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = aux;
        msg.msg_controllen = sizeof aux;
        ssize_t r = recvmsg(s.fd, &msg, MSG_TRUNC | MSG_DONTWAIT);
        s.len = static_cast<int>(r);
        s.rx_taken = r >= 0;
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                s.len = 0;
            else
                socket_error(t, s, errno);
            return false;
        }
        unsigned status = aux_status(msg);
        if (!if_accept(t, s, r, status)) return false;
        if (s.dump_writer) dump_write_now(t, s, s.frame, s.len);
        if_checksum_ready(s.frame, s.len, status);
        return true;
    }
    case IF_COMMAND: {
        ssize_t r = read(s.fd, s.frame, FRAME_READMAX);
        if (r < 0) {
            log_msg(t, 3, "Error %d on read() from command-if", errno);
            s.len = 0;
            return false;
        }
        s.len = static_cast<int>(r);
        s.frame[r] = '\0';
        s.packets_received += 1;
        s.bytes_received += static_cast<uint64_t>(r);
        return true;
    }
    default:
        log_msg(t, 3, "Unknown interface %d ?!?", s.kind);
        return false;
    }
}

WIRECOUNT wire_count(const EngineState &t, const FrameView &v) {
    const AGGREGATE &a = t.ifs.agg;
    if (!a.active || v.frame != t.ifs.long_frame) return {1, static_cast<uint64_t>(v.length)};
    return {static_cast<uint64_t>(a.frames),
            static_cast<uint64_t>(v.length + (a.frames - 1) * a.head)};
}

namespace {
// Where the frames cut from an aggregate go: the daemon and a slot.
struct SLOTSINK {
    EngineState *t;
    int index;
};
} // namespace

bool aggregate_goes_whole(const INTERFACE &out, const AGGREGATE &a) {
    // Each frame the interface cuts from it must fit the link as any other.
    return out.tso && out.long_fd >= 0 &&
           (out.mtu <= 0 || a.head - ETH_HLEN + static_cast<int>(a.vh.gso_size) <= out.mtu);
}

namespace {

void send_cut(void *context, unsigned char *frame, int length) {
    auto &k = *static_cast<SLOTSINK *>(context);
    interface_send(*k.t, k.index, frame, length);
}

// The aggregate being dispatched leaves on slot `s`: whole, with the virtio
// header that tells the kernel how to cut it, where the interface takes
// that; otherwise cut here, each frame sent as any other.
void aggregate_send(EngineState &t, INTERFACE &s, unsigned char *frame, int length) {
    AGGREGATE &a = t.ifs.agg;
    if (!aggregate_goes_whole(s, a)) {
        a.active = false; // the frames cut from it are frames like any other
        SLOTSINK sink{&t, s.index};
        if (tcp4_segment(frame, length, a.vh.gso_size, t.ifs.segment, FRAME_READMAX, send_cut,
                         &sink) > 0)
            ++s.aggregated;
        else
            drop_count(t.drops, DROP_OVERSIZED);
        a.active = true;
        return;
    }
    VIRTIO_HEADER vh = a.vh;
    tcp4_partial(frame, length, a.head, vh);
    // Frames queued in the transmit ring before it leave before it, those
    // the send thread has not got to yet too: the kernel sends them in this
    // call, after any send of that thread's under way.
    if (s.ring.tx_handed)
        ring_drain(s);
    else
        ring_flush(s);
    if (s.dump_writer) dump_write_now(t, s, frame, length);
    iovec parts[2] = {{&vh, sizeof vh}, {frame, static_cast<size_t>(length)}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    if (sendmsg(s.long_fd, &msg, MSG_DONTWAIT) < 0) {
        int err = errno;
        drop_count(t.drops, link_error(err)   ? DROP_LINK_DOWN
                            : err == EMSGSIZE ? DROP_MTU
                                              : DROP_SEND_ERROR);
        if (link_error(err)) socket_error(t, s, err);
        return;
    }
    ++s.agg_whole;
    // Counted as the frames the link carries.
    s.packets_sent += static_cast<uint64_t>(a.frames);
    s.bytes_sent += static_cast<uint64_t>(length + (a.frames - 1) * a.head);
}

} // namespace

void interface_send(EngineState &t, int index, const unsigned char *frame, int length) {
    interface_send_parts(t, index, frame, length, nullptr, 0);
}

void interface_send_parts(EngineState &t, int index, const unsigned char *head, int head_len,
                          const unsigned char *body, int body_len) {
    INTERFACE &s = t.ifs.slots[index];
    const int length = head_len + body_len;
    iovec parts[2] = {{const_cast<unsigned char *>(head), static_cast<size_t>(head_len)},
                      {const_cast<unsigned char *>(body), static_cast<size_t>(body_len)}};
    const int count = body_len > 0 ? 2 : 1;
    switch (s.kind) {
    case IF_FREE:
        return;
    case IF_NETWORK: {
        if (s.link != LINK_UP) {
            drop_count(t.drops, DROP_LINK_DOWN);
            return;
        }
        if (t.ifs.agg.active && head == t.ifs.long_frame && count == 1) {
            aggregate_send(t, s, t.ifs.long_frame, length);
            return;
        }
        // The kernel does not check the length of a frame sent from the
        // transmit ring against the MTU, and one the link cannot carry stops
        // the link's later frames too.
        if (s.mtu > 0 && length > s.mtu + ETH_HLEN) {
            drop_count(t.drops, DROP_MTU);
            return;
        }
        // Recorded from the frame the transmit slot is filled from, on both
        // ways of sending; a frame in pieces is put together for it.
        if (s.dump_writer) {
            if (count == 1) {
                dump_write_now(t, s, head, length);
            } else if (length <= static_cast<int>(sizeof t.ifs.gather)) {
                memcpy(t.ifs.gather, head, static_cast<size_t>(head_len));
                memcpy(t.ifs.gather + head_len, body, static_cast<size_t>(body_len));
                dump_write_now(t, s, t.ifs.gather, length);
            } else {
                ++s.dump_lost;
            }
        }
        if (ring_send(s, t.drops, head, head_len, body, count == 2 ? body_len : 0)) return;
        ssize_t r = writev(s.fd, parts, count);
        if (r < 0) {
            int err = errno;
            drop_count(t.drops, link_error(err)   ? DROP_LINK_DOWN
                                : err == EMSGSIZE ? DROP_MTU
                                                  : DROP_SEND_ERROR);
            if (link_error(err)) socket_error(t, s, err);
            return;
        }
        s.packets_sent += 1;
        s.bytes_sent += static_cast<uint64_t>(length);
        return;
    }
    case IF_COMMAND: {
        ssize_t r = writev(s.write_fd, parts, count);
        if (r != length)
            printf("write error interface %s: rc=%d errno=%d\n", s.name, static_cast<int>(r),
                   errno);
        return;
    }
    default:
        log_msg(t, 3, "unknowninterface %d / interface_send()", s.kind);
    }
}

int if_serve(EngineState &t, int index, int max) {
    INTERFACE &s = t.ifs.slots[index];
    if (s.ring.map) {
        int n = ring_serve(t, index, max);
        // Woken with an empty ring: the socket reports an error (its link
        // went down), which wakes every wait at once until it is read.
        if (n == 0) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err)
                socket_error(t, s, err);
        }
        return n;
    }
    int n = 0;
    while (n < max && s.kind == IF_NETWORK) {
        if (!if_receive(t, s)) {
            if (!s.rx_taken) break; // empty, or an error: wait for the next wake-up
            ++n;                    // a dropped frame took its turn
            continue;
        }
        dispatch(t, index, s.frame, s.len);
        ++n;
    }
    return n;
}

namespace {

void dispatch_segment(void *context, unsigned char *frame, int length) {
    auto &k = *static_cast<SLOTSINK *>(context);
    INTERFACE &s = k.t->ifs.slots[k.index];
    s.packets_received += 1;
    s.bytes_received += static_cast<uint64_t>(length);
    if (s.dump_writer) dump_write_now(*k.t, s, frame, length);
    dispatch(*k.t, k.index, frame, length);
}

// Headers of an aggregate that is dispatched whole, or -1 where it is cut
// on arrival: anything but TCP over IPv4 whose IP length is the frame's, and
// what goes to a network's own address (health answers), which the
// balancer takes frame by frame.
int aggregate_head(const EngineState &t, const unsigned char *f, int length,
                   const VIRTIO_HEADER &vh) {
    if ((vh.gso_type & ~VIRTIO_GSO_ECN) != VIRTIO_GSO_TCPV4 || vh.gso_size == 0) return -1;
    int head = tcp4_head(f, length);
    if (head < 0 || head > TCP4_HEAD_MAX || ETH_HLEN + (f[16] << 8 | f[17]) != length) return -1;
    IP4ADDR dst;
    memcpy(&dst, f + 30, sizeof dst);
    for (int n = 1; n <= MAX_NETWORKS; ++n)
        if (!t.cfg.networks[n].real.is_zero() && t.cfg.networks[n].real == dst) return -1;
    return head;
}

// Cuts the aggregate in long_frame into the frames it stands for and
// dispatches each; false when it cannot be cut.
bool cut_on_arrival(EngineState &t, int index, int length, const VIRTIO_HEADER &vh) {
    SLOTSINK sink{&t, index};
    return (vh.gso_type & ~VIRTIO_GSO_ECN) == VIRTIO_GSO_TCPV4 &&
           tcp4_segment(t.ifs.long_frame, length, vh.gso_size, t.ifs.segment, FRAME_READMAX,
                        dispatch_segment, &sink) > 0;
}

// Dispatches the aggregate in long_frame whole: rewritten once, sent whole or
// cut on the way out (aggregate_send). A step that cannot pass it on whole
// (a tunnel) asks for it cut; it is then put back as it came and cut here.
void dispatch_whole(EngineState &t, int index, int length, int head, const VIRTIO_HEADER &vh) {
    INTERFACE &s = t.ifs.slots[index];
    unsigned char *frame = t.ifs.long_frame;
    AGGREGATE &a = t.ifs.agg;
    a.vh = vh;
    a.head = head;
    a.frames = tcp4_frames(length, head, vh.gso_size);
    memcpy(a.saved, frame, static_cast<size_t>(head));
    s.packets_received += static_cast<uint64_t>(a.frames);
    s.bytes_received += static_cast<uint64_t>(length + (a.frames - 1) * head);
    if (s.dump_writer) dump_write_now(t, s, frame, length);
    a.active = true;
    a.recut = false;
    dispatch(t, index, frame, length);
    a.active = false;
    if (!a.recut) return;
    memcpy(frame, a.saved, static_cast<size_t>(head));
    s.packets_received -= static_cast<uint64_t>(a.frames); // counted again, frame by frame
    s.bytes_received -= static_cast<uint64_t>(length + (a.frames - 1) * head);
    if (cut_on_arrival(t, index, length, vh)) ++s.aggregated;
}

} // namespace

int if_serve_long(EngineState &t, int index, int max) {
    INTERFACE &s = t.ifs.slots[index];
    int n = 0;
    while (n < max && s.kind == IF_NETWORK && s.long_fd >= 0) {
        VIRTIO_HEADER vh{};
        unsigned char *frame = t.ifs.long_frame;
        iovec iov[2] = {{&vh, sizeof vh}, {frame, LONG_FRAME_MAX}};
        alignas(cmsghdr) unsigned char aux[CMSG_SPACE(sizeof(tpacket_auxdata))];
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        msg.msg_control = aux;
        msg.msg_controllen = sizeof aux;
        // A socket error is the main socket's to report: both see it.
        ssize_t r = recvmsg(s.long_fd, &msg, MSG_TRUNC | MSG_DONTWAIT);
        if (r < 0) break;
        ++n;
        unsigned status = aux_status(msg);
        long length = static_cast<long>(r) - static_cast<long>(sizeof vh);
        if (length <= 0) continue;
        if (status & TP_STATUS_VLAN_VALID) {
            drop_count(t.drops, DROP_VLAN);
            continue;
        }
        if (length <= LONG_FRAME_MAX) {
            int head = aggregate_head(t, frame, static_cast<int>(length), vh);
            if (head > 0) {
                dispatch_whole(t, index, static_cast<int>(length), head, vh);
                continue;
            }
            // Each frame cut out gets its own checksum.
            if (cut_on_arrival(t, index, static_cast<int>(length), vh)) {
                ++s.aggregated;
                continue;
            }
        }
        // Longer than the MTU but no aggregate (a neighbour with a larger
        // MTU), or one that came before the filters were in place: handled
        // like any frame; longer than the buffers, dropped and counted.
        if (!if_accept(t, s, length, status)) continue;
        if (s.dump_writer) dump_write_now(t, s, frame, static_cast<int>(length));
        if (vh.flags & VIRTIO_NEEDS_CSUM) csum_complete_l4(frame, static_cast<int>(length));
        dispatch(t, index, frame, static_cast<int>(length));
    }
    return n;
}

bool if_pending(const INTERFACE &s) {
    return ring_ready(s.ring);
}

void if_flush(EngineState &t) {
    for (int i = 0; i < t.ifs.count; ++i)
        if (t.ifs.slots[i].kind == IF_NETWORK) ring_flush(t.ifs.slots[i]);
}

INTERFACE *if_lookup(EngineState &t, const char *name) {
    int i = if_find(t, name);
    return i < 0 ? nullptr : &t.ifs.slots[i];
}

int if_find(const EngineState &t, const char *name) {
    for (int i = 0; i < t.ifs.count; ++i)
        if (t.ifs.slots[i].kind != IF_FREE && strcmp(t.ifs.slots[i].name, name) == 0) return i;
    return -1;
}

const char *if_name(const EngineState &t, int index) {
    return index >= 0 && index < MAX_SLOTS ? t.ifs.slots[index].name : "";
}

int if_open_socket(EngineState &t, const char *name) {
    // Protocol 0 until the bind: a socket made for every protocol takes the
    // frames of every interface at once, and those would be read as frames
    // of this one.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
        log_msg(t, 3, "%s: unknown interface: %s", name, strerror(errno));
        close(fd);
        return -1;
    }
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) perror("SIOCSIFFLAGS");
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        close(fd);
        return -1;
    }
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ifr.ifr_ifindex;
    sll.sll_halen = 6;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) < 0) {
        log_msg(t, 3, "error binding %s", name);
        close(fd);
        return -1;
    }
    // Bursts arrive faster than one frame per wake-up is served; the default
    // socket buffer of a few hundred kilobytes overflows within a TCP window.
    int bytes = IF_SOCKET_BUFFER;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // Frames this socket or the host's own stack sends on the interface are
    // not frames to dispatch.
    int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    // Read frame by frame, each frame's status comes beside it.
    setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one);
    packet_mreq mr{};
    mr.mr_ifindex = ifr.ifr_ifindex;
    mr.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) < 0) {
        log_msg(t, 3, "error %d - setsockopt for %s", errno, name);
        close(fd);
        return -1;
    }
    return fd;
}

INTERFACE *if_attach(EngineState &t, const char *name) {
    if (if_find(t, name) >= 0) {
        log_msg(t, 3, "interface %s already used", name);
        return nullptr;
    }
    int index = if_slot_take(t);
    if (index < 0) return nullptr;
    INTERFACE &s = t.ifs.slots[index];
    if (t.set.offline) {
        // Only whether the host has it; nothing of it is opened or changed.
        if (if_nametoindex(name) == 0) {
            log_msg(t, 3, "%s: unknown interface: %s", name, strerror(errno));
            return nullptr;
        }
        s.kind = IF_NETWORK;
        snprintf(s.name, sizeof s.name, "%s", name);
        s.link = LINK_GONE;
        if (index == t.ifs.count) ++t.ifs.count;
        return &s;
    }
    int fd = if_open_socket(t, name);
    if (fd < 0) {
        log_msg(t, 3, "cannot create socket for %s", name);
        return nullptr; // the slot stays free
    }
    s.kind = IF_NETWORK;
    snprintf(s.name, sizeof s.name, "%s", name);
    s.index = index;
    slot_open(t, s, fd);
    if (index == t.ifs.count) ++t.ifs.count;
    t.ifs.changed = 1;
    return &s;
}

INTERFACE *if_attach_at(EngineState &t, int index, const char *name) {
    INTERFACE &s = t.ifs.slots[index];
    if (s.kind != IF_FREE) if_release(t, index);
    int fd = if_open_socket(t, name);
    if (fd < 0) return nullptr;
    slot_clear(s);
    s.kind = IF_NETWORK;
    s.index = index;
    snprintf(s.name, sizeof s.name, "%s", name);
    slot_open(t, s, fd);
    if (index >= t.ifs.count) t.ifs.count = index + 1;
    t.ifs.changed = 1;
    return &s;
}

bool if_renew(EngineState &t, int index) {
    INTERFACE &s = t.ifs.slots[index];
    if (s.kind != IF_NETWORK || s.fd < 0) return false;
    int fd = if_open_socket(t, s.name);
    if (fd < 0) return false;
    ring_drain(s);
    if_sender_fd(t, s.index, -1);
    close(s.fd);
    close_long_socket(s);
    ring_release(s.ring);
    // The offloads stay as they are: this slot turned them off and puts
    // them back when it is released.
    unsigned off = s.offloads_off;
    slot_open(t, s, fd);
    s.offloads_off |= off;
    t.ifs.changed = 1;
    return true;
}

void if_watch_links(EngineState &t) {
    for (int i = 0; i < t.ifs.count; ++i) {
        INTERFACE &s = t.ifs.slots[i];
        if (s.kind != IF_NETWORK || s.ifindex <= 0) continue;
        int ifindex = 0, mtu = 0;
        bool up = false;
        int err = link_query(s.fd, s.name, ifindex, mtu, up);
        if (err == ENODEV) {
            link_set(t, s, LINK_GONE);
            continue;
        }
        if (err) continue; // nothing learned; looked at again in a second
        if (ifindex != bound_ifindex(s.fd)) {
            slot_reopen(t, s);
            continue;
        }
        if (mtu != s.mtu) {
            s.mtu = mtu;
            log_msg(t, 5, "interface %s: MTU %d", s.name, mtu);
            if (s.long_fd >= 0 && !length_filters(s))
                log_msg(t, 3, "interface %s: frames longer than the MTU are not told apart: %s",
                        s.name, strerror(errno));
        }
        s.tso = tso_on(s.fd, s.name);
        link_set(t, s, up ? LINK_UP : LINK_DOWN);
    }
}

void if_send_set(EngineState &t, const unsigned char *frame, int length, const int32_t *set) {
    for (int i = 0; i < t.ifs.count; ++i)
        if (set[i] && t.ifs.slots[i].kind == IF_NETWORK) interface_send(t, i, frame, length);
}

void if_send_others(EngineState &t, int in, const unsigned char *frame, int length) {
    for (int i = 0; i < t.ifs.count; ++i)
        if (i != in && t.ifs.slots[i].kind == IF_NETWORK) interface_send(t, i, frame, length);
}

void if_show(const EngineState &t, Out &out) {
    for (int i = 0; i < t.ifs.count; ++i) {
        const INTERFACE &s = t.ifs.slots[i];
        if (s.kind != IF_NETWORK) continue;
        out.print("interface %s\n  received:\n    packets %llu\n    bytes   %llu\n", s.name,
                  static_cast<unsigned long long>(s.packets_received),
                  static_cast<unsigned long long>(s.bytes_received));
        out.print("  sent:\n    packets %llu\n    bytes   %llu\n",
                  static_cast<unsigned long long>(s.packets_sent),
                  static_cast<unsigned long long>(s.bytes_sent));
        out.print("  dumped:\n    bytes   %llu\n", static_cast<unsigned long long>(s.bytes_dumped));
        if (s.dump_lost)
            out.print("    frames left out, dump ring full %llu\n",
                      static_cast<unsigned long long>(s.dump_lost));
        if (s.oversized)
            out.print("  oversized frames dropped %llu\n",
                      static_cast<unsigned long long>(s.oversized));
        if (s.agg_whole)
            out.print("  aggregates sent whole %llu\n",
                      static_cast<unsigned long long>(s.agg_whole));
        if (s.aggregated)
            out.print("  aggregated frames cut into frames %llu\n",
                      static_cast<unsigned long long>(s.aggregated));
        if (s.link != LINK_UP) out.put(s.link == LINK_DOWN ? "  link down\n" : "  link gone\n");
        if (s.ring.tx_dropped)
            out.print("  frames dropped, send ring full %llu\n",
                      static_cast<unsigned long long>(s.ring.tx_dropped));
        out.put("\n");
    }
}

} // namespace trv
