// The serve command: its flags, then the daemon opened, run and shut down; and its log files.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/skeldrin/commands.h"
#include "cmd/skeldrin/daemon.h"
#include "cmd/skeldrin/serve.h"
#include "internal/base/dir.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/github/client.h"

namespace skeldrin::cmd {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration shutdownDeadline = 45s;

// Every descriptor this process opens is close-on-exec; standard output and error are the
// exception, as a program's own streams.
base::Status openLog(const fs::path& path, int target) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Fail(base::Errorf("open log: {}", base::PathError("open", path, errno)));
  }
  if (fd != target) {
    if (::dup2(fd, target) < 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(
          base::Errorf("redirect to {}: {}", path.string(), base::Error(base::ErrnoText(err))));
    }
    ::close(fd);
  } else {
    // Opened straight onto the target: keep it open across exec like the stream it replaces.
    ::fcntl(fd, F_SETFD, 0);
  }
  return {};
}

// A fault signal another process sent (kill, sigqueue, tgkill) says nothing about this one.
void onFaultSignal(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code <= 0) return;
  // The kernel's own: the fault is real, and ends the process as it would have.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void ignoreSentFaultSignals() {
  struct sigaction sa {};
  sa.sa_sigaction = onFaultSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSYS, SIGTRAP})
    ::sigaction(sig, &sa, nullptr);
}

base::Status redirectToLogFiles(const std::string& dir, int outFd, int errFd, uint64_t maxBytes) {
  // The log folder is the daemon's when it holds nothing but its logs, each with its previous file.
  const auto ownLog = [](std::string_view name) {
    if (name.ends_with(".1")) name.remove_suffix(2);
    return name == "skeldrin.out.log" || name == errLogName;
  };
  // No flag names the log folder: the fix is made to the folder itself.
  const std::string advice = fmt::format(
      "keep only the daemon's logs in it and make it yours alone with `{}`, or move it aside so "
      "that a new one is made",
      base::ShellCommand({"chmod", "700", dir}));
  if (auto ok = base::MkdirOwn(dir, ownLog, advice); !ok) {
    return base::Fail(base::Errorf("create log dir: {}", ok.error()));  // it names the folder
  }
  for (const auto& [name, fd] : {std::pair{"skeldrin.out.log", outFd}, {errLogName, errFd}}) {
    const fs::path path = fs::path(dir) / name;
    base::RotateIfFull(path, maxBytes);
    if (auto ok = openLog(path, fd); !ok) return ok;
  }
  return {};
}

base::Status runServe(const Args& args, std::ostream& err) {
  // glibc gives threads that allocate at the same time arenas of their own, up to eight per
  // core: megabytes this daemon, which allocates little, never needs. Two per core still keeps
  // a burst of status requests from queueing on arena locks (with two arenas in all, 64
  // connections got a third of the throughput). Set before any thread starts.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  ::mallopt(M_ARENA_MAX, static_cast<int>(2 * cores));

  // Flags.
  FlagSet fs("serve", err);
  auto configPath = configFlag(fs);
  if (!configPath) return base::Fail(configPath.error());
  bool* logFiles = fs.Switch(
      "log-files",
      "append stdout/stderr to ~/.skeldrin/logs/skeldrin.{out,err}.log (the app's bundled "
      "systemd user service)");
  if (auto ok = parseFlags(fs, args); !ok) return ok;

  // Only the user's own stop ends the fleet: a closed terminal's or a tool's SIGHUP does not, nor
  // does a write to the terminal from the background (SIGTTOU). Runners start with every signal
  // at its default again.
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGTTOU, SIG_IGN);
  // Nor do the signals a stray kill or a log tool sends, whose default would end the daemon and
  // orphan its runners.
  ::signal(SIGUSR1, SIG_IGN);
  ::signal(SIGUSR2, SIG_IGN);
  ::signal(SIGALRM, SIG_IGN);
  // Nor those of a limit (a log past ulimit -f, a CPU-time limit short of its hard end) or of
  // I/O, power, timers and real-time signals, each of which ends a process by default.
  for (int sig : {SIGIO, SIGPWR, SIGSTKFLT, SIGVTALRM, SIGPROF, SIGXFSZ, SIGXCPU})
    ::signal(sig, SIG_IGN);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
    ::signal(sig, SIG_IGN);
  ignoreSentFaultSignals();

  daemonOptions opts;
  opts.configPath = **configPath;
  opts.logFiles = *logFiles;
  opts.githubURL = githubURL();
  opts.home = envValue("HOME");
  opts.err = &err;
  Daemon d;
  if (auto ok = d.Open(std::move(opts)); !ok) return ok;
  d.Run();
  return d.Shutdown(shutdownDeadline);
}

}  // namespace skeldrin::cmd
