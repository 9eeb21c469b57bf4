#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace skeldrin::server {

// Numbers every value stored in any snapshot, so that a number names one value for good.
inline std::atomic<uint64_t> snapshotStamps{0};

// A value that every request reads and that is seldom replaced. Each thread keeps its own
// reference to the value it last read and takes the lock only once the value has changed, so
// readers on many cores share no lock and no reference count.
template <typename T>
class snapshot {
 public:
  // The current value, or null before the first Store. The reference stays valid until this
  // thread's next Load of any snapshot of T.
  const std::shared_ptr<const T>& Load() const {
    struct seen {
      uint64_t stamp = 0;
      std::shared_ptr<const T> value;
    };
    thread_local seen mine;
    if (stamp_.load(std::memory_order_acquire) != mine.stamp) {
      std::lock_guard lock(mu_);
      mine.stamp = stamp_.load(std::memory_order_relaxed);
      mine.value = value_;
    }
    return mine.value;
  }

  void Store(std::shared_ptr<const T> v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
    stamp_.store(snapshotStamps.fetch_add(1) + 1, std::memory_order_release);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
  std::atomic<uint64_t> stamp_{0};  // 0 only while nothing was stored: value_ is null then
};

}  // namespace skeldrin::server
