#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/host.h"
#include "internal/bonjour/bonjour.h"
#include "internal/bonjour/detail.h"

namespace skeldrin::bonjour {

using base::Error;
using base::Errorf;
using base::Fail;
using namespace std::chrono_literals;

namespace {

constexpr size_t linesQueue = 16;

// Fires once; waiters see it from then on.
class Latch {
 public:
  void Fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }
  bool WaitUntil(std::chrono::steady_clock::time_point t) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, t, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

void poke(int eventFd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(eventFd, &one, sizeof one);
}

// One running registration tool. The waiter ends it when the context ends, reaps it and closes
// the parent's end of the output pipe; the reader turns the output into lines.
class execProcess final : public Process {
 public:
  execProcess(const base::Context& ctx, base::Child child, base::UniqueFd readFd,
              base::UniqueFd writeFd, base::Duration killAfter)
      : pid_(child.pid),
        pidFd_(std::move(child.pidFd)),
        readFd_(std::move(readFd)),
        writeFd_(std::move(writeFd)),
        cancelFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        killAfter_(killAfter),
        lines_(linesQueue) {
    int cancelFd = cancelFd_.Get();
    onCancel_.emplace(ctx.Token(), std::function<void()>([cancelFd] { poke(cancelFd); }));
    waiter_ = std::jthread([this] {
      base::RunTask([this] { waitLoop(); }, [this](const Error& err) { waitFailed(err); });
    });
    reader_ = std::jthread(
        [this] { base::RunTask([this] { readLoop(); }, [this](const Error&) { readFailed(); }); });
  }

  ~execProcess() override {
    // Nobody reads any more: stop the tool and let a reader blocked on a full queue go.
    poke(cancelFd_.Get());
    lines_.Close();
    if (waiter_.joinable()) waiter_.join();
    if (reader_.joinable()) reader_.join();
    onCancel_.reset();
  }

  fleet::LineStream& Lines() override { return lines_; }

  Error Wait() override {
    readerDone_.Wait();
    exited_.Wait();
    return waitErr_;
  }

 private:
  void waitLoop();
  void waitFailed(const Error& err);
  void readLoop();
  void readFailed();

  const pid_t pid_;
  base::UniqueFd pidFd_;
  base::UniqueFd readFd_;
  base::UniqueFd writeFd_;  // the parent's copy, closed once the tool is reaped
  base::UniqueFd cancelFd_;
  base::UniqueFd wakeFd_;  // tells the reader to give up the output
  const base::Duration killAfter_;
  fleet::LineStream lines_;
  Error waitErr_;
  bool reaped_ = false;  // the waiter's own
  Latch exited_;
  Latch readerDone_;
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
  std::jthread waiter_;
  std::jthread reader_;
};

void execProcess::waitLoop() {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // SIGKILL after this
  bool killed = false;
  while (true) {
    pollfd fds[2] = {{pidFd_.Get(), POLLIN, 0}, {deadline ? -1 : cancelFd_.Get(), POLLIN, 0}};
    int timeout = -1;
    if (deadline && !killed) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && (fds[0].revents & POLLIN)) break;
    if (n > 0 && (fds[1].revents & POLLIN)) {
      ::kill(-pid_, SIGTERM);
      deadline = std::chrono::steady_clock::now() + killAfter_;
      continue;
    }
    if (n == 0 && deadline && !killed) {
      ::kill(-pid_, SIGKILL);
      killed = true;
    }
    if (n < 0) break;  // cannot happen with valid descriptors; reap below
  }
  // The tool has exited but is not reaped yet, so its group id is still its own: end whatever it
  // left running there, so no registration outlives it.
  ::kill(-pid_, SIGKILL);
  base::ExitStatus status = base::Reap(pid_);
  reaped_ = true;
  if (!status.Success()) waitErr_ = Error(status.Text());
  writeFd_.Reset();
  exited_.Fire();

  // A process that left the group may still hold the output open; stop reading in the end.
  if (!deadline) deadline = std::chrono::steady_clock::now() + killAfter_;
  if (!readerDone_.WaitUntil(*deadline)) poke(wakeFd_.Get());
}

// Wait must still return: end the tool and what it left in its group, reap it, report the
// failure, and stop the reader.
void execProcess::waitFailed(const Error& err) {
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    (void)base::Reap(pid_);
    reaped_ = true;
  }
  if (!exited_.Fired()) {
    waitErr_ = err;
    writeFd_.Reset();
    exited_.Fire();
  }
  poke(wakeFd_.Get());
}

void execProcess::readLoop() {
  enum { reading, draining, done } mode = reading;
  bool pushing = true;
  auto push = [&](std::string line) {
    if (pushing && !lines_.Push(std::move(line))) pushing = false;
  };
  auto fault = [&](std::string_view what) {
    if (mode == reading) {
      push("read dns-sd output: " + std::string(what));
      mode = draining;
    } else {
      push("drain dns-sd output: " + std::string(what));
      mode = done;
    }
  };
  std::string pending;
  std::vector<char> buf(16 * 1024);
  while (mode != done) {
    pollfd fds[2] = {{readFd_.Get(), POLLIN, 0}, {wakeFd_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fault(base::ErrnoText(errno));
      continue;
    }
    if (fds[1].revents & POLLIN) break;
    ssize_t n = ::read(readFd_.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      fault(base::ErrnoText(errno));
      continue;
    }
    if (n == 0) {
      if (mode == reading && !pending.empty()) {
        if (pending.back() == '\r') pending.pop_back();
        push(std::move(pending));
      }
      break;
    }
    if (mode != reading) continue;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    bool tooLong = false;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // A long line may end within the read that takes it past the limit.
      if (nl - start > detail::maxLine) {
        tooLong = true;
        break;
      }
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      push(std::move(line));
    }
    pending.erase(0, start);
    if (tooLong || pending.size() > detail::maxLine) {
      pending.clear();
      fault("token too long");
    }
  }
  lines_.Close();
  readerDone_.Fire();
}

// Nobody turns the output into lines any more: end the lines and have the waiter stop the tool.
void execProcess::readFailed() {
  if (readerDone_.Fired()) return;
  lines_.Close();
  readerDone_.Fire();
  poke(cancelFd_.Get());
}

base::Result<std::unique_ptr<Process>> start(const base::Context& ctx, const std::string& path,
                                             const std::vector<std::string>& args,
                                             base::Duration killAfter) {
  auto fail = [&](const Error& cause) { return Fail(Errorf("start {}: {}", path, cause)); };
  if (ctx.Done()) return fail(ctx.Err());

  // The parent holds a copy of the write end until the tool is reaped, so the lines end only
  // after the tool has.
  auto pipe = base::MakePipe();
  if (!pipe) return fail(pipe.error());
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = base::Spawn({.path = path,
                            .argv = std::move(argv),
                            .newProcessGroup = true,
                            .out = base::Stdio::Fd(pipe->write.Get()),
                            .err = base::Stdio::SameAsOutput()});
  if (!child) return fail(child.error());
  return std::unique_ptr<Process>(std::make_unique<execProcess>(
      ctx, std::move(*child), std::move(pipe->read), std::move(pipe->write), killAfter));
}

}  // namespace

namespace detail {

Runner execRunner(std::string path, base::Duration killAfter) {
  return [path = std::move(path), killAfter](const base::Context& ctx,
                                             const std::vector<std::string>& args) {
    return start(ctx, path, args, killAfter);
  };
}

}  // namespace detail

Runner ExecRunner(std::string path) {
  return detail::execRunner(std::move(path), 3s);
}

std::string ToolPath() {
  if (const char* env = std::getenv("SKELDRIN_DNSSD"); env != nullptr && *env != '\0') return env;
  auto exe = base::host::Executable();
  if (!exe || exe->empty()) return "/usr/bin/skeldrin-dnssd";
  return (std::filesystem::path(*exe).parent_path() / "skeldrin-dnssd").string();
}

}  // namespace skeldrin::bonjour
