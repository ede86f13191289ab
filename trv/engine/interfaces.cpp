#include "trv/engine/interfaces.hpp"

#include "trv/common/eventlog.hpp"
#include "trv/common/trv.hpp"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace trv {

namespace {
void slot_clear(INTERFACE &s) {
    s.kind = IF_FREE;
    s.index = 0;
    s.fd = -1;
    s.len = 0;
    s.frame[0] = 0;
    s.name[0] = '\0';
    s.dump_capture = nullptr;
    s.dump_writer = nullptr;
    s.dump_directory[0] = '\0';
    s.bytes_dumped = s.packets_sent = s.bytes_sent = 0;
    s.packets_received = s.bytes_received = 0;
    s.write_fd = -1;
    s.output.reset();
    s.carry.clear();
}
} // namespace

int if_slot_take(Trv &t) {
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

void if_release(Trv &t, int index) {
    INTERFACE &s = t.ifs.slots[index];
    if (s.fd >= 0) close(s.fd);
    slot_clear(s);
    t.ifs.changed = 1;
}

bool if_receive(Trv &t, INTERFACE &s) {
    switch (s.kind) {
    case IF_FREE:
        return false;
    case IF_NETWORK: {
        ssize_t r = read(s.fd, s.frame, FRAME_READMAX);
        s.len = static_cast<int>(r);
        if (r < 0) {
            if (errno == ENETDOWN)
                log_msg(t, 3, "network is down");
            else
                log_msg(t, 3, "Error %d on recvfrom socket", errno);
            return false;
        }
        s.packets_received += 1;
        s.bytes_received += static_cast<uint64_t>(r);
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

void interface_send(Trv &t, int index, const unsigned char *frame, int length) {
    INTERFACE &s = t.ifs.slots[index];
    switch (s.kind) {
    case IF_FREE:
        return;
    case IF_NETWORK: {
        ssize_t r = write(s.fd, frame, static_cast<size_t>(length));
        if (r < 0) {
            printf("sendto error interface %s: rc=%d errno=%d\n", s.name, static_cast<int>(r),
                   errno);
            return;
        }
        s.packets_sent += 1;
        s.bytes_sent += static_cast<uint64_t>(length);
        return;
    }
    case IF_COMMAND: {
        ssize_t r = write(s.write_fd, frame, static_cast<size_t>(length));
        if (r != length)
            printf("write error interface %s: rc=%d errno=%d\n", s.name, static_cast<int>(r),
                   errno);
        return;
    }
    default:
        log_msg(t, 3, "unknowninterface %d / interface_send()", s.kind);
    }
}

} // namespace trv
