// A record one thread publishes whole and other threads read, without the
// reader ever holding up the writer.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace trv {

// The writer fills a draft and publishes it; a reader takes the record last
// published and keeps it as long as it reads, however long that is, while
// the writer goes on publishing newer ones. The lock is held only to pass a
// pointer, never while a record is filled or read. The last holder of a
// record hands it back under the same lock, so the writer reuses it as a
// draft only after every reader is done with it. The writer fills the draft
// completely each time: a draft may be a record published earlier. Readers
// must let go of their records before the PUBLISHED ends.
template <class T>
class PUBLISHED {
  public:
    PUBLISHED() = default;
    PUBLISHED(const PUBLISHED &) = delete;
    PUBLISHED &operator=(const PUBLISHED &) = delete;
    ~PUBLISHED() {
        current_.reset(); // hands its record back
        delete spare_;
        delete draft_;
    }

    // Writer only.
    T &draft() {
        if (!draft_) {
            std::lock_guard<std::mutex> g(lock_);
            draft_ = std::exchange(spare_, nullptr);
        }
        if (!draft_) draft_ = new T();
        return *draft_;
    }
    void publish() {
        draft();
        std::shared_ptr<const T> next(std::exchange(draft_, nullptr),
                                      [this](const T *r) { give_back(r); });
        std::shared_ptr<const T> old;
        {
            std::lock_guard<std::mutex> g(lock_);
            old = std::move(current_);
            current_ = std::move(next);
            ++generation_;
        }
        // `old` goes here; if no reader holds it, it comes back at once.
    }

    // Any thread: the last record published, or none yet.
    std::shared_ptr<const T> read() const {
        std::lock_guard<std::mutex> g(lock_);
        return current_;
    }
    unsigned long generation() const {
        std::lock_guard<std::mutex> g(lock_);
        return generation_;
    }

  private:
    // The last holder of a record, in whichever thread: one record is kept
    // for the next draft, any other is freed.
    void give_back(const T *r) {
        T *extra = const_cast<T *>(r);
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!spare_) std::swap(spare_, extra);
        }
        delete extra;
    }

    mutable std::mutex lock_;
    std::shared_ptr<const T> current_;
    T *spare_ = nullptr; // under lock_: a record nobody holds
    T *draft_ = nullptr; // the writer's
    unsigned long generation_ = 0;
};

} // namespace trv
