// A counter with one writer and readers in other threads.
#pragma once

#include <atomic>

namespace trv {

// The writer (the thread that runs the data path) adds with a plain load and
// store, no locked instruction; a reader in another thread sees a value the
// counter really had. Two writers would lose counts: each writer keeps
// counters of its own, and readers add them up.
template <class T>
struct OWNEDCOUNT {
    std::atomic<T> value{0};

    OWNEDCOUNT() = default;
    OWNEDCOUNT(const OWNEDCOUNT &o) : value(o.get()) {}
    OWNEDCOUNT &operator=(const OWNEDCOUNT &o) {
        set(o.get());
        return *this;
    }

    void add(T n) {
        value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    void sub(T n) {
        value.store(value.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
    }
    void set(T n) { value.store(n, std::memory_order_relaxed); }
    T get() const { return value.load(std::memory_order_relaxed); }
};

} // namespace trv
