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

    // So that a table's count reads and changes like the plain number it
    // was; only the writer may use the changing forms.
    operator T() const { return get(); }
    OWNEDCOUNT &operator=(T n) {
        set(n);
        return *this;
    }
    OWNEDCOUNT &operator+=(T n) {
        add(n);
        return *this;
    }
    OWNEDCOUNT &operator-=(T n) {
        sub(n);
        return *this;
    }
    OWNEDCOUNT &operator++() { return *this += 1; }
    OWNEDCOUNT &operator--() { return *this -= 1; }
};

} // namespace trv
