#include "internal/server/workers.h"

#include <exception>
#include <system_error>

#include "internal/base/host.h"

namespace skeldrin::server {

workerPool::workerPool(size_t maxWorkers, base::Duration idle, base::Logger log)
    : maxWorkers_(maxWorkers), idle_(idle), log_(std::move(log)) {}

workerPool::~workerPool() {
  Shutdown();
}

void workerPool::Enqueue(Job job) {
  std::list<std::jthread> ended;  // joined after the lock is released
  std::unique_lock lock(mu_);
  ended.splice(ended.end(), ended_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() > waiting_ && live_ < maxWorkers_) {
    try {
      auto it = workers_.emplace(workers_.end());
      *it = std::jthread([this, it] { work(it); });
      ++live_;
    } catch (const std::system_error&) {
      // No thread to be had: a running one takes the job when it is free.
      workers_.pop_back();
    }
  }
  if (live_ == 0) {
    // Not even one thread: run it here rather than leave it waiting forever.
    Job j = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run(j);
    return;
  }
  lock.unlock();
  cv_.notify_one();
}

void workerPool::Shutdown() {
  std::list<std::jthread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all.splice(all.end(), ended_);
    all.splice(all.end(), workers_);
  }
  cv_.notify_all();
  all.clear();  // joins
}

void workerPool::run(Job& job) noexcept {
  try {
    job();
  } catch (const std::exception& e) {
    log_.Error("background task failed", {{"err", base::Error(e.what())}});
  } catch (...) {
    log_.Error("background task failed", {{"err", base::Error("unknown exception")}});
  }
}

void workerPool::work(std::list<std::jthread>::iterator self) {
  std::unique_lock lock(mu_);
  while (true) {
    ++waiting_;
    cv_.wait_for(lock, idle_, [&] { return !jobs_.empty() || stopping_; });
    --waiting_;
    if (jobs_.empty()) break;  // idle for a while, or stopping with nothing left
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run(job);
    job = nullptr;  // what the job holds goes before the next wait
    lock.lock();
  }
  --live_;
  // Still listed among the workers unless Shutdown took the list; then it joins us.
  if (!stopping_) ended_.splice(ended_.end(), workers_, self);
  if (live_ == 0 && !stopping_) {
    lock.unlock();
    // The last worker of a burst: what the requests freed goes back to the system.
    base::host::ReleaseFreeHeap();
  }
}

connLimits::connLimits(size_t total, size_t perPeer)
    : total_(total), share_(total - total / 4), perPeer_(perPeer) {}

connLimits::Full connLimits::TryAcquire(const std::string& ip, bool loopback) {
  std::lock_guard lock(mu_);
  if (open_ >= total_) return Full::Total;
  if (!loopback) {
    if (remote_ >= share_) return Full::Share;
    size_t& n = byPeer_[ip];
    if (n >= perPeer_) return Full::Peer;
    ++n;
    ++remote_;
  }
  ++open_;
  return Full::None;
}

void connLimits::Release(const std::string& ip, bool loopback) {
  std::lock_guard lock(mu_);
  --open_;
  if (loopback) return;
  --remote_;
  auto it = byPeer_.find(ip);
  if (it != byPeer_.end() && --it->second == 0) byPeer_.erase(it);
}

}  // namespace skeldrin::server
