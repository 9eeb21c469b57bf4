#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/lineproc.h"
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

std::vector<std::string> currentEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    env.emplace_back(*e);
  return env;
}

// What a runner's lines say about a fault in its output; nothing once they already stopped.
std::optional<std::string> scanStopped(const base::LineFault& f) {
  if (f.draining) return std::nullopt;
  if (f.cut) return fmt::format("skeldrin: the line above was cut at {} bytes", maxLineBytes - 1);
  std::string reason;
  switch (f.kind) {
    case base::LineFault::Kind::TooLong:
      reason = fmt::format("line longer than {} bytes", maxLineBytes - 1);
      break;
    case base::LineFault::Kind::ReadError:
      reason = f.cause;
      break;
    case base::LineFault::Kind::Abandoned:
      reason = "output closed after the runner exited";
      break;
  }
  return "skeldrin: output scanning stopped: " + reason;
}

// One running runner, watched by one thread that puts its lines into a bounded stream and, once
// it exits, kills what it left in its group, collects it and removes the group record.
class execProcess final : public fleet::Process {
 public:
  execProcess(std::string dir, base::Child child, std::unique_ptr<base::LineProcess> watch)
      : dir_(std::move(dir)),
        pid_(child.pid),
        lines_(std::make_shared<fleet::LineStream>(linesBuffer)),
        watch_(std::move(watch)) {
    std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
    watch_->Start(
        std::move(child),
        {.maxLine = maxLineBytes - 1,
         // A runner's lines tell its jobs: one long line must not hide the ones after it.
         .cutLongLines = true,
         .follow = true,
         .outputWait = leftoverOutputWait,
         .onLine = [this](std::string line) { return lines_->Push(ctx_, std::move(line)); },
         .faultLine = scanStopped,
         .onOutputEnd = [this] { lines_->Close(); },
         .onExit = [this](const base::LineProcessEnd& end) { ended(end); }});
  }

  ~execProcess() override {
    // Nobody waits for this runner any more: end it rather than leave it running unowned.
    if (!watch_->Ended()) (void)watch_->Signal(SIGKILL);
    cancel_();
    watch_.reset();
  }

  std::shared_ptr<fleet::LineStream> Lines() override { return lines_; }
  int64_t PID() const override { return pid_; }

  base::Status Stop(base::Duration grace) override {
    if (watch_->Ended()) return {};
    if (auto ok = watch_->Signal(SIGTERM); !ok) return ok;
    watch_->WaitFor(grace);
    // Also ends job processes that outlived the runner.
    if (auto ok = watch_->Signal(SIGKILL); !ok) return ok;
    if (!watch_->WaitFor(killWaitLimit)) {
      return Fail(Errorf("runner pid {} did not exit {} after SIGKILL", pid_,
                         base::FormatDuration(killWaitLimit)));
    }
    return {};
  }

  fleet::Exit Wait() override {
    watch_->Wait();
    return exit_;
  }

 private:
  void ended(const base::LineProcessEnd& end) {
    fleet::Exit exit{end.status.Code(), {}};
    if (end.waitErr) {
      exit = {-1, Errorf("wait for runner pid {}: {}", pid_, end.waitErr)};
    } else if (end.killErr) {
      exit = {-1, Errorf("kill leftover job processes: {}", end.killErr)};
    }
    if (auto ok = detail::removePGIDFile(dir_); !ok) exit.Err = base::Join({exit.Err, ok.error()});
    detail::removeOutputFile(dir_);
    exit_ = exit;
  }

  const std::string dir_;
  const pid_t pid_;
  std::shared_ptr<fleet::LineStream> lines_;
  fleet::Exit exit_;                                 // set before the watch ends
  base::Context ctx_ = base::Context::Background();  // ends pushes once nobody reads
  base::Context::CancelFunc cancel_;
  std::unique_ptr<base::LineProcess> watch_;
};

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

  // The output goes to a file the daemon follows, which outlives the daemon: a runner left running
  // a job by a daemon that died goes on writing its lines, and a later daemon can read them.
  const std::string outPath = detail::outputPath(dir);
  UniqueFd writeEnd(::open(outPath.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!writeEnd) {
    return Fail(Errorf("create runner output file: {}", base::PathError("open", outPath, errno)));
  }
  UniqueFd readEnd(::open(outPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!readEnd) {
    return Fail(Errorf("open runner output file: {}", base::PathError("open", outPath, errno)));
  }
  auto watch = base::LineProcess::New();
  if (!watch) return Fail(Errorf("watch runner output: {}", watch.error()));

  // A new process group led by the runner, so that stopping it also ends the jobs it started;
  // output and errors share the one file, read as lines.
  auto child = base::Spawn({.path = program,
                            .env = env,
                            .dir = absDir.string(),
                            .newProcessGroup = true,
                            .out = base::Stdio::Fd(writeEnd.Get()),
                            .err = base::Stdio::SameAsOutput()});
  // The cause names the program.
  if (!child) return Fail(Errorf("start runner: {}", child.error()));
  const pid_t pid = child->pid;
  child->out = std::move(readEnd);

  Error failed;
  if (writeEnd.Reset() != 0) {
    failed = Errorf("close runner output file: {}", Error(base::ErrnoText(errno)));
  } else if (auto ok = detail::writePGIDFile(dir, pid); !ok) {
    failed = ok.error();
  }
  if (failed) {
    child->out.Reset();
    Error killErr;
    if (auto ok = base::SignalGroup(pid, SIGKILL); !ok) killErr = ok.error();
    Error waitErr;
    int status = 0;
    int w;
    while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // An exit caused by the kill is what was asked for.
    if (w < 0) waitErr = Errorf("wait for killed runner: {}", Error(base::ErrnoText(errno)));
    Error rmErr;
    if (auto ok = detail::removePGIDFile(dir); !ok) rmErr = ok.error();
    detail::removeOutputFile(dir);
    return Fail(base::Join({failed, killErr, rmErr, waitErr}));
  }

  return std::shared_ptr<fleet::Process>(
      std::make_shared<execProcess>(dir, std::move(*child), std::move(*watch)));
}

}  // namespace skeldrin::runner
