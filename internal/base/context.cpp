/*
 * Builds cancellation trees, wake-up signals, background threads and process signal handling on
 * std::stop_source. Ending a context records a reason, then requests stop, and stop callbacks
 * carry that reason down to its children on the same thread; deadlines reach the same path from
 * one timer thread. WaitAny sleeps on a condition variable of its own, which both notified signals
 * and the context's stop token wake. RunTask wraps the bodies of the timer, task and watcher
 * threads, so that an escaped exception is logged and passed to their owner. SignalBinding turns a
 * process signal into a cancel through a pipe that its watcher thread reads.
 */
#include "internal/base/context.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <stdexcept>

namespace skeldrin::base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace {
enum Reason : int { kNone = 0, kCanceledReason = 1, kDeadlineReason = 2 };
}

// Shared by all copies of one context. The strong pointer to the parent keeps the ancestors alive.
// Members are destroyed in reverse order, so parentCallback unregisters while parent still exists;
// keep it last.
struct Context::State {
  std::stop_source src;
  std::shared_ptr<State> parent;
  std::optional<SteadyTime> deadline;
  std::atomic<int> reason{kNone};
  std::optional<std::stop_callback<std::function<void()>>> parentCallback;

  void End(int why) {
    // The first reason sticks: a cancel after a deadline leaves kDeadlineReason. It is stored
    // before the stop request because Err reads it once Done is true, and the children's
    // callbacks, run inside request_stop, copy it.
    int expected = kNone;
    reason.compare_exchange_strong(expected, why);
    src.request_stop();
  }
};

namespace {

// Fires deadlines: one thread for the process, holding only weak references so a context that
// is gone costs nothing.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(SteadyTime when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace(when, std::move(s));
      if (!thread_.joinable()) {
        // Started by the first deadline; Run then blocks on mu_ until this call releases it.
        thread_ = std::jthread([this](std::stop_token st) {
          // After a failure the queued deadlines can no longer be trusted to fire: their
          // contexts end now, and the timer goes on with later ones.
          while (!RunTask([&] { Run(st); }, [&](const Error&) { EndQueued(); })) {
          }
        });
      }
    }
    cv_.notify_all();
  }

  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lk, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        SteadyTime when = it->first;
        // Sleeps until the head is due or an earlier entry arrives: with the head due in 10s,
        // adding one due in 5s wakes the thread, one due in 20s does not. The predicate may read
        // begin() because entries are removed on this thread alone.
        cv_.wait_until(lk, st, when, [&] { return queue_.begin()->first < when; });
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(it->second);
      queue_.erase(it);
      // End runs stop callbacks on this thread, and one that creates a context with a deadline
      // would come back to Add and need mu_.
      lk.unlock();
      if (auto s = weak.lock()) s->End(kDeadlineReason);
      lk.lock();
    }
  }

  // Swaps the queue out so that the contexts end with mu_ free, as in Run. They report
  // ErrDeadlineExceeded even if their time has not come.
  void EndQueued() {
    std::multimap<SteadyTime, std::weak_ptr<Context::State>> queued;
    {
      std::lock_guard lk(mu_);
      queued.swap(queue_);
    }
    for (auto& [when, weak] : queued) {
      if (auto s = weak.lock()) s->End(kDeadlineReason);
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> queue_;
  std::jthread thread_;
};

std::pair<Context, Context::CancelFunc> MakeChild(const std::shared_ptr<Context::State>& parent,
                                                  std::optional<SteadyTime> deadline, auto make) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  std::weak_ptr<Context::State> weak = s;
  // Registered after the fields are set: the callback may run at once when the parent has ended.
  s->parentCallback.emplace(parent->src.get_token(),
                            std::function<void()>([weak, parent = parent.get()] {
                              if (auto c = weak.lock()) c->End(parent->reason.load());
                            }));
  // A deadline later than the parent's gets no timer entry: with 20ms on the parent and 1h asked
  // for here, the child reports the parent's deadline and ends through parentCallback.
  if (deadline && s->deadline == deadline) {
    if (std::chrono::steady_clock::now() >= *deadline) {
      s->End(kDeadlineReason);
    } else {
      DeadlineTimer::Get().Add(*deadline, weak);
    }
  }
  // Holds the state weakly: keeping the function does not keep the context alive, and calling it
  // again or after the context is gone does nothing.
  Context::CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->End(kCanceledReason);
  };
  return {make(std::move(s)), std::move(cancel)};
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  return MakeChild(parent.s_, std::nullopt,
                   [](std::shared_ptr<State> s) { return Context(std::move(s)); });
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              SteadyTime deadline) {
  return MakeChild(parent.s_, deadline,
                   [](std::shared_ptr<State> s) { return Context(std::move(s)); });
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Duration timeout) {
  // Plain addition would overflow for a timeout such as Duration::max().
  return WithDeadline(parent, AddSaturated(std::chrono::steady_clock::now(), timeout));
}

bool Context::Done() const {
  return s_->src.stop_requested();
}

Error Context::Err() const {
  if (!Done()) return {};
  return s_->reason.load() == kDeadlineReason ? ErrDeadlineExceeded : ErrCanceled;
}

std::stop_token Context::Token() const {
  return s_->src.get_token();
}

std::optional<SteadyTime> Context::Deadline() const {
  return s_->deadline;
}

// One per WaitAny call, on its stack. poked, guarded by m, remembers a notification that comes
// while the waiter is not asleep.
struct Signal::Waiter {
  std::mutex m;
  std::condition_variable_any cv;
  bool poked = false;
};

// Pokes every waiter, though only one TryTake gets the signal. Holding mu_ over the loop keeps
// each Waiter alive, since WaitAny needs mu_ to unregister. The lock order is mu_, then m.
void Signal::Notify() {
  std::lock_guard lk(mu_);
  pending_ = true;
  for (Waiter* w : waiters_) {
    std::lock_guard wl(w->m);
    w->poked = true;
    w->cv.notify_all();
  }
}

bool Signal::TryTake() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, false);
}

bool Signal::Wait(const Context& ctx) {
  return WaitAny(ctx, {this}) == 0;
}

int WaitAny(const Context& ctx, std::initializer_list<Signal*> signals,
            std::optional<Duration> timeout) {
  Signal::Waiter w;
  // Registered before the first check, so that a Notify landing between the check and the sleep
  // sets poked instead of being lost.
  for (Signal* s : signals) {
    std::lock_guard lk(s->mu_);
    s->waiters_.push_back(&w);
  }
  std::optional<SteadyTime> until;
  // Fixed once, so that wake-ups which yield nothing do not stretch the timeout.
  if (timeout) until = AddSaturated(std::chrono::steady_clock::now(), *timeout);
  int result = kWaitTimeout;
  std::stop_token st = ctx.Token();
  while (true) {
    if (ctx.Done()) {
      result = kWaitCanceled;
      break;
    }
    int i = 0;
    bool taken = false;
    // List order decides between pending signals. With {&a, &b} and only b pending, a fails, i
    // becomes 1 and b is taken. w.m must not be held here, as TryTake locks mu_ and Notify locks
    // mu_ first.
    for (Signal* s : signals) {
      if (s->TryTake()) {
        taken = true;
        break;
      }
      ++i;
    }
    if (taken) {
      result = i;
      break;
    }
    // Checked after the signals, so a zero timeout still takes a pending one.
    if (until && std::chrono::steady_clock::now() >= *until) {
      result = kWaitTimeout;
      break;
    }
    std::unique_lock lk(w.m);
    if (until) {
      w.cv.wait_until(lk, st, *until, [&] { return w.poked; });
    } else {
      w.cv.wait(lk, st, [&] { return w.poked; });
    }
    // Notify sets pending_ before poked, so the next scan sees the signal behind any poke cleared
    // here.
    w.poked = false;
  }
  // w is about to leave the stack, so every signal must forget it; std::erase also covers a signal
  // listed twice.
  for (Signal* s : signals) {
    std::lock_guard lk(s->mu_);
    std::erase(s->waiters_, &w);
  }
  return result;
}

bool Sleep(const Context& ctx, Duration d) {
  return WaitAny(ctx, {}, d) == kWaitTimeout;
}

namespace {

void logTaskFailure(const Error& err) {
  try {
    BackgroundLogger().Error("background task failed", {{"err", err}});
  } catch (...) {
    // Nowhere left to report to; the thread must still end normally.
  }
}

// Call only inside a catch block: a bare throw with no exception being handled terminates the
// process.
Error currentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

}  // namespace

bool RunTask(const std::function<void()>& fn, const std::function<void(const Error&)>& onFailure) {
  Error err;
  try {
    fn();
    return true;
  } catch (...) {
    err = currentException();
  }
  logTaskFailure(err);
  if (onFailure) {
    try {
      onFailure(err);
    } catch (...) {
      logTaskFailure(currentException());
    }
  }
  return false;
}

void TaskGroup::CancelOnFailure(Context::CancelFunc cancel) {
  std::lock_guard lk(mu_);
  cancel_ = std::move(cancel);
}

void TaskGroup::Go(std::function<void()> fn) {
  // Declared before the lock and so destroyed after it: the joins happen with mu_ free.
  std::list<Task> finished;
  std::lock_guard lk(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Taken before the splice, which moves the node at it into the other list.
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  // The thread needs its own reference: a Task destroys done before it joins thread, and the store
  // may still be to come.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), cancel = cancel_, done] {
                          RunTask(fn, [&](const Error&) {
                            if (cancel) cancel();
                          });
                          done->store(true);
                        }),
                        done});
  // Finished tasks are joined when `finished` goes out of scope; they have returned already.
}

// Joins with mu_ released, so that running tasks can still call Go; the loop then picks up what
// they added. A task must not call this on its own group, as it would join itself.
void TaskGroup::Wait() {
  while (true) {
    std::list<Task> batch;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty()) return;
      batch.swap(tasks_);
    }
    for (Task& t : batch) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
}

namespace {
// A signal handler gets no user pointer, so the pipe's write end is global. -1 means that no
// binding holds the slot.
std::atomic<int> gSignalWriteFd{-1};

// Limited to async-signal-safe work: one byte, the signal number, goes into the pipe. errno is
// restored because the interrupted code may be about to read it.
void OnSignal(int sig) {
  int saved = errno;
  int fd = gSignalWriteFd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}
}  // namespace

SignalBinding::SignalBinding(const Context& parent, std::vector<int> signals)
    : ctx_(parent), signals_(std::move(signals)) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("signal pipe");
  int expected = -1;
  // Claims the slot and publishes the descriptor in one step, before any handler is installed that
  // would read it.
  if (!gSignalWriteFd.compare_exchange_strong(expected, fds[1])) {
    close(fds[0]);
    close(fds[1]);
    throw std::logic_error("only one SignalBinding may exist at a time");
  }
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (int sig : signals_) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    sigaction(sig, &sa, &old);
    old_.emplace_back(sig, old);
  }
  // A parent may have started us with these signals blocked (posix_spawn passes its mask on);
  // the binding must still see them.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals_)
    sigaddset(&set, sig);
  // Acts on the calling thread; the watcher started below inherits this mask.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  int readFd = fds[0];
  watcher_ = std::jthread([this, readFd] {
    // Without its watcher the binding can no longer end the context: end it now.
    RunTask(
        [&] {
          pollfd p[2] = {{readFd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
          while (true) {
            int n = poll(p, 2, -1);
            // The handler may run on this very thread and interrupt poll.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || (p[1].revents & POLLIN)) break;
            unsigned char b;
            if (read(readFd, &b, 1) == 1) {
              int expectedSig = 0;
              // Keeps the first signal only, and stores it before the cancel so that whoever sees
              // the context end can already read Received.
              received_.compare_exchange_strong(expectedSig, b);
              cancel_();
            }
          }
        },
        [&](const Error&) { cancel_(); });
    close(readFd);
  });
}

// The order matters: the old handlers return first, then the eventfd wakes the watcher out of poll
// and it is joined, and only then are the descriptors closed. The final cancel ends the context
// even if no signal came.
SignalBinding::~SignalBinding() {
  for (auto& [sig, old] : old_)
    sigaction(sig, &old, nullptr);
  // An eventfd takes writes of eight bytes.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
  if (watcher_.joinable()) watcher_.join();
  int wfd = gSignalWriteFd.exchange(-1);
  if (wfd >= 0) close(wfd);
  close(stopFd_);
  cancel_();
}

}  // namespace skeldrin::base
