#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/dir.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/launchd/launchd.h"

namespace skeldrin::launchd {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {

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
      {.path = path, .argv = std::move(argv), .err = base::Stdio::SameAsOutput()});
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

base::Result<std::string> Installer::Install(std::string_view binary, std::string_view config,
                                             std::string_view logDir) const {
  auto text = RenderUnit(binary, config, logDir);
  if (!text) return Fail(text.error());
  // Only the user's own service manager reads the unit: nothing of it is other users'.
  if (auto st = base::MkdirAll(UnitDir, 0700); !st) {
    return Fail(Errorf("create {}: {}", UnitDir, st.error()));
  }
  std::string path = UnitPath();
  // A rename replaces whatever was there, the app's link included, never the file it points to.
  if (auto st = base::WriteFileAtomic(path, *text, {.mode = 0600}); !st) {
    return Fail(Errorf("write unit file: {}", st.error()));
  }
  if (auto st = bootout(); !st) return Fail(st.error());

  RunOutput r = Run("systemctl", {"--user", "daemon-reload"});
  if (r.err) {
    return Fail(Errorf("systemctl --user daemon-reload: {} (output: {})", r.err,
                       base::TrimASCIISpace(r.output)));
  }
  r = Run("systemctl", {"--user", "enable", "--now", std::string(UnitName)});
  if (r.err) {
    return Fail(Errorf("systemctl --user enable --now {}: {} (output: {})", path, r.err,
                       base::TrimASCIISpace(r.output)));
  }
  return path;
}

base::Status Installer::bootout() const {
  // Stop first: disabling fails once the unit file is gone, yet the service may still run.
  for (std::string_view verb : {"stop", "disable"}) {
    RunOutput r = Run("systemctl", {"--user", std::string(verb), std::string(UnitName)});
    if (!r.err || isNotLoaded(r.err, r.output)) continue;
    return Fail(Errorf("systemctl --user {} {}: {} (output: {})", verb, UnitName, r.err,
                       base::TrimASCIISpace(r.output)));
  }
  return {};
}

base::Status Installer::Uninstall() const {
  if (auto st = bootout(); !st) return st;
  std::error_code ec;
  std::filesystem::remove(UnitPath(), ec);
  if (ec && ec.value() != ENOENT) {
    return Fail(Errorf("remove unit file: {}", base::PathError("remove", UnitPath(), ec.value())));
  }
  return {};
}

base::Result<Installer> DefaultInstaller(std::string_view home, std::string searchPath) {
  if (home.empty()) return Fail(Errorf("resolve home dir: {}", Error("$HOME is not defined")));
  Installer in;
  in.UnitDir = (std::filesystem::path(home) / ".config/systemd/user").string();
  in.Run = [searchPath = std::move(searchPath)](const std::string& name,
                                                const std::vector<std::string>& args) {
    return execRun(searchPath, name, args);
  };
  return in;
}

}  // namespace skeldrin::launchd
