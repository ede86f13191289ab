#include "trv/engine/packet_ring.hpp"

#include "trv/engine/dispatch.hpp"
#include "trv/engine/dump.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/segment.hpp"

#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace trv {

namespace {

// Room for the longest frame taken (FRAME_READMAX) behind the ring header.
constexpr unsigned FRAME_SIZE = 4096;
constexpr unsigned BLOCK_SIZE = 1u << 20;
// A burst that meets a stall (the first session of a server, a new chunk of
// sessions, a busy CPU) waits here: 16384 frames, about 200 ms at 80000
// frames a second, against the 2048 that lost frames in the lab.
constexpr unsigned RX_BLOCKS = 64;
constexpr unsigned TX_BLOCKS = 2; // 512 frames
// A transmit slot's frame starts behind the aligned header.
constexpr unsigned TX_DATA = TPACKET_ALIGN(sizeof(tpacket2_hdr));

tpacket2_hdr *slot(const PACKETRING &r, unsigned first, unsigned i) {
    return reinterpret_cast<tpacket2_hdr *>(r.map + size_t(first + i) * r.frame_size);
}
tpacket2_hdr *rx_slot(const PACKETRING &r, unsigned i) {
    return slot(r, 0, i);
}
tpacket2_hdr *tx_slot(const PACKETRING &r, unsigned i) {
    return slot(r, r.rx_frames, i);
}

// The status word is shared with the kernel: read it before the frame and
// publish it after.
uint32_t status(const tpacket2_hdr *h) {
    return __atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE);
}
void set_status(tpacket2_hdr *h, uint32_t v) {
    __atomic_store_n(&h->tp_status, v, __ATOMIC_RELEASE);
}

// Asks for a ring of `blocks`; 0 removes it.
bool ring_request(int fd, int option, unsigned blocks) {
    tpacket_req req{};
    if (blocks) {
        req.tp_block_size = BLOCK_SIZE;
        req.tp_block_nr = blocks;
        req.tp_frame_size = FRAME_SIZE;
        req.tp_frame_nr = blocks * (BLOCK_SIZE / FRAME_SIZE);
    }
    return setsockopt(fd, SOL_PACKET, option, &req, sizeof req) == 0;
}

bool virtio_header(int fd, bool on) {
    int v = on ? 1 : 0;
    return setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &v, sizeof v) == 0;
}

} // namespace

bool ring_setup(PACKETRING &r, int fd, const char *&why) {
    r = PACKETRING{};
    // Set before the rings exist, as the kernel wants: a frame it refuses to
    // send is skipped instead of stopping the transmit ring.
    int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_LOSS, &one, sizeof one);
    // A frame sent from the ring is otherwise handed on as references to the
    // ring's pages, which the kernel copies into fresh pages, one allocation
    // per frame, before another namespace may keep them. A virtio header
    // whose hdr_len covers the whole frame makes it one copy into the
    // buffer instead. Received frames get the header too, in front of
    // tp_mac, where nobody reads it.
    bool linear = virtio_header(fd, true);
    int version = TPACKET_V2;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0 ||
        !ring_request(fd, PACKET_RX_RING, RX_BLOCKS)) {
        why = strerror(errno);
        if (linear) virtio_header(fd, false); // frames read one by one come bare
        return false;
    }
    unsigned tx_blocks = TX_BLOCKS;
    if (!ring_request(fd, PACKET_TX_RING, TX_BLOCKS)) {
        tx_blocks = 0;
        // Frames then leave one by one, and those must not carry the
        // header, which can only be switched off without rings.
        if (linear) {
            ring_request(fd, PACKET_RX_RING, 0);
            linear = false;
            virtio_header(fd, false);
            if (!ring_request(fd, PACKET_RX_RING, RX_BLOCKS)) {
                why = strerror(errno);
                return false;
            }
        }
    }
    // Sends skip the queueing discipline: the rings are the queue. Waiting
    // for a full transmit ring to drain is bounded, so that a stuck device
    // costs dropped frames, not a stopped daemon.
    if (tx_blocks) {
        setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
        timeval limit{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    r.frame_size = FRAME_SIZE;
    r.tx_head = linear ? sizeof(VIRTIO_HEADER) : 0;
    r.rx_frames = RX_BLOCKS * (BLOCK_SIZE / FRAME_SIZE);
    r.tx_frames = tx_blocks * (BLOCK_SIZE / FRAME_SIZE);
    r.map_len = size_t(r.rx_frames + r.tx_frames) * FRAME_SIZE;
    void *p = mmap(nullptr, r.map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        why = strerror(errno);
        r = PACKETRING{};
        // Without the mapping the socket must not keep its rings: a ring
        // nobody empties would swallow every frame.
        ring_request(fd, PACKET_RX_RING, 0);
        if (tx_blocks) ring_request(fd, PACKET_TX_RING, 0);
        if (linear) virtio_header(fd, false);
        return false;
    }
    r.map = static_cast<unsigned char *>(p);
    return true;
}

void ring_release(PACKETRING &r) {
    if (r.map) munmap(r.map, r.map_len);
    r = PACKETRING{};
}

bool ring_ready(const PACKETRING &r) {
    return r.map && (status(rx_slot(r, r.rx_next)) & TP_STATUS_USER);
}

int ring_serve(EngineState &t, int index, int max) {
    INTERFACE &s = t.ifs.slots[index];
    PACKETRING &r = s.ring;
    int n = 0;
    while (n < max && r.map) {
        tpacket2_hdr *h = rx_slot(r, r.rx_next);
        if (!(status(h) & TP_STATUS_USER)) break;
        // The ring holds more than FRAME_READMAX bytes of a frame, so every
        // frame that is accepted is there whole.
        uint32_t st = status(h);
        if (if_accept(t, s, long{h->tp_len}, st)) {
            s.len = static_cast<int>(h->tp_len);
            unsigned char *frame = reinterpret_cast<unsigned char *>(h) + h->tp_mac;
            // Recorded from the ring slot as read, before the frame is
            // rewritten in place.
            if (s.dump_writer)
                dump_write(t, s, frame, s.len, long{h->tp_sec}, long{h->tp_nsec / 1000});
            if_checksum_ready(frame, s.len, st);
            dispatch(t, index, frame, s.len);
        }
        set_status(h, TP_STATUS_KERNEL);
        r.rx_next = r.rx_next + 1 == r.rx_frames ? 0 : r.rx_next + 1;
        ++n;
    }
    return n;
}

bool ring_send(INTERFACE &s, DROPCOUNTS &drops, const unsigned char *frame, int length) {
    return ring_send(s, drops, frame, length, nullptr, 0);
}

bool ring_send(INTERFACE &s, DROPCOUNTS &drops, const unsigned char *head, int head_len,
               const unsigned char *body, int body_len) {
    const unsigned char *frame = head;
    int length = head_len + body_len;
    PACKETRING &r = s.ring;
    if (!r.map || r.tx_frames == 0) return false;
    if (length < 0 || static_cast<unsigned>(length) > r.frame_size - TX_DATA - r.tx_head) {
        ++r.tx_dropped;
        drop_count(drops, DROP_OVERSIZED);
        return true;
    }
    tpacket2_hdr *h = tx_slot(r, r.tx_next);
    uint32_t st = status(h);
    if (st != TP_STATUS_AVAILABLE && st != TP_STATUS_WRONG_FORMAT) {
        // Every slot is queued or in flight: hand them over and wait until
        // the kernel has sent them, rather than drop a frame.
        r.tx_pending = r.tx_pending_bytes = 0;
        send(s.fd, nullptr, 0, 0);
        st = status(h);
        if (st != TP_STATUS_AVAILABLE && st != TP_STATUS_WRONG_FORMAT) {
            ++r.tx_dropped;
            drop_count(drops, DROP_RING_FULL);
            return true;
        }
    }
    unsigned char *data = reinterpret_cast<unsigned char *>(h) + TX_DATA;
    if (r.tx_head) {
        // No offloads asked for; the whole frame is the header to copy.
        VIRTIO_HEADER vh{};
        vh.hdr_len = static_cast<uint16_t>(length);
        memcpy(data, &vh, sizeof vh);
    }
    memcpy(data + r.tx_head, frame, static_cast<size_t>(head_len));
    if (body_len > 0) memcpy(data + r.tx_head + head_len, body, static_cast<size_t>(body_len));
    h->tp_len = static_cast<uint32_t>(length) + r.tx_head;
    set_status(h, TP_STATUS_SEND_REQUEST);
    r.tx_next = r.tx_next + 1 == r.tx_frames ? 0 : r.tx_next + 1;
    ++r.tx_pending;
    r.tx_pending_bytes += static_cast<unsigned>(length);
    s.packets_sent += 1;
    s.bytes_sent += static_cast<uint64_t>(length);
    return true;
}

void ring_flush(INTERFACE &s) {
    if (!s.ring.tx_pending) return;
    s.ring.tx_pending = s.ring.tx_pending_bytes = 0;
    send(s.fd, nullptr, 0, MSG_DONTWAIT);
}

void ring_drain(INTERFACE &s) {
    if (!s.ring.map || s.ring.tx_frames == 0) return;
    s.ring.tx_pending = s.ring.tx_pending_bytes = 0;
    s.ring.tx_handed = false;
    // The kernel sends every slot marked for sending, whoever marked it; a
    // send the send thread has under way finishes first.
    send(s.fd, nullptr, 0, MSG_DONTWAIT);
}

} // namespace trv
