// The serve command: wires the configuration, the token, the supervisor, the LAN information,
// the HTTP API and the DNS-SD advertiser together, runs them until SIGINT or SIGTERM and stops
// them in a fixed order within fixed time-outs.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/skeldrin/commands.h"
#include "cmd/skeldrin/lan.h"
#include "cmd/skeldrin/serve.h"
#include "internal/base/context.h"
#include "internal/base/dir.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/bonjour/bonjour.h"
#include "internal/capacity/capacity.h"
#include "internal/config/config.h"
#include "internal/github/client.h"
#include "internal/publicguard/publicguard.h"
#include "internal/redact/redact.h"
#include "internal/runner/launcher.h"
#include "internal/runner/workspace.h"
#include "internal/secrets/startup.h"
#include "internal/server/http.h"
#include "internal/server/server.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::cmd {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration startupAccessTimeout = 30s;
constexpr base::Duration readHeaderTimeout = 10s;
constexpr base::Duration httpShutdownTimeout = 10s;
constexpr base::Duration shutdownDeadline = 45s;
constexpr base::Duration advertiserStopTimeout = 5s;

// One task's result, handed over once; the task never waits for the reader.
class handover {
 public:
  void Put(base::Error err = {}) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(err);
    }
    cv_.notify_all();
  }
  // The result, or nullopt when ctx ended first.
  std::optional<base::Error> Wait(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx.Token(), [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<base::Error> value_;
};

// Runs a main task's body and hands its result over. A body that throws still hands over a
// failure, so serve reports it rather than waiting out its deadline and exiting as if all went
// well; the exception goes on to the task group, which logs it and ends the run.
template <class F>
void handOver(handover& out, std::string_view what, F&& body) {
  try {
    out.Put(body());
  } catch (...) {
    out.Put(base::Errorf("{}: stopped by an unexpected failure (see \"background task failed\")",
                         what));
    throw;
  }
}

// Everything the running tasks use. Destroyed after they have all ended; a task that outlives
// the shutdown keeps it alive until the process exits.
struct running {
  std::shared_ptr<supervisor::Manager> mgr;
  std::shared_ptr<lanInfo> lan;
  std::unique_ptr<server::HTTPServer> srv;
  handover http;
  handover sup;
  handover adv;
  base::TaskGroup tasks;  // last: joined before the rest goes
};

// Every descriptor this process opens is close-on-exec; standard output and error are the
// exception, as a program's own streams.
base::Status openLog(const fs::path& path, int target) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Fail(
        base::Errorf("open log {}: {}", path.string(), base::PathError("open", path, errno)));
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

}  // namespace

base::Result<std::string> defaultLogDir() {
  auto dir = config::DefaultDir();
  if (!dir) return base::Fail(dir.error());
  return (fs::path(*dir) / "logs").string();
}

base::Status redirectToLogFiles(const std::string& dir, int outFd, int errFd) {
  if (auto ok = base::MkdirAll(dir, 0700); !ok) {
    return base::Fail(base::Errorf("create log dir {}: {}", dir, ok.error()));
  }
  if (auto ok = openLog(fs::path(dir) / "skeldrin.out.log", outFd); !ok) return ok;
  return openLog(fs::path(dir) / "skeldrin.err.log", errFd);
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

  // Log files.
  if (*logFiles) {
    auto dir = defaultLogDir();
    if (!dir) return base::Fail(dir.error());
    if (auto ok = redirectToLogFiles(*dir, STDOUT_FILENO, STDERR_FILENO); !ok) return ok;
  }

  // The logger, on whatever standard error now is.
  const base::Logger log(STDERR_FILENO,
                         {.level = base::Level::Info, .replaceAttr = redact::ReplaceAttr});
  // Background threads report their failures there too.
  base::SetBackgroundLogger(log);

  // Configuration.
  auto loaded = config::Load(**configPath);
  if (!loaded) return base::Fail(loaded.error());
  const config::Config cfg = std::move(*loaded);

  // The token, waiting out a locked store.
  if (auto ok = secrets::LoadStartupToken(base::Context::Background(), log); !ok) return ok;

  // Data directory.
  if (auto ok = base::MkdirAll(cfg.DataDir, 0700); !ok) {
    return base::Fail(base::Errorf("create data dir {}: {}", cfg.DataDir, ok.error()));
  }

  // GitHub client.
  std::shared_ptr<github::Client> gh =
      github::NewWithTokenSource(github::BaseURLFromEnv(), secrets::DaemonTokenSource);

  // Access check.
  {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), startupAccessTimeout);
    auto ok = verifyStartupAccess(ctx, *gh, cfg, [&](const base::Error& e) {
      log.Warn("startup GitHub check failed; the supervisor will keep retrying", {{"err", e}});
    });
    cancel();
    if (!ok) return base::Fail(base::Errorf("GitHub credentials check failed: {}", ok.error()));
  }

  // Public targets.
  std::shared_ptr<publicguard::Guard> guard =
      newPublicGuard(std::make_shared<publicguard::ClientAPI>(gh), cfg,
                     [] { return tokenHome(secrets::Default()); });
  if (auto ok = checkPublicAtStart(*guard, cfg,
                                   [&](const base::Error& e) {
                                     log.Warn(
                                         "public repo check failed; the target stays refused "
                                         "until a re-check passes",
                                         {{"err", e}});
                                   });
      !ok) {
    return ok;
  }

  // Runner workspace and launcher.
  std::shared_ptr<runner::Workspace> ws = runner::NewWorkspace(cfg.DataDir, gh);
  auto launcher = std::make_shared<runner::ExecLauncher>();

  // Supervisor.
  auto run = std::make_unique<running>();
  run->mgr = supervisor::New(cfg, gh, ws, launcher, std::make_shared<capacity::System>(), log);
  run->mgr->SetPublicGuard(supervisor::AdaptGuard(guard));
  supervisor::Manager* mgr = run->mgr.get();

  // LAN information; its events are fleet-wide supervisor events.
  auto lan = newLANInfo(
      cfg,
      [mgr](fleet::EventKind kind, const std::string& message) {
        mgr->RecordEvent("", kind, message);
      },
      log);
  if (!lan) return base::Fail(lan.error());
  run->lan = std::move(*lan);

  // HTTP handler and server.
  server::Handler handler =
      server::New(server::Settings{.adminToken = cfg.AdminToken, .allowedHosts = cfg.AllowedHosts},
                  std::make_shared<lanStatus>(run->mgr, run->lan), log,
                  {server::WithDynamicHosts([lan = run->lan] { return lan->allowedHosts(); }),
                   server::WithHostSources(systemHostSources())});
  server::HTTPServer::Options httpOpts;
  httpOpts.readHeaderTimeout = readHeaderTimeout;
  httpOpts.log = log;
  run->srv = std::make_unique<server::HTTPServer>(std::move(handler), std::move(httpOpts));

  // The run context: a signal ends it, and so does either main task. The signals stay
  // caught until serve returns, so a second one during the shutdown changes nothing.
  base::SignalBinding signals(base::Context::Background(), {SIGINT, SIGTERM});
  auto [runCtx, cancelRun] = base::Context::WithCancel(signals.Ctx());
  run->tasks.CancelOnFailure(cancelRun);

  // Listen.
  if (auto ok = run->srv->Listen(cfg.Listen); !ok) {
    cancelRun();
    return base::Fail(base::Errorf("listen on {}: {}", cfg.Listen, ok.error()));
  }

  log.Info("skeldrin starting", {{"version", fleet::Version},
                                 {"listen", cfg.Listen},
                                 {"dashboard", lanURL(cfg.Listen)},
                                 {"config", **configPath},
                                 {"pools", static_cast<int64_t>(cfg.Pools.size())}});

  // DNS-SD.
  running& r = *run;
  if (r.lan->adv) {
    bonjour::ReapResult reaped = bonjour::ReapOrphans(r.lan->dnssd);
    if (reaped.Err) {
      mgr->RecordEvent("", fleet::EventKind::Error, "bonjour: " + reaped.Err.Text());
    } else if (!reaped.PIDs.empty()) {
      mgr->RecordEvent("", fleet::EventKind::Network,
                       fmt::format("stopped {} stale Bonjour registration(s) left by a previous "
                                   "daemon: pids [{}]",
                                   reaped.PIDs.size(), fmt::join(reaped.PIDs, " ")));
    }
    r.tasks.Go([&r, mgr, ctx = runCtx] {
      handOver(r.adv, "bonjour advertiser", [&] {
        if (auto ok = r.lan->adv->Run(ctx); !ok) {
          mgr->RecordEvent("", fleet::EventKind::Error,
                           "bonjour advertiser stopped: " + ok.error().Text());
        }
        return base::Error{};
      });
    });
  } else {
    r.adv.Put();
    log.Info("Bonjour advertising off",
             {{"bonjour", cfg.BonjourEnabled() && !r.lan->loopback}, {"listen", cfg.Listen}});
  }

  // HTTP task.
  r.tasks.Go([&r, cancel = cancelRun] {
    handOver(r.http, "http server", [&] {
      base::Error e;
      if (auto ok = r.srv->Serve(); !ok && !base::Is(ok.error(), server::ErrServerClosed)) {
        e = base::Errorf("http server: {}", ok.error());
      }
      return e;
    });
    cancel();
  });

  // Supervisor task.
  r.tasks.Go([&r, ctx = runCtx, cancel = cancelRun] {
    handOver(r.sup, "supervisor", [&] {
      base::Error e;
      if (auto ok = r.mgr->Run(ctx); !ok && !base::Is(ok.error(), base::ErrCanceled)) {
        e = base::Errorf("supervisor: {}", ok.error());
      }
      return e;
    });
    cancel();
  });

  // Run until a signal or the end of a main task.
  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, runCtx.Token(), [] { return false; });
  }

  // Shutdown. The supervisor and the advertiser already see the ended context; the waits only
  // bound how long serve waits for them.
  log.Info("skeldrin shutting down", {{"deadline", shutdownDeadline}});
  auto [deadline, cancelDeadline] =
      base::Context::WithTimeout(base::Context::Background(), shutdownDeadline);
  std::vector<base::Error> errs;
  bool allEnded = true;
  {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), httpShutdownTimeout);
    if (auto ok = r.srv->Shutdown(ctx); !ok) {
      errs.push_back(base::Errorf("http shutdown: {}", ok.error()));
    }
    cancel();
  }
  // Serve returns as soon as the shutdown is through; if the shutdown gave up on a request, the
  // wait is still bounded by the deadline.
  if (auto res = r.http.Wait(deadline)) {
    errs.push_back(*res);
  } else {
    allEnded = false;
  }
  if (auto res = r.sup.Wait(deadline)) {
    errs.push_back(*res);
  } else {
    allEnded = false;
    errs.push_back(
        base::Errorf("supervisor did not stop within {}; exiting anyway (leftover "
                     "runners are killed at the next start)",
                     base::FormatDuration(shutdownDeadline)));
  }
  cancelDeadline();
  {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), advertiserStopTimeout);
    if (!r.adv.Wait(ctx)) {
      allEnded = false;
      errs.push_back(base::Error("bonjour advertiser did not stop within 5s"));
    }
    cancel();
  }

  if (!allEnded) {
    // A task that is still running keeps what it uses; the process exits right after and
    // takes it along. Its runners are reaped at the next start.
    [[maybe_unused]] static running* abandoned = nullptr;
    abandoned = run.release();
  }

  base::Error joined = base::Join(std::move(errs));
  if (joined) {
    log.Error("skeldrin exited with error", {{"err", joined}});
    return base::Fail(joined);
  }
  log.Info("skeldrin stopped");
  return {};
}

}  // namespace skeldrin::cmd
