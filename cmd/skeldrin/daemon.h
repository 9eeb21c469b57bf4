#pragma once

// The daemon that serve runs: the configuration, the token, the supervisor, the LAN information,
// the HTTP API and the DNS-SD advertiser, wired together, run until SIGINT, SIGTERM, SIGQUIT or the
// end of a main task, and stopped in a fixed order within fixed time-outs.

#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cmd/skeldrin/lan.h"
#include "cmd/skeldrin/public_checks.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/github/client.h"
#include "internal/redact/redact.h"
#include "internal/secrets/secrets.h"
#include "internal/secrets/startup.h"
#include "internal/server/guards.h"
#include "internal/server/httpserver.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::cmd {

// The file in the data folder whose lock the running daemon holds.
inline constexpr std::string_view serveLockName = "serve.lock";

// Builds the supervisor of a run over its configuration and GitHub client.
using supervisorFactory = std::function<std::shared_ptr<supervisor::Manager>(
    const config::Config& cfg, std::shared_ptr<github::Client> gh, const base::Logger& log)>;

// The real one: runners prepared in the data folder's workspace, started as child processes,
// sized by this machine's capacity.
std::shared_ptr<supervisor::Manager> systemSupervisor(const config::Config& cfg,
                                                      std::shared_ptr<github::Client> gh,
                                                      const base::Logger& log);

// What a daemon is opened with: serve's flags, what the command read from the environment, and
// the parts it builds on, the system's unless replaced.
struct daemonOptions {
  std::string configPath;
  // Append standard output and error to the log files first (redirectToLogFiles).
  bool logFiles = false;
  // The GitHub API's base URL.
  std::string githubURL = std::string(github::PublicBaseURL);
  // The home folder, which logged texts and the status document's texts show as "~".
  std::string home;
  // Where serve's own error goes when the daemon ends the process itself; standard error when
  // unset.
  std::ostream* err = nullptr;

  // The start-up read of the token, and the token source of the GitHub client.
  std::function<base::Status(const base::Context&, const base::Logger&)> loadToken =
      secrets::LoadStartupToken;
  github::TokenSource tokenSource = secrets::DaemonTokenSource;
  // Names where the token is kept, for the public-repository guard's refusals.
  std::function<std::string()> tokenHome = [] { return cmd::tokenHome(secrets::Default()); };
  supervisorFactory newSupervisor = systemSupervisor;
  lanSystem lan{};
  server::HostSources hostSources = systemHostSources();
};

// One task's result, handed over once; the task never waits for the reader.
class handover {
 public:
  void Put(base::Error err = {});
  // The result, or nullopt when ctx ended first.
  std::optional<base::Error> Wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<base::Error> value_;
};

// Open, Run and Shutdown, once each and in that order.
class Daemon {
 public:
  Daemon() = default;
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Everything up to listening: log files and logger, configuration, token, data folder, GitHub
  // client and start-up checks, public-repository guard, supervisor, LAN information and HTTP
  // server. A failure is serve's error; nothing is logged about it.
  base::Status Open(daemonOptions opts);

  // Starts the advertiser, the HTTP server and the supervisor, and returns when a signal or the
  // end of the HTTP server or the supervisor ends the run.
  void Run();

  // Stops the HTTP server and waits for the tasks, the supervisor up to deadline, and returns
  // their errors and the stop's, joined. When a task did not end in time, nothing that it uses
  // may be destroyed: the process ends here instead, after the log line, with what serve would
  // have returned ("skeldrin: <error>" on err and exit status 1); its runners are reaped at the
  // next start.
  base::Status Shutdown(base::Duration deadline);

 private:
  base::Status open(daemonOptions opts);
  [[noreturn]] void abandon(const base::Error& err);
  // err, or its text without the secrets the redactor holds when it holds one.
  base::Error withoutHeldSecrets(const base::Error& err) const;

  // Held while the daemon lives; released last.
  base::UniqueFd dataDirLock_;
  daemonOptions opts_;
  std::shared_ptr<redact::Redactor> redactor_;
  std::optional<base::Logger> log_;
  config::Config cfg_;
  std::shared_ptr<supervisor::Manager> mgr_;
  std::shared_ptr<lanInfo> lan_;
  std::unique_ptr<server::HTTPServer> srv_;
  // The run context: a signal ends it, and so does either main task. The signals stay caught
  // while the daemon lives, so a second one during the shutdown changes nothing.
  std::unique_ptr<base::SignalBinding> signals_;
  base::Context runCtx_ = base::Context::Background();
  base::Context::CancelFunc cancelRun_;
  handover http_;
  handover sup_;
  handover adv_;
  base::TaskGroup tasks_;  // last: joined before the rest goes
};

}  // namespace skeldrin::cmd
