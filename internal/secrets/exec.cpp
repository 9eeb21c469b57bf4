#include "internal/secrets/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/format.h"

extern char** environ;

namespace skeldrin::secrets {
namespace {

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

// Reads both pipes to their end.
void Drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        open--;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
}

RunResult Run(const std::string& name, const std::vector<std::string>& args,
              std::string_view searchPath) {
  auto path = LookPath(name, searchPath);
  if (!path) return {{}, MakeCmdError({name, {}, path.error()})};

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0)
    return {{}, MakeCmdError({name, {}, base::Error(base::ErrnoText(errno))})};
  Fd outR(outPipe[0]), outW(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0)
    return {{}, MakeCmdError({name, {}, base::Error(base::ErrnoText(errno))})};
  Fd errR(errPipe[0]), errW(errPipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.Get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errW.Get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The daemon ignores SIGPIPE and may block signals; the child starts with the defaults.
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
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  outW.Close();
  errW.Close();
  if (rc != 0) {
    return {{},
            MakeCmdError({name, {}, base::Errorf("fork/exec {}: {}", *path, base::ErrnoText(rc))})};
  }

  RunResult r;
  std::string stderrText;
  Drain(outR.Get(), errR.Get(), r.out, stderrText);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.err = MakeCmdError({name, TrimSpace(stderrText), base::Error(ExitText(status))});
  }
  return r;
}

}  // namespace

std::string CmdError::Text() const {
  if (Stderr.empty()) return fmt::format("{}: {}", Name, Err);
  return fmt::format("{}: {}: {}", Name, Err, Stderr);
}

base::Error MakeCmdError(CmdError e) {
  std::string text = e.Text();
  base::Error cause = e.Err;
  base::Error payload = base::Error::WithPayload(std::move(e), text);
  return base::Error::WithCauses(std::move(text), {payload, cause});
}

base::Result<std::string> LookPath(std::string_view name, std::string_view searchPath) {
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (Executable(p)) return p;
    return base::Fail(base::Errorf("exec: {}: not an executable file", base::Quote(name)));
  }
  while (true) {
    size_t colon = searchPath.find(':');
    std::string_view dir = searchPath.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string p = std::string(dir) + "/" + std::string(name);
      if (Executable(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    searchPath.remove_prefix(colon + 1);
  }
  return base::Fail(
      base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(name)));
}

RunResult ExecRun(const std::string& name, const std::vector<std::string>& args) {
  const char* path = std::getenv("PATH");
  return Run(name, args, path ? path : "");
}

RunFunc ExecRunner(std::string searchPath) {
  return [searchPath = std::move(searchPath)](const std::string& name,
                                              const std::vector<std::string>& args) {
    return Run(name, args, searchPath);
  };
}

}  // namespace skeldrin::secrets
