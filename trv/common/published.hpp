// A record one thread publishes whole and other threads read, without the
// reader ever holding up the writer.
#pragma once

#include <memory>
#include <mutex>

namespace trv {

// The writer fills a draft and publishes it; a reader takes the record last
// published and keeps it as long as it reads, however long that is, while
// the writer goes on publishing newer ones. The lock is held only to pass a
// pointer, never while a record is filled or read. The writer fills the
// draft completely each time: a draft may be a record published earlier.
template <class T>
class PUBLISHED {
  public:
    // Writer only.
    T &draft() {
        if (!spare_) spare_ = std::make_shared<T>();
        return *spare_;
    }
    void publish() {
        std::shared_ptr<const T> old;
        {
            std::lock_guard<std::mutex> g(lock_);
            old = std::move(current_);
            current_ = std::move(spare_);
            ++generation_;
        }
        // No reader can take the old record any more; if none holds it
        // either, it becomes the next draft instead of a new allocation.
        if (old && old.use_count() == 1) spare_ = std::const_pointer_cast<T>(std::move(old));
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
    mutable std::mutex lock_;
    std::shared_ptr<const T> current_;
    std::shared_ptr<T> spare_;
    unsigned long generation_ = 0;
};

} // namespace trv
