#pragma once

// The HTTP server's worker threads and its limits on open connections.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "internal/base/log.h"
#include "internal/base/time.h"

namespace skeldrin::server {

// Runs jobs on threads started when no idle one is left, up to a limit; a thread that finds no
// job for a while ends, so an idle server keeps none. A job that throws is logged as
// "background task failed" and its thread goes on with the next one.
class workerPool {
 public:
  using Job = std::move_only_function<void()>;

  workerPool(size_t maxWorkers, base::Duration idle, base::Logger log);
  ~workerPool();
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  void Enqueue(Job job);
  // Runs what is queued, then joins every thread.
  void Shutdown();

 private:
  void work(std::list<std::jthread>::iterator self);
  void run(Job& job) noexcept;

  const size_t maxWorkers_;
  const base::Duration idle_;
  const base::Logger log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::list<std::jthread> workers_;
  std::list<std::jthread> ended_;
  size_t live_ = 0;
  size_t waiting_ = 0;  // threads waiting for a job
  bool stopping_ = false;
};

// Counts the open connections and decides whether another may open: at most total in all, at
// most perPeer from any one address other than loopback, and from all those addresses together
// at most three quarters of total, so that clients on this machine always find room. Loopback
// peers are this machine's own programs (the app, the command line, the dashboard in a local
// browser); no other host can send from a loopback address.
class connLimits {
 public:
  enum class Full { None, Total, Share, Peer };

  connLimits(size_t total, size_t perPeer);
  // Counts a connection from ip when there is room, else says which limit is reached.
  Full TryAcquire(const std::string& ip, bool loopback);
  void Release(const std::string& ip, bool loopback);

 private:
  std::mutex mu_;
  const size_t total_;
  const size_t share_;
  const size_t perPeer_;
  size_t open_ = 0;
  size_t remote_ = 0;
  std::unordered_map<std::string, size_t> byPeer_;
};

}  // namespace skeldrin::server
