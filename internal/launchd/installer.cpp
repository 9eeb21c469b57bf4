#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/launchd/launchd.h"
#include "internal/launchd/paths.h"

extern char** environ;

namespace skeldrin::launchd {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program that name runs. Relative PATH entries are skipped so nothing runs from the working
// folder.
base::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return Fail(Errorf("exec: {}: not an executable file", base::Quote(name)));
  }
  const char* env = std::getenv("PATH");
  std::string_view search = env ? env : "";
  while (true) {
    size_t colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string p = std::string(dir) + "/" + name;
      if (executable(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return Fail(Errorf("exec: {}: executable file not found in $PATH", base::Quote(name)));
}

// Runs path with args, standard output and error into one pipe; fills in what it printed and
// returns how it failed (to start, or by its exit), if it did.
Error runCombined(const std::string& path, const std::string& name,
                  const std::vector<std::string>& args, std::string& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(base::ErrnoText(errno));
  int readFd = fds[0];
  int writeFd = fds[1];

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, writeFd, 1);
  posix_spawn_file_actions_adddup2(&fa, writeFd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The daemon ignores SIGPIPE; the tool starts with the default dispositions and no mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(writeFd);
  if (rc != 0) {
    ::close(readFd);
    return Errorf("fork/exec {}: {}", path, base::ErrnoText(rc));
  }

  char buf[8192];
  while (true) {
    ssize_t n = ::read(readFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(readFd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  ExitError ee;
  if (WIFEXITED(status)) {
    ee.exited = true;
    ee.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ee.code = WTERMSIG(status);
  }
  std::string text = ee.Text();
  return Error::WithPayload(std::move(ee), std::move(text));
}

}  // namespace

std::string ExitError::Text() const {
  if (exited) return "exit status " + std::to_string(code);
  std::string name = ::strsignal(code);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

RunOutput execRun(const std::string& name, const std::vector<std::string>& args) {
  RunOutput r;
  Error cause;
  if (auto path = lookPath(name); !path) {
    cause = path.error();
  } else {
    cause = runCombined(*path, name, args, r.output);
  }
  if (cause) r.err = Errorf("{} {}: {}: {}", name, joinArgs(args), cause, trimSpace(r.output));
  return r;
}

bool isNotLoaded(const Error& err, std::string_view output) {
  if (const auto* ee = base::As<ExitError>(err); ee && ee->exited && ee->code == 5) return true;
  std::string text = lower((err ? err.Text() : std::string()) + " " + std::string(output));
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
  if (auto st = detail::mkdirAll(UnitDir, 0755); !st) {
    return Fail(Errorf("create {}: {}", UnitDir, st.error()));
  }
  std::string path = UnitPath();
  // A rename replaces whatever was there, the app's link included, never the file it points to.
  if (auto st = base::WriteFileAtomic(path, *text, {.mode = 0644}); !st) {
    return Fail(Errorf("write plist: {}", st.error()));
  }
  if (auto st = bootout(); !st) return Fail(st.error());

  RunOutput r = Run("systemctl", {"--user", "daemon-reload"});
  if (r.err) {
    return Fail(
        Errorf("systemctl --user daemon-reload: {} (output: {})", r.err, trimSpace(r.output)));
  }
  r = Run("systemctl", {"--user", "enable", "--now", std::string(UnitName)});
  if (r.err) {
    return Fail(Errorf("systemctl --user enable --now {}: {} (output: {})", path, r.err,
                       trimSpace(r.output)));
  }
  return path;
}

base::Status Installer::bootout() const {
  // Stop first: disabling fails once the unit file is gone, yet the service may still run.
  for (std::string_view verb : {"stop", "disable"}) {
    RunOutput r = Run("systemctl", {"--user", std::string(verb), std::string(UnitName)});
    if (!r.err || isNotLoaded(r.err, r.output)) continue;
    return Fail(Errorf("systemctl --user {} {}: {} (output: {})", verb, UnitName, r.err,
                       trimSpace(r.output)));
  }
  return {};
}

base::Status Installer::Uninstall() const {
  if (auto st = bootout(); !st) return st;
  std::error_code ec;
  std::filesystem::remove(UnitPath(), ec);
  if (ec && ec.value() != ENOENT) {
    return Fail(Errorf("remove plist: {}", base::PathError("remove", UnitPath(), ec.value())));
  }
  return {};
}

base::Result<Installer> DefaultInstaller() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Fail(Errorf("resolve home dir: {}", Error("$HOME is not defined")));
  }
  Installer in;
  in.UnitDir = (std::filesystem::path(home) / ".config/systemd/user").string();
  in.Run = execRun;
  return in;
}

}  // namespace skeldrin::launchd
