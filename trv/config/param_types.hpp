// The named integer parameters, read directly by the modules that use them.
#pragma once

#include <atomic>
#include <cstdint>

namespace trv {

enum ParamId {
    P_SENDPROBES,
    P_DUMPROTATION,
    P_ARPLOOKUP,
    P_ARPREFRESH,
    P_ARPTIMEOUT,
    P_HCPORTOFFSET,
    P_VRRPPREEMPT,
    P_VRRPMASTERDOWN,
    P_GRATARPREMIND,
    P_IPFORWARDING,
    P_SESSIONTIMEOUT,
    P_SESSIONSCAN,
    P_SESSIONSYNC,
    P_SESSIONSYNCIV,
    P_SESSIONDLIMIT,
    P_BMDURATION,
    P_BMPSIZE,
    P_BMWSIZE,
    P_NATTIMEOUT,
    P_NATSCAN,
    P_NATSYNC,
    P_NATSYNCIV,
    P_NATDLIMIT,
    P_LOCALDSR,
    P_LOCALVIRT,
    P_DEBUGSCOPE,
    P_SESSIONMAX,
    P_HASHSEED,
    P_WORKERS,
    PARAM_COUNT
};

struct PARAMETER {
    const char *name;
    int32_t min, max, def;
    // Other threads read the current value without a lock; it is a single
    // 32-bit word, so they see the old or the new value.
    std::atomic<int32_t> current;
};

struct PARAMTABLE {
    PARAMTABLE();
    PARAMETER rows[PARAM_COUNT];
    int32_t get(ParamId id) const { return rows[id].current.load(std::memory_order_relaxed); }
};

} // namespace trv
