// The interface slots: packet sockets and the control channel's pipes.
#pragma once

#include "trv/common/counter.hpp"
#include "trv/common/out.hpp"
#include "trv/engine/dump_types.hpp"
#include "trv/engine/segment.hpp"
#include "trv/engine/send_thread.hpp"

#include <cstdint>
#include <memory>

namespace trv {

constexpr int MAX_SLOTS = 30;    // records allocated
constexpr int USABLE_SLOTS = 29; // slots that can ever be in use
constexpr int FRAME_BUFSIZE = 3601;
constexpr int FRAME_READMAX = 3599; // leaves room for a NUL behind command text
// The longest aggregated frame taken whole: what a neighbour's segmentation
// offload makes by default (64 KiB of datagram) and its Ethernet header.
constexpr int LONG_FRAME_MAX = 65536 + 64;

struct WIRECOUNT {
    uint64_t frames, bytes;
};

enum IfKind { IF_FREE = -1, IF_NETWORK = 0, IF_COMMAND = 1 };

// The interface behind a network slot's name, as last seen: up, taken down,
// or gone (deleted; a new interface of that name re-opens the slot).
enum IfLink { LINK_UP = 0, LINK_DOWN = 1, LINK_GONE = 2 };

// The memory-mapped receive and transmit rings of a packet socket: frames are
// read where the kernel put them and sent by filling slots that one system
// call hands over in a batch.
struct PACKETRING {
    unsigned char *map = nullptr;
    size_t map_len = 0;
    unsigned frame_size = 0;
    unsigned rx_frames = 0, rx_next = 0;
    unsigned tx_frames = 0, tx_next = 0; // 0 frames: sends are written one by one
    unsigned tx_pending = 0;             // filled since the last hand-over
    unsigned tx_pending_bytes = 0;       // the bytes of those frames
    // Frames handed to the send thread that it may not have sent yet.
    bool tx_handed = false;
    unsigned tx_head = 0;    // bytes of virtio header before each frame sent
    uint64_t tx_dropped = 0; // no slot came free even after waiting
};

struct INTERFACE {
    int kind = IF_FREE;
    int index = 0;
    int fd = -1;
    // Network slots: a second socket on the interface, for the frames longer
    // than FRAME_READMAX (-1: none, such frames are dropped).
    int long_fd = -1;
    int len = 0;
    bool rx_taken = false;     // the last read took a frame off the socket
    unsigned offloads_off = 0; // offloads the balancer turned off, put back at detach
    unsigned char frame[FRAME_BUFSIZE] = {};
    char name[32] = {};
    void *dump_capture = nullptr;
    void *dump_writer = nullptr;
    char dump_directory[512] = {};
    uint64_t bytes_dumped = 0;
    uint64_t dump_lost = 0; // frames left out of the dump: its ring was full
    // Written by the slot's worker, summed by the main thread.
    OWNEDCOUNT<uint64_t> packets_sent;
    OWNEDCOUNT<uint64_t> bytes_sent;
    OWNEDCOUNT<uint64_t> packets_received;
    OWNEDCOUNT<uint64_t> bytes_received;
    // Frames longer than the buffer are dropped whole, never passed on cut
    // short; receive offloads on the interface are the usual cause.
    uint64_t oversized = 0;
    int oversize_logged = 0;
    uint64_t aggregated = 0; // aggregates cut here into frames a link carries
    uint64_t agg_whole = 0;  // aggregates sent whole, for the interface to cut
    // The interface cuts TCP aggregates itself (TCP segmentation offload):
    // looked at when the slot opens and once a second.
    bool tso = false;
    // Network slots opened by name: the interface the socket is bound to
    // (0: none, the slot is not watched), its MTU (0: unknown, lengths are
    // not checked) and its state; looked at once a second (if_watch_links)
    // and on socket errors.
    int ifindex = 0;
    int mtu = 0;
    int link = LINK_UP;
    unsigned error_logged = ~0u; // the second an unexpected socket error was last logged
    int write_fd = -1;
    PACKETRING ring; // network slots; no map: frame-by-frame reads and writes
    std::unique_ptr<QueuedOut> output;
};

struct IFTABLE {
    INTERFACE slots[MAX_SLOTS];
    int count = 0;
    int changed = 0;
    SENDER sender;
    DUMPS dumps;
    // Where an aggregated frame is read and each frame cut from it built.
    unsigned char long_frame[LONG_FRAME_MAX] = {};
    unsigned char segment[FRAME_BUFSIZE] = {};
    // The aggregate in long_frame while it is dispatched whole.
    AGGREGATE agg;
    // A frame sent in pieces, put together for the traffic dump alone.
    unsigned char gather[FRAME_BUFSIZE + 64] = {};
};

} // namespace trv
