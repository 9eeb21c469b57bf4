#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/dir.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/launchd/launchd.h"

namespace skeldrin::launchd {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {

using namespace std::chrono_literals;

// systemctl prints a line or a short status; stopping waits for the unit's stop timeout (a
// minute) and its kill.
const base::CaptureBound kSystemctlBound(64 << 10, 2min);

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Runs path with args, standard output and error into one pipe; fills in what it printed and
// returns how it failed (to start, or by its exit), if it did.
Error runCombined(const std::string& path, const std::string& name,
                  const std::vector<std::string>& args, std::string& out) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = base::RunAndCapture(
      base::Context::Background(),
      {.path = path, .argv = std::move(argv), .err = base::Stdio::SameAsOutput()}, kSystemctlBound);
  if (!ran) return ran.error();
  out = std::move(ran->stdOut);
  if (ran->status.Success()) return {};
  ExitError ee;
  ee.exited = ran->status.Exited();
  ee.code = ee.exited ? ran->status.Code() : ran->status.Signal();
  return Error::WithPayload(std::move(ee), ran->status.Text());
}

}  // namespace

RunOutput execRun(std::string_view searchPath, const std::string& name,
                  const std::vector<std::string>& args) {
  RunOutput r;
  Error cause;
  if (auto path = base::LookPath(name, searchPath); !path) {
    cause = path.error();
  } else {
    cause = runCombined(*path, name, args, r.output);
  }
  if (cause)
    r.err = Errorf("{} {}: {}: {}", name, joinArgs(args), cause, base::TrimASCIISpace(r.output));
  return r;
}

bool isNotLoaded(const Error& err, std::string_view output) {
  if (const auto* ee = base::As<ExitError>(err); ee && ee->exited && ee->code == 5) return true;
  std::string text =
      base::ASCIILower((err ? err.Text() : std::string()) + " " + std::string(output));
  for (std::string_view needle : {"not loaded", "does not exist", "could not be found"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string Installer::UnitPath() const {
  return (std::filesystem::path(UnitDir) / UnitName).string();
}

namespace {

// systemd's own words for a failure: the first line it printed, else the failure itself.
std::string reasonOf(const RunOutput& r) {
  std::string_view out = base::TrimASCIISpace(r.output);
  if (out.empty()) return r.err.Text();
  return std::string(out.substr(0, out.find('\n')));
}

}  // namespace

std::optional<std::string> Installer::userManagerSilence() const {
  RunOutput r = Run("systemctl", {"--user", "show", "--property=LoadState", std::string(UnitName)});
  if (!r.err) return std::nullopt;
  return reasonOf(r);
}

base::Status Installer::checkUserManager(std::string_view config) const {
  const auto silence = userManagerSilence();
  if (!silence) return {};
  return Fail(Error(fmt::format(
      "systemd's user manager doesn't answer here ({}): run install-service in a desktop "
      "session, where systemd starts it for you; on a server, run loginctl enable-linger once and "
      "log in again; or run {} yourself, without a service",
      *silence, base::ShellCommand({"skeldrin", "serve", {"--config", config}}))));
}

base::Result<std::string> Installer::Install(std::string_view binary, std::string_view config,
                                             bool restart,
                                             const std::function<void()>& stopped) const {
  auto text = RenderUnit(binary, config);
  if (!text) return Fail(text.error());
  if (auto st = checkUserManager(config); !st) return Fail(st.error());
  // Only the user's own service manager reads the unit: nothing of it is other users'.
  if (auto st = base::MkdirAll(UnitDir, 0700); !st) {
    return Fail(Errorf("create unit folder: {}", st.error()));  // it names the folder
  }
  std::string path = UnitPath();
  // A rename replaces whatever was there, the app's link included, never the file it points to.
  if (auto st = base::WriteFileAtomic(path, *text, {.mode = 0600}); !st) {
    return Fail(Errorf("write unit file: {}", st.error()));
  }
  if (restart) {
    if (auto st = bootout(); !st) return Fail(st.error());
    if (stopped) stopped();
  }

  // execRun's failure names the command and carries what systemctl printed.
  RunOutput r = Run("systemctl", {"--user", "daemon-reload"});
  if (r.err) return Fail(r.err);
  std::vector<std::string> enable{"--user", "enable"};
  if (restart) enable.push_back("--now");
  enable.emplace_back(UnitName);
  r = Run("systemctl", enable);
  if (r.err) return Fail(r.err);
  return path;
}

bool Installer::active() const {
  RunOutput r = Run("systemctl", {"--user", "is-active", std::string(UnitName)});
  return !r.err && base::TrimASCIISpace(r.output) == "active";
}

base::Status Installer::bootout() const {
  // Stop first: disabling fails once the unit file is gone, yet the service may still run.
  for (std::string_view verb : {"stop", "disable"}) {
    RunOutput r = Run("systemctl", {"--user", std::string(verb), std::string(UnitName)});
    if (!r.err || isNotLoaded(r.err, r.output)) continue;
    return Fail(r.err);
  }
  return {};
}

std::string Installer::WantsPath() const {
  return (std::filesystem::path(UnitDir) / "default.target.wants" / UnitName).string();
}

base::Result<bool> Installer::Uninstall() const {
  const auto present = [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() !=
           std::filesystem::file_type::not_found;
  };
  const bool installed = present(UnitPath()) || present(WantsPath());
  std::optional<std::string> silence;
  if (auto st = bootout(); !st) {
    // A unit systemd cannot stop for another reason stays, so that stopping it can be tried
    // again; without a user manager there is nothing to try, and the file goes all the same.
    silence = userManagerSilence();
    if (!silence) return Fail(st.error());
  }
  if (!installed) return false;
  // disable removes the link where systemd answers; where it does not, the link would start the
  // service at the next login without its unit.
  for (const std::string& path : {UnitPath(), WantsPath()}) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec.value() != ENOENT) {
      return Fail(Errorf("remove unit file: {}", base::PathError("remove", path, ec.value())));
    }
  }
  if (silence) {
    return Fail(Error(fmt::format(
        "systemd's user manager doesn't answer here ({}): removed the unit file {}, but a daemon "
        "it started may still run until you log out; to stop it now, run uninstall-service again "
        "in a desktop session, where systemd starts the user manager for you, or on a server "
        "after loginctl enable-linger and logging in again",
        *silence, UnitPath())));
  }
  return true;
}

std::string UserUnitDir(std::string_view home, std::string_view configHome) {
  const std::filesystem::path base = configHome.starts_with('/')
                                         ? std::filesystem::path(configHome)
                                         : std::filesystem::path(home) / ".config";
  return (base / "systemd/user").lexically_normal().string();
}

base::Result<Installer> DefaultInstaller(std::string_view home, std::string_view configHome,
                                         std::string searchPath) {
  if (home.empty()) return Fail(Errorf("resolve home dir: {}", Error("$HOME is not defined")));
  Installer in;
  in.UnitDir = UserUnitDir(home, configHome);
  in.Run = [searchPath = std::move(searchPath)](const std::string& name,
                                                const std::vector<std::string>& args) {
    return execRun(searchPath, name, args);
  };
  return in;
}

}  // namespace skeldrin::launchd
