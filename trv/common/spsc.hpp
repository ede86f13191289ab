// A queue from one thread to one other: neither ever waits for the other,
// and a full queue refuses the record rather than block its writer.
#pragma once

#include <atomic>
#include <cstdint>

namespace trv {

template <class T, unsigned BITS>
struct SPSCQUEUE {
    static constexpr uint32_t SIZE = 1u << BITS;

    // Writer side.
    bool push(const T &v) {
        uint32_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == SIZE) {
            refused_.store(refused_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            return false;
        }
        slots_[tail & (SIZE - 1)] = v;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    // Reader side.
    bool pop(T &v) {
        uint32_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        v = slots_[head & (SIZE - 1)];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }
    // Records the writer could not hand over; any thread.
    uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

  private:
    T slots_[SIZE];
    alignas(64) std::atomic<uint32_t> head_{0};
    alignas(64) std::atomic<uint32_t> tail_{0};
    std::atomic<uint64_t> refused_{0};
};

} // namespace trv
