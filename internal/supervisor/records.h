#pragma once

// The supervisor's own records: slots, targets, the event ring and the orders that tasks carry
// out after the main lock is released. Only the supervisor and its tests use them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/fleet/fleet.h"
#include "internal/fleet/interfaces.h"
#include "internal/publicguard/publicguard.h"

namespace skeldrin::supervisor {

inline constexpr size_t eventBufferSize = 500;
inline constexpr size_t statusEventCap = 200;
inline constexpr size_t tailSize = 20;

// What the slot loop does after one incarnation.
enum result : int {
  resultRecycle = 0,   // go on at once
  resultFailed = 1,    // back off
  resultShutdown = 2,  // the daemon stops; end the slot task
};

struct target;

// A runner an earlier daemon left running a job, as this daemon follows it: its registration when
// GitHub listed it, and how far its output file has been read.
struct orphanRunner {
  std::string slot;
  std::string name;
  int64_t id = 0;
  const target* t = nullptr;
  uint64_t offset = 0;
  std::string pending;  // the start of a line not yet ended
  bool inJob = false;   // its output shows a job started and not yet finished
};

struct slot {
  slot(std::string n, size_t idx, const config::Pool& p)
      : name(std::move(n)), poolIdx(idx), pool(p) {}
  slot(const slot&) = delete;
  slot& operator=(const slot&) = delete;

  const std::string name;
  const size_t poolIdx;
  const config::Pool& pool;
  base::Signal wake;    // look again at once: cuts a backoff short, re-runs a wait for a target
  base::Signal assign;  // the allocator has set next
  bool parked = false;  // set before any task starts
  // A runner an earlier daemon left here runs a job: the slot takes no runner until it ends.
  // Set before any task starts; what is known of it, then owned by the slot's task.
  bool orphan = false;
  orphanRunner orphanRun;

  // Guarded by the main lock.
  target* cur = nullptr;
  target* next = nullptr;
  fleet::Slot st;
  std::shared_ptr<fleet::Process> proc;
  bool killed = false;
  base::Time offlineSince;
  int64_t offlineID = 0;
  std::string registering;  // name of the runner whose registration awaits GitHub's answer
  // Backing off because GitHub refused the token (401): a poll that GitHub answers ends the wait.
  bool tokenRefused = false;
  // Backing off on a rate limit: a poll that GitHub answers ends the wait, once. rateWoken says
  // one did, so that a limit GitHub says again is waited out whole.
  bool rateLimited = false;
  bool rateWoken = false;

  // Owned by the slot's own task.
  std::string dist;     // the distribution the current runner was started from
  bool cameUp = false;  // the current runner has listened for jobs
  std::vector<std::string> tail;
  base::Duration retryDelay{0};
  bool retryOnAcceptedToken = false;  // the failure was GitHub refusing the token (401)
  bool retryOnAnswer = false;         // the failure was a rate limit that an answer may end
  int failures = 0;                   // in a row, for the backoff
};

// A target's standing under the public-repository rules.
struct publicState {
  bool isPublic = false;
  publicguard::Check check = publicguard::Check::None;
  bool blocked = false;
  std::string err;
  bool verified = false;
};

// One configured (pool, target) pair. Fields below `repos` are guarded by the main lock.
struct target {
  size_t idx = 0;
  std::string name;
  fleet::Target parsed;
  const config::Pool* pool = nullptr;
  size_t poolIdx = 0;
  std::vector<std::string> repos;  // repositories whose runs make up the demand

  int64_t queued = 0;
  int64_t started = 0;
  base::Time lastDemand;
  bool failing = false;
  std::string lastErr;
  publicState pub;
};

// An idle runner moving to another target; planned under the lock, carried out after it.
struct steal {
  slot* s = nullptr;
  std::shared_ptr<fleet::Process> proc;
  target* from = nullptr;
  target* to = nullptr;
  std::string name;
  int64_t id = 0;
};

// An idle runner that GitHub has shown offline for too long. Found under the lock and retired
// after it, deregistered first so that a runner that has just taken a job is left alone.
struct watchdogKill {
  slot* s = nullptr;
  std::shared_ptr<fleet::Process> proc;
  base::Duration offline{0};
  fleet::Target t;
  std::string name;
  int64_t id = 0;
};

// A runner retired for a drain.
struct victim {
  slot* s = nullptr;
  fleet::Target t;
  std::shared_ptr<fleet::Process> proc;
  std::string name;
  int64_t id = 0;
};

struct eventRing {
  std::deque<fleet::Event> buf;  // oldest first, at most eventBufferSize
  int64_t seq = 0;               // the last number given out
};

// Closed once to release every waiter at once.
class resumeSignal {
 public:
  void Close();
  // True once closed; false when ctx ended first.
  bool Wait(const base::Context& ctx);

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  bool closed_ = false;
};

}  // namespace skeldrin::supervisor
