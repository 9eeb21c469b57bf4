#include <fmt/format.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/host.h"
#include "internal/config/config.h"
#include "internal/launchd/launchd.h"

namespace skeldrin::launchd {

using base::Error;
using base::Errorf;
using base::Fail;
namespace fs = std::filesystem;

const std::string_view appManagedNote =
    "Skeldrin.app manages the background service (Settings › Fleet). install-service and "
    "uninstall-service only apply to a standalone skeldrin binary.";

namespace {

bool insideAppBundle(std::string_view binary) {
  return binary.find(".app/Contents/") != std::string_view::npos;
}

}  // namespace

bool IsTransientPlace(std::string_view path) {
  for (std::string_view place : {"/tmp/", "/media/", "/run/media/", "/mnt/"}) {
    if (path.starts_with(place)) return true;
  }
  return false;
}

base::Status checkServiceLocation(std::string_view binary) {
  if (!IsTransientPlace(binary)) return {};
  return Fail(Error(fmt::format(
      "{} ({}): move skeldrin to a permanent folder such as /usr/local/bin or ~/.local/bin, run "
      "it from there, then install the service again",
      "skeldrin is running from a temporary folder or a removable disk", binary)));
}

base::Result<std::string> ServiceBinary() {
  auto self = base::host::Executable();
  if (!self) return Fail(Errorf("locate skeldrin binary: {}", self.error()));
  const fs::path exe = *self;
  if (exe.empty()) {
    return Fail(Errorf("locate skeldrin binary: {}", Error("cannot find executable path")));
  }
  // A deleted or replaced executable reads as "<path> (deleted)", which does not resolve.
  std::error_code ec;
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) {
    return Fail(Errorf("resolve skeldrin binary: {}", base::PathError("lstat", exe, ec.value())));
  }
  return resolved.string();
}

namespace {

base::Result<Installer> makeInstaller(const ServiceOptions& opts) {
  if (opts.MakeInstaller) return opts.MakeInstaller();
  return DefaultInstaller(opts.Home, opts.ConfigHome, opts.SearchPath);
}

// The jobs the installed service's daemon runs now; none when it is not installed or not
// running.
RunningJobs serviceJobs(const ServiceOptions& opts, const Installer& installer) {
  if (!opts.Jobs) return {};
  // The unit install-service writes is a few hundred bytes.
  auto text = base::ReadFile(installer.UnitPath(), base::FileBytes(64 << 10));
  if (!text) return {};
  auto words = ExecStart(*text);
  if (!words || !installer.active()) return {};
  return opts.Jobs(*words);
}

// Gives the held fleet back once; a failure is said with the way to do it by hand.
class heldFleet {
 public:
  explicit heldFleet(const RunningJobs& running) : running_(running) {}
  void giveBack() {
    if (!running_.giveBack || given_) return;
    given_ = true;
    if (auto st = running_.giveBack(); !st) {
      note_ = fmt::format(
          "The service's fleet was held while its jobs were counted and could not be given back "
          "({}); its daemon gives it back by itself within seconds of this command's end\n",
          st.error());
    }
  }
  const std::string& note() const { return note_; }

 private:
  const RunningJobs& running_;
  bool given_ = false;
  std::string note_;
};

std::string jobList(const RunningJobs& running) {
  std::string out;
  for (const std::string& j : running.jobs) {
    if (!out.empty()) out += ", ";
    out += j;
  }
  return out;
}

}  // namespace

base::Status InstallService(const ServiceOptions& opts, std::ostream& out) {
  auto binary = opts.Binary();
  if (!binary) return Fail(binary.error());
  if (insideAppBundle(*binary)) {
    out << appManagedNote << "\n";
    return {};
  }

  std::error_code ec;
  fs::path configPath = fs::absolute(opts.ConfigPath, ec);
  if (ec) {
    return Fail(Errorf("resolve config path: {}", base::PathError("getwd", ".", ec.value())));
  }
  std::string config = configPath.lexically_normal().string();
  if (auto st = checkServiceLocation(*binary); !st) return st;

  auto cfg = config::Load(config);
  if (!cfg) return Fail(cfg.error());

  // Where serve --log-files writes, which the daemon makes itself.
  auto logDir = config::DefaultLogDir();
  if (!logDir) return Fail(logDir.error());

  auto installer = makeInstaller(opts);
  if (!installer) return Fail(installer.error());
  // Restarting the service would end the jobs it runs: the new unit waits for its next start.
  // Held, the daemon starts no job until the fleet is given back: once stopped, or at once.
  const RunningJobs running = serviceJobs(opts, *installer);
  heldFleet held(running);
  auto unitPath =
      installer->Install(*binary, config, running.jobs.empty(), [&] { held.giveBack(); });
  held.giveBack();
  out << held.note();
  if (!unitPath) return Fail(unitPath.error());

  std::string dashboard = opts.DashboardURL ? opts.DashboardURL(cfg->Listen) : cfg->Listen;
  out << fmt::format("Installed systemd user service {}\n  unit: {}\n  binary: {}\n  logs: {}\n",
                     UnitName, *unitPath, *binary, *logDir);
  out << fmt::format("skeldrin now starts at login and restarts if it exits. Dashboard: {}\n",
                     dashboard);
  if (!running.jobs.empty()) {
    out << fmt::format(
        "The service is running jobs ({}), so it was not restarted: it keeps its old unit until "
        "it is. A restart ends running jobs, so first let them finish: {}. Then restart it: {}; "
        "then run {}\n",
        jobList(running),
        base::ShellCommand({"skeldrin", "drain", "--wait", {"--url", running.url}}),
        base::ShellCommand({"systemctl", "--user", "restart", UnitName}),
        base::ShellCommand({"skeldrin", "resume", {"--url", running.url}}));
  }
  return {};
}

base::Status UninstallService(const ServiceOptions& opts, std::ostream& out) {
  // Not knowing where the executable lives does not stop the removal.
  if (auto binary = opts.Binary(); binary && insideAppBundle(*binary)) {
    out << appManagedNote << "\n";
    return {};
  }
  auto installer = makeInstaller(opts);
  if (!installer) return Fail(installer.error());
  // Held, the daemon starts no job between the count and the stop; the fleet is given back
  // after it, for the next start.
  RunningJobs running;
  if (!opts.Force) running = serviceJobs(opts, *installer);
  heldFleet held(running);
  if (!running.jobs.empty()) {
    held.giveBack();
    out << held.note();
    return Fail(Error(fmt::format(
        "the service is running jobs ({}); uninstalling stops it and ends them. Let them finish "
        "first: {}, then run uninstall-service again; or end them now with uninstall-service "
        "--force",
        jobList(running),
        base::ShellCommand({"skeldrin", "drain", "--wait", {"--url", running.url}}))));
  }
  auto removed = installer->Uninstall();
  held.giveBack();
  out << held.note();
  if (!removed) return Fail(removed.error());
  if (!*removed) {
    out << fmt::format("No systemd user service {} is installed (there is no {})\n", UnitName,
                       installer->UnitPath());
    return {};
  }
  out << fmt::format("Removed systemd user service {} ({})\n", UnitName, installer->UnitPath());
  return {};
}

}  // namespace skeldrin::launchd
