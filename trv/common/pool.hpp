// Fixed-size entries taken from chunks that are allocated as a table grows:
// the entries a table deletes go back to a free list and are handed out
// again before another chunk is asked for, so a table that stays within its
// size allocates nothing once its chunks exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace trv {

// An entry's number + 1, so that 0 means none. Chunks are never returned
// while the pool lives, so a reference stays valid, and it costs half a
// pointer in the links of the table that holds it.
using POOLREF = uint32_t;

// Address space that costs nothing until written, in huge pages where the
// system grants them; nullptr when refused.
void *pool_reserve(size_t bytes);
void pool_release(void *p, size_t bytes);

template <class T, unsigned CHUNK_BITS>
class Pool {
    // A free entry holds the reference of the next free one in its first
    // bytes: the free list costs no memory beside the entries.
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    static_assert(sizeof(T) >= sizeof(POOLREF));

  public:
    static constexpr uint32_t CHUNK = 1u << CHUNK_BITS;
    static constexpr size_t CHUNK_BYTES = sizeof(T) * CHUNK;

    // At most `max_chunks` chunks are ever allocated.
    explicit Pool(uint32_t max_chunks = UINT32_MAX >> CHUNK_BITS) : max_chunks_(max_chunks) {}
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;
    ~Pool() {
        for (size_t i = arena_chunks_; i < chunks_.size(); ++i) std::free(chunks_[i]);
        if (arena_) pool_release(arena_, CHUNK_BYTES * arena_chunks_);
    }

    // The first `chunks` chunks are carved from one reserved mapping, later
    // ones come from the heap. False (and the heap for all) when the system
    // refuses the mapping or chunks exist already.
    bool reserve(uint32_t chunks) {
        if (arena_ || !chunks_.empty()) return false;
        arena_ = static_cast<T *>(pool_reserve(CHUNK_BYTES * chunks));
        if (!arena_) return false;
        arena_chunks_ = chunks;
        return true;
    }

    T &at(POOLREF r) const {
        uint32_t i = r - 1;
        return chunks_[i >> CHUNK_BITS][i & (CHUNK - 1)];
    }

    // A value-initialised entry; 0 when every entry of `max_chunks` chunks is
    // in use or the memory for another chunk is refused.
    POOLREF take() {
        if (!free_ && !grow()) return 0;
        POOLREF r = free_;
        T &e = at(r);
        std::memcpy(&free_, static_cast<const void *>(&e), sizeof free_);
        e = T{};
        ++in_use_;
        return r;
    }

    // Back to the free list: the next take hands it out again.
    void give(POOLREF r) {
        std::memcpy(static_cast<void *>(&at(r)), &free_, sizeof free_);
        free_ = r;
        --in_use_;
    }

    // One more chunk of free entries, handed out in ascending order before
    // the entries already free. Every entry is written here, so that a take
    // never waits for fresh memory.
    bool grow() {
        if (chunks_.size() >= max_chunks_) return false;
        bool carved = chunks_.size() < arena_chunks_;
        T *c =
            carved ? arena_ + chunks_.size() * CHUNK : static_cast<T *>(std::malloc(CHUNK_BYTES));
        if (!c) return false;
        try {
            chunks_.push_back(c);
        } catch (const std::bad_alloc &) {
            if (!carved) std::free(c);
            return false;
        }
        POOLREF first = static_cast<POOLREF>((chunks_.size() - 1) * CHUNK + 1);
        for (uint32_t i = 0; i < CHUNK; ++i) {
            new (&c[i]) T();
            POOLREF next = i + 1 < CHUNK ? first + i + 1 : free_;
            std::memcpy(static_cast<void *>(&c[i]), &next, sizeof next);
        }
        free_ = first;
        return true;
    }

    uint32_t chunks() const { return static_cast<uint32_t>(chunks_.size()); }
    // Entries taken and not given back. A pool that never had one given back
    // holds exactly the entries 1 .. in_use().
    uint32_t in_use() const { return in_use_; }
    uint32_t capacity() const { return chunks() * CHUNK; }

  private:
    std::vector<T *> chunks_; // chunk i holds the entries i * CHUNK + 1 ...
    uint32_t max_chunks_;
    uint32_t in_use_ = 0;
    POOLREF free_ = 0;
    T *arena_ = nullptr;
    uint32_t arena_chunks_ = 0;
};

} // namespace trv
