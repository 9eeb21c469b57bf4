// install-service and uninstall-service: the standalone daemon's background service.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "cmd/skeldrin/commands.h"
#include "cmd/skeldrin/lan.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/hostport.h"
#include "internal/config/config.h"
#include "internal/httpclient/httpclient.h"
#include "internal/launchd/launchd.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::cmd {

namespace {

launchd::ServiceOptions serviceOptions() {
  launchd::ServiceOptions opts;
  opts.Home = envValue("HOME");
  opts.ConfigHome = envValue("XDG_CONFIG_HOME");
  opts.SearchPath = envValue("PATH");
  return opts;
}

// A daemon on this machine answers its health check at once; a second covers a loaded one.
constexpr auto kAnswerWait = std::chrono::seconds(2);

bool daemonAnswers(const std::string& url) {
  httpclient::Client http;
  httpclient::Request req;
  req.url = url + "/healthz";
  auto resp =
      exchange(http, req, {.want = 200, .whole = 64, .message = 0, .deadline = kAnswerWait});
  return resp && resp->status == 200 && !resp->bodyErr && resp->body == "ok";
}

// How long the service commands wait for a drained daemon's idle runners to stop, and how
// often they look; a slot still stopping after it counts as running a job.
constexpr auto kHoldWait = std::chrono::seconds(30);
constexpr auto kHoldLook = std::chrono::milliseconds(200);

// How often a hold of the fleet is renewed; the daemon gives it back on its own when 10 s pass
// without a renewal, or at once when this process is gone.
constexpr auto kHoldRenew = std::chrono::seconds(2);
// The signals that end a command at a terminal or from a tool; each gives a hold back first.
constexpr int kHoldSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// This process's hold of the fleet of the daemon at url: renewed while the command runs, and
// given back once the command is through, or at once when a signal ends it.
class fleetHold {
 public:
  explicit fleetHold(std::string url) : url_(std::move(url)) {}
  ~fleetHold() {
    (void)release();
    stopWatching();
  }
  fleetHold(const fleetHold&) = delete;
  fleetHold& operator=(const fleetHold&) = delete;

  base::Status take() {
    signals_.emplace(base::Context::Background(),
                     std::vector<int>(std::begin(kHoldSignals), std::end(kHoldSignals)));
    httpclient::Client http;
    auto mode = postMode(http, url_, path("/api/hold"));
    if (!mode) return base::Fail(mode.error());
    held_ = true;
    watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
    return {};
  }

  // Gives the hold back; a daemon that no longer answers has taken it with it.
  base::Status release() {
    std::lock_guard lock(mu_);
    if (!held_) return {};
    held_ = false;
    httpclient::Client http;
    auto mode = postMode(http, url_, path("/api/hold/release"));
    if (mode || !daemonAnswers(url_)) return {};
    return base::Fail(mode.error());
  }

 private:
  std::string path(std::string_view what) const {
    return fmt::format("{}?holder={}", what, ::getpid());
  }

  void watch(std::stop_token stop) {
    httpclient::Client http;
    const base::Context& ctx = signals_->Ctx();
    auto next = std::chrono::steady_clock::now() + kHoldRenew;
    while (!stop.stop_requested()) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      std::stop_callback onSignal(ctx.Token(), [&] { cv.notify_all(); });
      cv.wait_until(lk, stop, next, [&] { return ctx.Done(); });
      if (stop.stop_requested()) return;
      if (ctx.Done()) {
        // Ended by a signal: the fleet goes back first, then the signal has its way.
        const int sig = signals_->Received();
        (void)release();
        signals_.reset();
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
      }
      {
        std::lock_guard lock(mu_);
        if (!held_) return;
        (void)postMode(http, url_, path("/api/hold"), kHoldRenew);
      }
      next = std::chrono::steady_clock::now() + kHoldRenew;
    }
  }

  void stopWatching() {
    if (watcher_.joinable()) {
      watcher_.request_stop();
      watcher_.join();
    }
    signals_.reset();
  }

  const std::string url_;
  std::mutex mu_;  // guards held_ and the requests that change the hold
  bool held_ = false;
  std::optional<base::SignalBinding> signals_;
  std::jthread watcher_;  // last: joined first
};

// The jobs the daemon that a unit's ExecStart= runs is running, held: an active fleet is drained
// first, so that no job starts between this count and a stop, and given back by the caller.
// Its --config (the default configuration without one) says where it answers.
launchd::RunningJobs unitJobs(const std::vector<std::string>& execStart) {
  std::string configPath;
  for (size_t i = 1; i < execStart.size(); ++i) {
    const std::string& w = execStart[i];
    if ((w == "--config" || w == "-config") && i + 1 < execStart.size()) {
      configPath = execStart[i + 1];
    } else if (w.starts_with("--config=") || w.starts_with("-config=")) {
      configPath = w.substr(w.find('=') + 1);
    }
  }
  if (configPath.empty()) {
    auto path = config::DefaultPath();
    if (!path) return {};
    configPath = *path;
  }
  // A running service whose daemon cannot be asked may run jobs: it counts as busy, so nothing
  // stops it unless forced.
  const auto unasked = [](std::string url, std::string why) {
    launchd::RunningJobs out;
    out.url = std::move(url);
    out.jobs.push_back("any it runs: " + why);
    return out;
  };
  const std::string fallback = "http://127.0.0.1:8825";
  auto data = config::ReadFile(configPath);
  if (!data) {
    return unasked(fallback,
                   fmt::format("its config {} can't be read: {}", configPath, data.error()));
  }
  auto cfg = config::Decode(*data, configPath);
  if (!cfg) return unasked(fallback, fmt::format("its config {} does not load", configPath));
  auto url = config::LocalURL(cfg->Listen, cfg->LANDashboard);
  if (!url) {
    return unasked(fallback, fmt::format("its config {} names no address to ask", configPath));
  }
  const std::string silent = fmt::format("its daemon does not answer at {}", *url);
  httpclient::Client http;
  auto st = fetchStatus(http, *url, kStatusBodyLimit);
  if (!st) return unasked(*url, silent);
  launchd::RunningJobs out;
  out.url = *url;
  {
    // Held, not drained: the hold is never kept as the user's drain, and goes back with this
    // command however it ends.
    auto hold = std::make_shared<fleetHold>(*url);
    if (auto held = hold->take(); !held) {
      return unasked(*url, fmt::format("it could not be held: {}", held.error()));
    }
    out.giveBack = [hold] { return hold->release(); };
  }
  // Drained, its idle runners stop; a runner GitHub just gave a job stays, busy.
  const auto end = std::chrono::steady_clock::now() + kHoldWait;
  while (true) {
    st = fetchStatus(http, *url, kStatusBodyLimit);
    if (!st) {
      out.jobs.push_back("any it runs: " + silent);
      return out;
    }
    const bool settled = std::ranges::all_of(st->Slots, [](const fleet::Slot& s) {
      return s.State == fleet::SlotState::Stopped || s.State == fleet::SlotState::Busy;
    });
    if (settled || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(kHoldLook);
  }
  for (const fleet::Slot& slot : st->Slots) {
    if (slot.State == fleet::SlotState::Busy) {
      out.jobs.push_back(fmt::format("{} (job {})", slot.Name, base::Quote(slot.CurrentJob)));
    } else if (slot.State != fleet::SlotState::Stopped) {
      out.jobs.push_back(fmt::format("{} (any it takes: its runner is still stopping)", slot.Name));
    }
  }
  return out;
}

}  // namespace

std::string restartNote(std::string_view served, std::string_view what,
                        std::string_view configPath) {
  const auto url = config::LocalURL(served, std::nullopt);
  if (!url || !daemonAnswers(*url)) return "";
  const launchd::ServiceOptions opts = serviceOptions();
  const auto unit =
      std::filesystem::path(launchd::UserUnitDir(opts.Home, opts.ConfigHome)) / launchd::UnitName;
  std::error_code ec;
  const std::string how =
      std::filesystem::exists(unit, ec)
          ? fmt::format("systemctl --user restart {}", launchd::UnitName)
          : fmt::format(
                "stop the `skeldrin serve` that runs it (Ctrl+C in its terminal) and "
                "start it again: {}",
                base::ShellCommand({"skeldrin", "serve", {"--config", configPath}}));
  // Stopping the daemon ends the jobs its runners are running; drained, it has none. The drain
  // outlives the restart, so the runners come back with resume.
  return fmt::format(
      "A daemon is running at {}; it keeps the old {} until it is restarted. A restart ends "
      "running jobs, so first let them finish: {}. Then restart it: {}; then run {}\n",
      *url, what, base::ShellCommand({"skeldrin", "drain", "--wait", {"--url", *url}}), how,
      base::ShellCommand({"skeldrin", "resume", {"--url", *url}}));
}

base::Status runInstallService(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("install-service", err);
  auto config = configFlag(fs);
  if (!config) return base::Fail(config.error());
  if (auto ok = parseFlags(fs, args); !ok) return ok;
  launchd::ServiceOptions opts = serviceOptions();
  opts.ConfigPath = **config;
  opts.DashboardURL = [](std::string_view listen) { return dashboardURLs(listen); };
  opts.Jobs = unitJobs;
  return launchd::InstallService(opts, out);
}

base::Status runUninstallService(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("uninstall-service", err);
  fs.About(
      "stops and removes the systemd user service that install-service installed (a standalone "
      "skeldrin only: Skeldrin.app manages its own); while the service runs jobs it refuses "
      "unless --force");
  bool* force = fs.Switch("force", "stop the service even while it runs jobs, ending them");
  if (auto ok = parseFlags(fs, args); !ok) return ok;
  launchd::ServiceOptions opts = serviceOptions();
  opts.Jobs = unitJobs;
  opts.Force = *force;
  return launchd::UninstallService(opts, out);
}

}  // namespace skeldrin::cmd
