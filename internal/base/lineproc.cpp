#include "internal/base/lineproc.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/file.h"

namespace skeldrin::base {
namespace {

// Milliseconds until t for poll: -1 without a time, 0 once it has passed.
int pollTimeout(std::optional<std::chrono::steady_clock::time_point> t) {
  if (!t) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*t - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// Collects a child that has exited.
Result<ExitStatus> collect(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error(ErrnoText(errno)));
  }
  return ExitStatus(status);
}

}  // namespace

Result<std::unique_ptr<LineProcess>> LineProcess::New() {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Error(ErrnoText(errno)));
  return std::unique_ptr<LineProcess>(new LineProcess(std::move(wake)));
}

LineProcess::~LineProcess() {
  if (thread_.joinable()) thread_.join();
}

void LineProcess::Start(Child child, LineOptions opts) {
  {
    std::lock_guard lock(mu_);
    pid_ = child.pid;
    collected_ = false;
  }
  pidFd_ = std::move(child.pidFd);
  out_ = std::move(child.out);
  opts_ = std::move(opts);
  thread_ = std::jthread([this] {
    RunTask(
        [this] {
          if (auto ok = watch(); !ok) fail(ok.error());
        },
        [this](const Error& err) { fail(err); });
  });
}

Status LineProcess::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (collected_) return {};
  return SignalGroup(pid_, sig);
}

void LineProcess::Terminate(Duration grace) {
  {
    std::lock_guard lock(mu_);
    if (collected_) return;
    const auto at = Clock::now() + grace;
    if (!killAt_) (void)SignalGroup(pid_, SIGTERM);
    if (!killAt_ || at < *killAt_) killAt_ = at;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
}

bool LineProcess::Ended() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool LineProcess::WaitFor(Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return done_; });
}

const LineProcessEnd& LineProcess::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  return end_;
}

Status LineProcess::watch() {
  std::string buf(opts_.readBuffer, '\0');
  // Grows only while a line is longer than a read, and gives that memory back after it.
  std::string pending;
  bool draining = false;  // lines stopped on a fault; the rest is read and dropped
  bool skipping = false;  // the rest of a line cut at maxLine is dropped up to its line feed
  bool exited = false;
  bool killed = false;  // Terminate's SIGKILL went out
  std::optional<Clock::time_point> outputDeadline;
  // The buffers of a child that has gone quiet for quietAfter, as an idle runner waits long for
  // its next line, are handed back until it speaks again.
  constexpr auto quietAfter = std::chrono::seconds(1);
  bool quiet = false;

  auto fault = [&](LineFault::Kind kind, std::string cause = {}) {
    LineFault f{kind, draining, std::move(cause)};
    draining = true;
    if (!opts_.faultLine) return;
    if (auto line = opts_.faultLine(f)) deliver(std::move(*line));
  };
  auto take = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    deliver(std::string(line));
  };

  // Following a file: told of its growth by inotify, or, without it, looked at again now and then.
  bool atEnd = false;
  UniqueFd grown;
  if (opts_.follow) {
    grown = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    const std::string self = "/proc/self/fd/" + std::to_string(out_.Get());
    if (grown && ::inotify_add_watch(grown.Get(), self.c_str(), IN_MODIFY) < 0) grown.Reset();
  }
  constexpr auto followLook = std::chrono::milliseconds(250);

  while (!exited || out_) {
    std::optional<Clock::time_point> killAt;
    {
      std::lock_guard lock(mu_);
      killAt = killAt_;
    }
    std::optional<Clock::time_point> timer;
    if (exited) {
      if (Clock::now() >= *outputDeadline) {
        fault(LineFault::Kind::Abandoned);
        break;
      }
      timer = outputDeadline;
    } else if (killAt && !killed) {
      if (Clock::now() >= *killAt) {
        (void)SignalGroup(pid_, SIGKILL);
        killed = true;
      } else {
        timer = killAt;
      }
    }
    int outFd = out_.Get();
    if (opts_.follow) {
      outFd = atEnd && grown ? grown.Get() : -1;
      if (!atEnd) {
        timer = Clock::now();
      } else if (!grown && (!timer || *timer > Clock::now() + followLook)) {
        timer = Clock::now() + followLook;
      }
    }

    const bool mayQuiet = !quiet && !exited && (!timer || *timer - Clock::now() > quietAfter);
    if (mayQuiet) timer = Clock::now() + quietAfter;
    pollfd fds[3] = {
        {outFd, POLLIN, 0}, {exited ? -1 : pidFd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, pollTimeout(timer));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("poll: {}", Error(ErrnoText(errno))));
    }
    if (ready == 0 && mayQuiet) {
      quiet = true;
      buf = std::string();
      pending.shrink_to_fit();  // a line begun stays
      continue;
    }
    if (fds[2].revents & POLLIN) {
      uint64_t n;
      [[maybe_unused]] ssize_t r = ::read(wake_.Get(), &n, sizeof n);
    }
    if (fds[1].revents & POLLIN) {
      exited = true;
      // Not collected yet, so the group id is still its own: end whatever it left running there.
      if (auto ok = SignalGroup(pid_, SIGKILL); !ok) end_.killErr = ok.error();
      outputDeadline = Clock::now() + opts_.outputWait;
      // What it wrote last is read to the file's end.
      atEnd = false;
    }
    if (opts_.follow) {
      if (fds[0].revents != 0) {
        char events[4096];
        while (::read(grown.Get(), events, sizeof events) > 0) {
        }
        atEnd = false;
      } else if (atEnd && !grown && (!timer || Clock::now() >= *timer)) {
        atEnd = false;
      }
      if (atEnd) continue;
    } else if (fds[0].revents == 0) {
      continue;
    }

    if (quiet) {
      quiet = false;
      buf.assign(opts_.readBuffer, '\0');
    }
    ssize_t n = ::read(out_.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const bool wasDraining = draining;
      pending.clear();
      fault(LineFault::Kind::ReadError, ErrnoText(errno));
      if (wasDraining) out_.Reset();
      continue;
    }
    if (n == 0) {
      if (opts_.follow && !exited) {
        // Where the child has got to: more comes as it writes.
        atEnd = true;
        continue;
      }
      if (!draining && !pending.empty()) take(pending);
      out_.Reset();
      continue;
    }
    if (draining) continue;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    bool tooLong = false;
    while (start < pending.size()) {
      const size_t nl = pending.find('\n', start);
      if (skipping) {
        // The rest of a cut line, up to its line feed.
        start = nl == std::string::npos ? pending.size() : nl + 1;
        skipping = nl == std::string::npos;
        continue;
      }
      // A long line may end within the read that takes it past the limit.
      const size_t len = (nl == std::string::npos ? pending.size() : nl) - start;
      if (len > opts_.maxLine) {
        if (!opts_.cutLongLines) {
          tooLong = true;
          break;
        }
        take(std::string_view(pending).substr(start, opts_.maxLine));
        if (opts_.faultLine) {
          if (auto note = opts_.faultLine({LineFault::Kind::TooLong, false, {}, true})) {
            deliver(std::move(*note));
          }
        }
        start += opts_.maxLine;
        skipping = true;
        continue;
      }
      if (nl == std::string::npos) break;
      take(std::string_view(pending).substr(start, len));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (tooLong) {
      pending.clear();
      fault(LineFault::Kind::TooLong);
    }
    if (pending.capacity() > 2 * opts_.readBuffer && pending.size() <= opts_.readBuffer) {
      pending.shrink_to_fit();
    }
  }

  endOutput();
  {
    // The child has exited, so this does not wait.
    std::lock_guard lock(mu_);
    auto status = collect(pid_);
    collected_ = true;
    if (status) {
      end_.status = *status;
    } else {
      end_.waitErr = status.error();
    }
  }
  finish();
  return {};
}

// The watch cannot go on: end the group, collect the child and report the failure as its end.
void LineProcess::fail(const Error& err) {
  bool kill = false;
  {
    std::lock_guard lock(mu_);
    kill = !collected_;
    if (kill) (void)SignalGroup(pid_, SIGKILL);
  }
  if (kill) {
    // Waits without collecting, so the group id stays the child's while the lock is not held.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    if (auto status = collect(pid_)) end_.status = *status;
    collected_ = true;
  }
  if (!exitReported_) end_.waitErr = err;
  // Waiters must learn of the end even when a callback fails again.
  struct Finally {
    LineProcess* p;
    ~Finally() {
      {
        std::lock_guard lock(p->mu_);
        p->done_ = true;
      }
      p->cv_.notify_all();
    }
  } finally{this};
  endOutput();
  finish();
}

void LineProcess::deliver(std::string line) {
  if (delivering_ && opts_.onLine && !opts_.onLine(std::move(line))) delivering_ = false;
}

void LineProcess::endOutput() {
  out_.Reset();
  if (outputEnded_) return;
  outputEnded_ = true;
  if (opts_.onOutputEnd) opts_.onOutputEnd();
}

void LineProcess::finish() {
  if (!exitReported_) {
    exitReported_ = true;
    if (opts_.onExit) opts_.onExit(end_);
  }
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

}  // namespace skeldrin::base
