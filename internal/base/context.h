#pragma once

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"

namespace skeldrin::base {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// Cancellation for operations that may block: a stop token, an optional deadline and a parent
// whose end ends this one too. A deadline also requests stop when it passes, so anything that
// watches the token sees it.
class Context {
 public:
  using CancelFunc = std::function<void()>;

  // A context that never ends.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; an empty error before.
  Error Err() const;
  std::stop_token Token() const;
  std::optional<SteadyTime> Deadline() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A one-slot signal: Notify leaves at most one pending wake-up, which one waiter takes.
class Signal {
 public:
  void Notify();
  bool TryTake();
  // True when the signal was taken, false when ctx ended first.
  bool Wait(const Context& ctx);

 private:
  friend int WaitAny(const Context&, std::initializer_list<Signal*>, std::optional<Duration>);
  struct Waiter;
  std::mutex mu_;
  bool pending_ = false;
  std::vector<Waiter*> waiters_;
};

inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitCanceled = -2;

// Waits for the first of the signals (returns its index, taking it), the timeout (kWaitTimeout)
// or the end of ctx (kWaitCanceled). An ended context wins over a pending signal.
int WaitAny(const Context& ctx, std::initializer_list<Signal*> signals,
            std::optional<Duration> timeout = std::nullopt);

// Sleeps for d; false when ctx ended first.
bool Sleep(const Context& ctx, Duration d);

// Runs the body of a background thread. An exception that escapes fn is logged to the
// background logger as "background task failed" (its text as "err"), then onFailure runs with
// that error (guarded the same way) so that the owner can end what relied on the thread.
// Returns false when fn failed.
bool RunTask(const std::function<void()>& fn,
             const std::function<void(const Error&)>& onFailure = {});

// Owns background tasks and joins every one of them: in Wait and at destruction.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // cancel ends the context that the group's tasks run under: a task that fails (RunTask) calls
  // it, so that the others end too. Set before the tasks start; until then a failure is only
  // logged.
  void CancelOnFailure(Context::CancelFunc cancel);
  void Go(std::function<void()> fn);
  // Returns when every task started so far, and every task they started meanwhile, has returned.
  void Wait();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  Context::CancelFunc cancel_;
  std::list<Task> tasks_;
};

// Binds SIGINT/SIGTERM (or the given signals) to a context: the first one cancels it. While the
// binding lives the signals do not kill the process; destroying it restores the old handlers.
// Only one binding may exist at a time.
class SignalBinding {
 public:
  SignalBinding(const Context& parent, std::vector<int> signals);
  ~SignalBinding();
  SignalBinding(const SignalBinding&) = delete;
  SignalBinding& operator=(const SignalBinding&) = delete;

  const Context& Ctx() const { return ctx_; }
  // The signal that ended the context, 0 if none has arrived.
  int Received() const { return received_.load(); }

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
  std::atomic<int> received_{0};
  std::vector<int> signals_;
  std::vector<std::pair<int, struct sigaction>> old_;
  int stopFd_ = -1;
  std::jthread watcher_;
};

}  // namespace skeldrin::base
