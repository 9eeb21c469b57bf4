#include "cmd/skeldrin/daemon.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <tuple>
#include <vector>

#include "cmd/skeldrin/commands.h"
#include "cmd/skeldrin/lan.h"
#include "cmd/skeldrin/serve.h"
#include "internal/base/dir.h"
#include "internal/base/file.h"
#include "internal/base/hostport.h"
#include "internal/bonjour/bonjour.h"
#include "internal/capacity/capacity.h"
#include "internal/publicguard/publicguard.h"
#include "internal/redact/redact.h"
#include "internal/runner/launcher.h"
#include "internal/runner/workspace.h"
#include "internal/server/server.h"

namespace skeldrin::cmd {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration startupAccessTimeout = 30s;
constexpr base::Duration readHeaderTimeout = 10s;
constexpr base::Duration httpShutdownTimeout = 10s;
constexpr base::Duration advertiserStopTimeout = 5s;

// What the daemon, and in the default folder its commands, keep in the data folder.
bool dataDirEntry(std::string_view name) {
  if (std::ranges::find(runner::kDataDirEntries, name) != std::end(runner::kDataDirEntries))
    return true;
  if (name == "logs" || name == "state.json" || name == serveLockName) return true;
  // The configuration with its lock and any copy kept of it; a file being replaced is
  // ".<name>.tmp-<random>".
  return name.starts_with("config.json") || name.starts_with(".state.json.tmp-") ||
         name.starts_with(".config.json.tmp-");
}

// One daemon per data folder: a second one would take the first one's runners for orphans and
// kill them. The lock is held on a file in the folder for the daemon's life (close-on-exec, so
// no runner keeps it), and the file names its holder for the refusal of the next one.
base::Result<base::UniqueFd> holdDataDir(const std::string& dataDir, const std::string& configPath,
                                         const std::string& listen) {
  // The lock is on the folder itself, which no cleaning of its files takes away; the file beside
  // only says who holds it.
  const std::filesystem::path path = std::filesystem::path(dataDir) / serveLockName;
  base::UniqueFd dir(::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return base::Fail(base::Errorf("lock data dir: {}", base::PathError("open", dataDir, errno)));
  int rc;
  while ((rc = ::flock(dir.Get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (rc != 0) {
    if (errno != EWOULDBLOCK) {
      return base::Fail(
          base::Errorf("lock data dir: {}", base::PathError("flock", dataDir, errno)));
    }
    std::string holderText;
    if (fd) {
      if (auto holder = base::ReadBounded(fd.Get(), path, 4096)) holderText = *holder;
    }
    std::string who(fleet::TrimSpace(holderText));
    if (who.empty()) who = "a daemon that has not said who it is yet";
    return base::Fail(base::Errorf(
        "another skeldrin serve is using the data folder {} ({}); one daemon per data folder: "
        "stop that one first, or give this configuration a dataDir of its own",
        dataDir, who));
  }
  if (!fd)
    return base::Fail(base::Errorf("lock data dir: {}", base::PathError("open", path, errno)));
  std::error_code ec;
  std::filesystem::path config = std::filesystem::absolute(configPath, ec);
  if (ec) config = configPath;
  const std::string who =
      fmt::format("pid {}, config {}, listening on {}\n", ::getpid(), config.string(), listen);
  if (::ftruncate(fd.Get(), 0) != 0 ||
      ::pwrite(fd.Get(), who.data(), who.size(), 0) != static_cast<ssize_t>(who.size())) {
    return base::Fail(base::Errorf("lock data dir: {}", base::PathError("write", path, errno)));
  }
  return dir;
}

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

}  // namespace

void handover::Put(base::Error err) {
  {
    std::lock_guard lock(mu_);
    value_ = std::move(err);
  }
  cv_.notify_all();
}

std::optional<base::Error> handover::Wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, ctx.Token(), [&] { return value_.has_value(); });
  return value_;
}

std::shared_ptr<supervisor::Manager> systemSupervisor(const config::Config& cfg,
                                                      std::shared_ptr<github::Client> gh,
                                                      const base::Logger& log) {
  std::shared_ptr<runner::Workspace> ws = runner::NewWorkspace(cfg.DataDir, gh);
  auto launcher = std::make_shared<runner::ExecLauncher>();
  std::shared_ptr<supervisor::Manager> m =
      supervisor::New(cfg, gh, ws, launcher, std::make_shared<capacity::System>(), log);
  // A new distribution's install ends in the background: what it says is a fleet event.
  ws->onWarning = [weak = std::weak_ptr<supervisor::Manager>(m)](const std::string& message) {
    if (auto manager = weak.lock()) manager->RecordEvent("", fleet::EventKind::Warning, message);
  };
  return m;
}

Daemon::~Daemon() = default;

base::Status Daemon::Open(daemonOptions opts) {
  base::Status opened = open(std::move(opts));
  if (!opened) return base::Fail(withoutHeldSecrets(opened.error()));
  return opened;
}

base::Error Daemon::withoutHeldSecrets(const base::Error& err) const {
  // serve prints its error, into the log file under --log-files; GitHub may have echoed the token.
  if (!redactor_ || !err) return err;
  std::string text = err.Text();
  std::string cleaned = redactor_->HeldSecrets(text);
  return cleaned == text ? err : base::Error(std::move(cleaned));
}

base::Status Daemon::open(daemonOptions opts) {
  opts_ = std::move(opts);

  // The logger, on standard error; with log files, on the error log, which it rotates. Its
  // redactor is the status document's too, and holds every secret this daemon learns.
  redactor_ = std::make_shared<redact::Redactor>(opts_.home);
  const base::Logger::Options logOpts{.level = base::Level::Info,
                                      .replaceAttr = redact::Hook(redactor_)};
  if (opts_.logFiles) {
    auto dir = config::DefaultLogDir();
    if (!dir) return base::Fail(dir.error());
    if (auto ok = redirectToLogFiles(*dir, STDOUT_FILENO, STDERR_FILENO); !ok) return ok;
    log_.emplace(base::RotatingFileSink(std::filesystem::path(*dir) / errLogName, STDERR_FILENO,
                                        logFileMaxBytes),
                 logOpts);
  } else {
    log_.emplace(STDERR_FILENO, logOpts);
  }
  const base::Logger& log = *log_;
  // Background threads report their failures there too.
  base::SetBackgroundLogger(log);

  // Configuration.
  auto loaded = config::Load(opts_.configPath);
  if (!loaded) return base::Fail(loaded.error());
  cfg_ = std::move(*loaded);
  const config::Config& cfg = cfg_;
  redactor_->Hold(cfg.AdminToken);

  // The token, waiting out a locked store.
  if (auto ok = opts_.loadToken(base::Context::Background(), log); !ok) return ok;

  // Data directory: one nobody but the user and root can change, made 0700 when missing and used
  // as it is when it was there; the runners' credentials live in folders the daemon makes inside
  // it. A link of the user's own (the data moved to another disk) leads to it. A folder open to
  // others that holds anything else is the user's for other things, and left as it is.
  if (auto ok = base::MkdirOwn(cfg.DataDir, dataDirEntry,
                               "name a folder that holds only the daemon's data, or one that does "
                               "not exist yet");
      !ok) {
    return base::Fail(base::Errorf("create data dir: {}", ok.error()));  // it names the folder
  }
  auto held = holdDataDir(cfg.DataDir, opts_.configPath, cfg.Listen);
  if (!held) return base::Fail(held.error());
  dataDirLock_ = std::move(*held);

  // GitHub client.
  // Every token the client is handed is held: GitHub, a proxy or an enterprise server may echo it.
  std::shared_ptr<github::Client> gh = github::NewWithTokenSource(
      opts_.githubURL, [source = opts_.tokenSource, redactor = redactor_] {
        base::Result<std::string> token = source();
        if (token) redactor->Hold(*token);
        return token;
      });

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
      newPublicGuard(std::make_shared<publicguard::ClientAPI>(gh), cfg, opts_.tokenHome);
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

  // Supervisor, over the runner workspace and launcher.
  mgr_ = opts_.newSupervisor(cfg, gh, log);
  mgr_->SetPublicGuard(supervisor::AdaptGuard(guard));
  supervisor::Manager* mgr = mgr_.get();

  // LAN information; its events are fleet-wide supervisor events.
  auto lan = newLANInfo(
      cfg,
      [mgr](fleet::EventKind kind, const std::string& message) {
        mgr->RecordEvent("", kind, message);
      },
      log, opts_.lan);
  if (!lan) return base::Fail(lan.error());
  lan_ = std::move(*lan);

  // HTTP handler and server.
  // The address it listens on names this daemon, in whatever spelling a client writes it; a
  // wildcard names no host.
  std::vector<std::string> hosts = cfg.AllowedHosts;
  if (auto hp = base::SplitHostPort(cfg.Listen);
      hp && !hp->host.empty() && !isUnspecified(hp->host)) {
    hosts.push_back(hp->host);
  }
  server::Handler handler =
      server::New(server::Settings{.adminToken = cfg.AdminToken, .allowedHosts = hosts},
                  std::make_shared<lanStatus>(mgr_, lan_), log,
                  {server::WithDynamicHosts([lan = lan_] { return lan->allowedHosts(); }),
                   server::WithHostSources(opts_.hostSources), server::WithRedactor(redactor_)});
  server::HTTPServer::Options httpOpts;
  httpOpts.readHeaderTimeout = readHeaderTimeout;
  httpOpts.log = log;
  srv_ = std::make_unique<server::HTTPServer>(std::move(handler), std::move(httpOpts));

  // Ctrl+\ stops as Ctrl+C does, cleaning up rather than dumping core over running runners.
  signals_ = std::make_unique<base::SignalBinding>(base::Context::Background(),
                                                   std::vector<int>{SIGINT, SIGTERM, SIGQUIT});
  std::tie(runCtx_, cancelRun_) = base::Context::WithCancel(signals_->Ctx());
  tasks_.CancelOnFailure(cancelRun_);

  // Listen.
  if (auto ok = srv_->Listen(cfg.Listen); !ok) {
    cancelRun_();
    return base::Fail(ok.error());  // "listen tcp <address>: ..."
  }

  log.Info("skeldrin starting", {{"version", fleet::Version},
                                 {"listen", cfg.Listen},
                                 {"dashboard", lanURL(cfg.Listen)},
                                 {"config", opts_.configPath},
                                 {"pools", static_cast<int64_t>(cfg.Pools.size())}});
  return {};
}

void Daemon::Run() {
  const base::Logger& log = *log_;
  supervisor::Manager* mgr = mgr_.get();

  // DNS-SD.
  if (lan_->adv) {
    bonjour::ReapResult reaped = bonjour::ReapOrphans(lan_->dnssd);
    if (reaped.Err) {
      mgr->RecordEvent("", fleet::EventKind::Error, "bonjour: " + reaped.Err.Text());
    } else if (!reaped.PIDs.empty()) {
      mgr->RecordEvent("", fleet::EventKind::Network,
                       fmt::format("stopped {} stale Bonjour registration(s) left by a previous "
                                   "daemon: pids [{}]",
                                   reaped.PIDs.size(), fmt::join(reaped.PIDs, " ")));
    }
    tasks_.Go([this, mgr, ctx = runCtx_] {
      handOver(adv_, "bonjour advertiser", [&] {
        if (auto ok = lan_->adv->Run(ctx); !ok) {
          mgr->RecordEvent("", fleet::EventKind::Error,
                           "bonjour advertiser stopped: " + ok.error().Text());
        }
        return base::Error{};
      });
    });
  } else {
    adv_.Put();
    log.Info("Bonjour advertising off",
             {{"bonjour", cfg_.BonjourEnabled() && !lan_->loopback}, {"listen", cfg_.Listen}});
  }

  // HTTP task.
  tasks_.Go([this, cancel = cancelRun_] {
    handOver(http_, "http server", [&] {
      base::Error e;
      if (auto ok = srv_->Serve(); !ok && !base::Is(ok.error(), server::ErrServerClosed)) {
        e = base::Errorf("http server: {}", ok.error());
      }
      return e;
    });
    cancel();
  });

  // Supervisor task.
  tasks_.Go([this, ctx = runCtx_, cancel = cancelRun_] {
    handOver(sup_, "supervisor", [&] {
      base::Error e;
      if (auto ok = mgr_->Run(ctx); !ok && !base::Is(ok.error(), base::ErrCanceled)) {
        e = base::Errorf("supervisor: {}", ok.error());
      }
      return e;
    });
    cancel();
  });

  // Run until a signal or the end of a main task.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, runCtx_.Token(), [] { return false; });
}

base::Status Daemon::Shutdown(base::Duration deadline) {
  const base::Logger& log = *log_;
  // The supervisor and the advertiser already see the ended context; the waits only bound how
  // long serve waits for them.
  log.Info("skeldrin shutting down", {{"deadline", deadline}});
  auto [deadlineCtx, cancelDeadline] =
      base::Context::WithTimeout(base::Context::Background(), deadline);
  std::vector<base::Error> errs;
  bool allEnded = true;
  {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), httpShutdownTimeout);
    if (auto ok = srv_->Shutdown(ctx); !ok) {
      errs.push_back(base::Errorf("http shutdown: {}", ok.error()));
    }
    cancel();
  }
  // Serve returns as soon as the shutdown is through; if the shutdown gave up on a request, the
  // wait is still bounded by the deadline.
  if (auto res = http_.Wait(deadlineCtx)) {
    errs.push_back(*res);
  } else {
    allEnded = false;
  }
  if (auto res = sup_.Wait(deadlineCtx)) {
    errs.push_back(*res);
  } else {
    allEnded = false;
    errs.push_back(
        base::Errorf("supervisor did not stop within {}; exiting anyway (leftover "
                     "runners are killed at the next start)",
                     base::FormatDuration(deadline)));
  }
  cancelDeadline();
  {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), advertiserStopTimeout);
    if (!adv_.Wait(ctx)) {
      allEnded = false;
      errs.push_back(base::Error("bonjour advertiser did not stop within 5s"));
    }
    cancel();
  }

  base::Error joined = withoutHeldSecrets(base::Join(std::move(errs)));
  if (joined) {
    log.Error("skeldrin exited with error", {{"err", joined}});
  } else {
    log.Info("skeldrin stopped");
  }
  if (!allEnded) abandon(joined);
  if (joined) return base::Fail(joined);
  return {};
}

void Daemon::abandon(const base::Error& err) {
  // A task that is still running uses this daemon, so neither it nor the program's static
  // objects may be destroyed: the process ends here, with what serve would have returned. The
  // logger has written every line already.
  std::ostream& out = opts_.err != nullptr ? *opts_.err : std::cerr;
  const int code = exitStatus(err ? base::Status(base::Fail(err)) : base::Status(), out);
  out.flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace skeldrin::cmd
