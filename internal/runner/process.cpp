#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/fleet/line_stream.h"
#include "internal/runner/detail.h"
#include "internal/runner/fd.h"
#include "internal/runner/launcher.h"

extern char** environ;

namespace skeldrin::runner {

using base::Error;
using base::Errorf;
using base::Fail;
using detail::UniqueFd;

namespace detail {

namespace {
// Entries never passed to the runner. Those ending in "=" name exactly one variable; the others
// remove every variable whose name begins with them.
constexpr std::array<std::string_view, 6> secretEnvPrefixes = {
    "SKELDRIN_",
    "GH_TOKEN=",
    "GITHUB_TOKEN=",
    "GH_ENTERPRISE_TOKEN=",
    "GITHUB_ENTERPRISE_TOKEN=",
    "ACTIONS_RUNNER_INPUT_",
};
}  // namespace

bool hasSecretPrefix(std::string_view entry) {
  for (std::string_view p : secretEnvPrefixes) {
    if (entry.starts_with(p)) return true;
  }
  return false;
}

std::vector<std::string> runnerEnv(const std::vector<std::string>& env, std::string_view config) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const std::string& e : env) {
    if (!hasSecretPrefix(e)) out.push_back(e);
  }
  out.push_back(std::string(kJITConfigEnv) + "=" + std::string(config));
  return out;
}

}  // namespace detail

namespace {

// Fires once; any number of callers wait for it.
class Latch {
 public:
  void Fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }
  // True when it fired within d.
  bool WaitFor(base::Duration d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

std::vector<std::string> currentEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    env.emplace_back(*e);
  return env;
}

// One running runner: its output reader puts lines into a bounded stream, its reaper waits for
// the exit, kills what the runner left in its group and removes the group record.
class execProcess final : public fleet::Process {
 public:
  execProcess(std::string dir, pid_t pid, UniqueFd out, UniqueFd wake)
      : dir_(std::move(dir)),
        pid_(pid),
        out_(std::move(out)),
        wake_(std::move(wake)),
        lines_(std::make_shared<fleet::LineStream>(linesBuffer)) {
    std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
    reader_ = std::jthread(
        [this] { base::RunTask([this] { scan(); }, [this](const Error&) { scanFailed(); }); });
    reaper_ = std::jthread([this] {
      base::RunTask([this] { reap(); }, [this](const Error& err) { reapFailed(err); });
    });
  }

  ~execProcess() override {
    // Nobody waits for this runner any more: end it rather than leave it running unowned.
    if (!done_.Fired()) signal(SIGKILL);
    cancel_();
    if (reaper_.joinable()) reaper_.join();
    if (reader_.joinable()) reader_.join();
  }

  std::shared_ptr<fleet::LineStream> Lines() override { return lines_; }
  int64_t PID() const override { return pid_; }

  base::Status Stop(base::Duration grace) override {
    if (done_.Fired()) return {};
    if (auto ok = signal(SIGTERM); !ok) return ok;
    done_.WaitFor(grace);
    // Also ends job processes that outlived the runner.
    if (auto ok = signal(SIGKILL); !ok) return ok;
    if (!done_.WaitFor(killWaitLimit)) {
      return Fail(Errorf("runner pid {} did not exit {} after SIGKILL", pid_,
                         base::FormatDuration(killWaitLimit)));
    }
    return {};
  }

  fleet::Exit Wait() override {
    done_.Wait();
    return {code_, err_};
  }

 private:
  // Signals the group while its leader is not yet reaped, so the group id cannot have been
  // handed to someone else.
  base::Status signal(int sig) {
    std::lock_guard lock(sigMu_);
    if (reaped_) return {};
    return detail::signalGroup(pid_, sig);
  }

  void scan();
  void scanFailed();
  void reap();
  void reapFailed(const Error& err);
  fleet::Exit waitAndClean();
  Error killLeftovers();

  const std::string dir_;
  const pid_t pid_;
  UniqueFd out_;   // read end of the output; the reader's alone
  UniqueFd wake_;  // tells the reader to give up the output
  std::shared_ptr<fleet::LineStream> lines_;
  Latch done_;
  Latch scanDone_;
  int code_ = 0;
  Error err_;
  std::mutex sigMu_;
  bool reaped_ = false;
  base::Context ctx_ = base::Context::Background();  // ends pushes once nobody reads
  base::Context::CancelFunc cancel_;
  std::jthread reader_;
  std::jthread reaper_;
};

void execProcess::scan() {
  bool pushing = true;
  auto push = [&](std::string line) {
    if (pushing && !lines_->Push(ctx_, std::move(line))) pushing = false;
  };
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    push(std::string(line));
  };

  std::string pending;
  pending.reserve(64 * 1024);
  std::string buf(64 * 1024, '\0');
  std::string stopReason;
  bool closed = false;  // the reaper gave up on the output
  while (true) {
    pollfd fds[2] = {{out_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      stopReason = base::ErrnoText(errno);
      break;
    }
    if (fds[1].revents & POLLIN) {
      stopReason = "output closed after the runner exited";
      closed = true;
      break;
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(out_.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      stopReason = base::ErrnoText(errno);
      break;
    }
    if (n == 0) {
      if (!pending.empty()) emit(pending);
      break;
    }
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    bool tooLong = false;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // A line must fit in the buffer together with its line feed.
      if (nl - start + 1 > maxLineBytes) {
        tooLong = true;
        break;
      }
      emit(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (tooLong || pending.size() >= maxLineBytes) {
      stopReason = fmt::format("line longer than {} bytes", maxLineBytes - 1);
      break;
    }
  }

  if (!stopReason.empty()) {
    push("skeldrin: output scanning stopped: " + stopReason);
    // Keep the pipe drained so that the runner never blocks on a full pipe.
    while (!closed) {
      pollfd fds[2] = {{out_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) break;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(out_.Get(), buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
    }
  }
  out_.Reset();
  lines_->Close();
  scanDone_.Fire();
}

// The output can no longer be read: end the runner rather than leave it writing into a pipe that
// nobody drains, and end its lines.
void execProcess::scanFailed() {
  if (scanDone_.Fired()) return;
  cancel_();
  (void)signal(SIGKILL);
  out_.Reset();
  lines_->Close();
  scanDone_.Fire();
}

void execProcess::reap() {
  fleet::Exit exit = waitAndClean();
  if (auto ok = detail::removePGIDFile(dir_); !ok) exit.Err = base::Join({exit.Err, ok.error()});
  code_ = exit.Code;
  err_ = exit.Err;
  done_.Fire();
}

// Waiters must still learn of an end: end the runner and its group if it is not reaped yet, reap
// it, and report the failure as its exit.
void execProcess::reapFailed(const Error& err) {
  if (done_.Fired()) return;
  bool reaped = false;
  {
    std::lock_guard lock(sigMu_);
    reaped = reaped_;
  }
  if (!reaped) {
    (void)killLeftovers();
    std::lock_guard lock(sigMu_);
    (void)base::Reap(pid_);
    reaped_ = true;
  }
  code_ = -1;
  err_ = Errorf("wait for runner pid {}: {}", pid_, err);
  done_.Fire();
}

fleet::Exit execProcess::waitAndClean() {
  // The exited leader is left unreaped while its group is killed, which keeps the group id
  // from being reused under us.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    std::lock_guard lock(sigMu_);
    reaped_ = true;
    return {-1, Errorf("wait for runner pid {}: {}", pid_, Error(base::ErrnoText(e)))};
  }
  Error leftovers = killLeftovers();
  {
    std::lock_guard lock(sigMu_);
    (void)base::Reap(pid_);
    reaped_ = true;
  }
  if (leftovers) return {-1, leftovers};
  if (info.si_code == CLD_EXITED) return {info.si_status, {}};
  return {-1, {}};
}

Error execProcess::killLeftovers() {
  Error killErr;
  if (auto ok = detail::signalGroup(pid_, SIGKILL); !ok) killErr = ok.error();
  if (!scanDone_.WaitFor(leftoverOutputWait)) {
    // Something outside the group still holds the output open: stop reading it.
    uint64_t one = 1;
    if (::write(wake_.Get(), &one, sizeof one) < 0 && errno != EAGAIN) {
      return base::Join(
          {killErr, Errorf("close runner output: {}", Error(base::ErrnoText(errno)))});
    }
  }
  if (killErr) return Errorf("kill leftover job processes: {}", killErr);
  return {};
}

}  // namespace

base::Result<std::shared_ptr<fleet::Process>> ExecLauncher::Start(
    const base::Context& ctx, const std::string& dir, const std::string& encodedConfig) {
  if (ctx.Done()) return Fail(ctx.Err());

  std::error_code ec;
  std::filesystem::path absDir = std::filesystem::absolute(dir, ec);
  if (ec) absDir = dir;
  // Absolute, so that the command line names the slot folder for a later orphan search.
  const std::string program =
      detail::joinPath({absDir.string(), Script.empty() ? std::string("run.sh") : Script});
  const std::vector<std::string> env = detail::runnerEnv(currentEnviron(), encodedConfig);

  auto pipe = base::MakePipe();
  if (!pipe) return Fail(Errorf("create output pipe: {}", pipe.error()));
  UniqueFd readEnd = std::move(pipe->read);
  UniqueFd writeEnd = std::move(pipe->write);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Errorf("create output pipe: {}", Error(base::ErrnoText(errno))));

  // A new process group led by the runner, so that stopping it also ends the jobs it started;
  // output and errors share the one pipe, read as lines.
  auto child = base::Spawn({.path = program,
                            .env = env,
                            .dir = absDir.string(),
                            .newProcessGroup = true,
                            .out = base::Stdio::Fd(writeEnd.Get()),
                            .err = base::Stdio::SameAsOutput()});
  if (!child) return Fail(Errorf("start {}: {}", program, child.error()));
  const pid_t pid = child->pid;

  Error failed;
  if (writeEnd.Reset() != 0) {
    failed = Errorf("close parent pipe end: {}", Error(base::ErrnoText(errno)));
  } else if (auto ok = detail::writePGIDFile(dir, pid); !ok) {
    failed = ok.error();
  }
  if (failed) {
    readEnd.Reset();
    Error killErr;
    if (auto ok = detail::signalGroup(pid, SIGKILL); !ok) killErr = ok.error();
    Error waitErr;
    int status = 0;
    int w;
    while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // An exit caused by the kill is what was asked for.
    if (w < 0) waitErr = Errorf("wait for killed runner: {}", Error(base::ErrnoText(errno)));
    Error rmErr;
    if (auto ok = detail::removePGIDFile(dir); !ok) rmErr = ok.error();
    return Fail(base::Join({failed, killErr, rmErr, waitErr}));
  }

  return std::shared_ptr<fleet::Process>(
      std::make_shared<execProcess>(dir, pid, std::move(readEnd), std::move(wake)));
}

}  // namespace skeldrin::runner
