/*
 * Finds programs, starts them and collects what they print. Spawn wires a child's standard streams
 * to pipes or given descriptors and hands back its pid, the pipes' read ends and a pidfd.
 * RunAndCapture polls those together with an eventfd that fires on cancel or deadline, and turns
 * the outcome into an Output or an error. The child is reaped only after that loop, so its pid
 * cannot be reused while a kill may still be sent.
 */
#include "internal/base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stop_token>

#include "internal/base/file.h"
#include "internal/base/format.h"

extern char** environ;

namespace skeldrin::base {
namespace {

bool Executable(const std::string& path) {
  // Directories usually carry the execute bit too, hence the regular-file check; stat follows
  // symlinks, so a link to a program passes.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Builds the null-terminated array that exec expects. The pointers borrow from v, which must stay
// alive and unchanged while they are in use.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v)
    out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// A negative pid addresses the whole group whose id is the child's pid, so group may be true only
// if the child was spawned with newProcessGroup.
void KillChild(const Child& c, bool group, int sig) {
  ::kill(group ? -c.pid : c.pid, sig);
}

}  // namespace

Result<PipeFds> MakePipe() {
  int fds[2];
  // Setting close-on-exec at creation keeps a child started meanwhile by another thread from
  // inheriting an end and holding the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error(ErrnoText(errno)));
  return PipeFds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<std::string> LookPath(std::string_view name, std::string_view searchPath) {
  // A name with a slash is taken as a path and never searched for.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (Executable(p)) return p;
    return Fail(Errorf("exec: {}: not an executable file", Quote(name)));
  }
  while (true) {
    size_t colon = searchPath.find(':');
    std::string_view dir = searchPath.substr(0, colon);
    // Empty and relative entries are skipped, so the current directory is never searched: with
    // "/usr/bin:bin:/bin", "ls" is tried as /usr/bin/ls and then /bin/ls.
    if (dir.starts_with('/')) {
      std::string p = std::string(dir) + "/" + std::string(name);
      if (Executable(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    searchPath.remove_prefix(colon + 1);
  }
  return Fail(Errorf("exec: {}: executable file not found in $PATH", Quote(name)));
}

Result<Child> Spawn(const SpawnOptions& opts) {
  if (opts.out.kind == Stdio::Kind::SameAsOutput) {
    return Fail(Error("spawn: SameAsOutput is for standard error only"));
  }
  Child child;
  // The parent's copies of the pipes' write ends; closed once the child holds its own.
  UniqueFd outW, errW;
  int outFd = opts.out.fd;
  if (opts.out.kind == Stdio::Kind::Pipe) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    child.out = std::move(p->read);
    outW = std::move(p->write);
    outFd = outW.Get();
  }
  int errFd = opts.err.fd;
  if (opts.err.kind == Stdio::Kind::SameAsOutput) {
    errFd = outFd;
  } else if (opts.err.kind == Stdio::Kind::Pipe) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    child.err = std::move(p->read);
    errW = std::move(p->write);
    errFd = errW.Get();
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // These copies must be made before closefrom runs, since it closes the descriptors they come
  // from. Descriptors 1 and 2 end up without close-on-exec and so survive the exec.
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  // The actions run before the exec, so a relative opts.path is resolved from opts.dir.
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  // Whatever a library left open without close-on-exec stays here.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the blocked mask are inherited across exec; without this reset the child
  // could start deaf to signals this process ignores or blocks.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.newProcessGroup) {
    // A group of its own, so stopping it also stops anything it started.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argvStrings = opts.argv.empty() ? std::vector{opts.path} : opts.argv;
  std::vector<char*> argv = CStrings(argvStrings);
  std::vector<char*> envp;
  // An unset env inherits this process's environment, while a set but empty one gives the child no
  // variables at all.
  if (opts.env) envp = CStrings(*opts.env);

  int rc = ::posix_spawn(&child.pid, opts.path.c_str(), &fa, &attr, argv.data(),
                         opts.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) return Fail(PathError("fork/exec", opts.path, rc));

  child.pidFd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  if (!child.pidFd) {
    // The kill and the wait below may overwrite errno, so it is saved first.
    int e = errno;
    KillChild(child, opts.newProcessGroup, SIGKILL);
    Reap(child.pid);
    return Fail(Errorf("pidfd_open: {}", ErrnoText(e)));
  }
  return child;
}

bool ExitStatus::Exited() const {
  return WIFEXITED(status_);
}

int ExitStatus::Code() const {
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int ExitStatus::Signal() const {
  return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

// On Linux a raw status of 256 gives "exit status 1", and 9 gives "signal: killed".
std::string ExitStatus::Text() const {
  if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return SignalText(WTERMSIG(status_));
  return "wait status " + std::to_string(status_);
}

std::string SignalText(int sig) {
  std::string name = ::strsignal(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

ExitStatus Reap(pid_t pid) {
  int status = 0;
  // An interrupted wait has reaped nothing, so it is tried again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ExitStatus(status);
}

Status SignalGroup(pid_t pgid, int sig) {
  // ESRCH means the group is already gone. EPERM is not reported either, so success does not prove
  // that a signal was delivered.
  if (::kill(-pgid, sig) == 0 || errno == ESRCH || errno == EPERM) return {};
  const char* what = sig == SIGTERM ? "terminated" : sig == SIGKILL ? "killed" : "signal";
  return Fail(Errorf("send {} to process group {}: {}", what, pgid, Error(ErrnoText(errno))));
}

namespace {

// The command as the user would type it to see for themselves what it does.
std::string CommandLine(const SpawnOptions& opts) {
  const std::vector<std::string>& argv = opts.argv.empty() ? std::vector{opts.path} : opts.argv;
  std::string out;
  for (const std::string& word : argv) {
    if (!out.empty()) out += ' ';
    out += ShellWord(word);
  }
  return out;
}

}  // namespace

Result<Output> RunAndCapture(const Context& parent, const SpawnOptions& opts, CaptureBound bound) {
  if (parent.Done()) return Fail(parent.Err());
  auto [ctx, stop] = Context::WithTimeout(parent, bound.Deadline());
  UniqueFd cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancelFd) return Fail(Error(ErrnoText(errno)));
  auto child = Spawn(opts);
  if (!child) return Fail(child.error());

  const int wake = cancelFd.Get();
  // The callback may run on another thread, or at once if the stop was already requested. It is
  // declared after cancelFd and so destroyed first, which keeps the descriptor open for as long as
  // the callback can write to it.
  std::stop_callback onCancel(ctx.Token(), [wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });

  Output res;
  UniqueFd* pipes[2] = {&child->out, &child->err};
  std::string* sinks[2] = {&res.stdOut, &res.stdErr};
  bool canceled = false;
  bool tooMuch = false;
  bool exited = false;
  char buf[8192];
  while (true) {
    const bool reading = child->out || child->err;
    // After a cancel, whatever still holds the output (a grandchild outside the group) is not
    // waited for.
    if (exited && (!reading || canceled)) break;
    // poll skips negative descriptors. The eventfd is never drained and the pidfd stays readable
    // after exit, so each is masked once seen; otherwise poll would return immediately on every
    // pass.
    pollfd fds[4] = {
        {child->out.Get(), POLLIN, 0},
        {child->err.Get(), POLLIN, 0},
        {canceled ? -1 : wake, POLLIN, 0},
        {exited ? -1 : child->pidFd.Get(), POLLIN, 0},
    };
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      canceled = true;
      KillChild(*child, opts.newProcessGroup, SIGKILL);
    }
    if (fds[3].revents != 0) exited = true;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file or a hard error closes this pipe, and the loop stops polling it.
      if (n <= 0) {
        pipes[i]->Reset();
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
      // Both streams share one limit: with a limit of 100 bytes, 60 on each exceeds it, while
      // exactly 100 in total passes.
      if (!canceled && res.stdOut.size() + res.stdErr.size() > bound.MaxOutput()) {
        // Nothing more is read: what it printed so far is dropped, and it is ended as a cancel
        // ends it.
        tooMuch = canceled = true;
        KillChild(*child, opts.newProcessGroup, SIGKILL);
        pipes[0]->Reset();
        pipes[1]->Reset();
        res.stdOut.clear();
        res.stdErr.clear();
      }
    }
  }
  res.status = Reap(child->pid);
  // Checked first because going over the limit also sets canceled, which would otherwise be
  // reported as a timeout.
  if (tooMuch) {
    return Fail(Error(fmt::format(
        "`{}` printed more than {}, far more than it ever should; run it in a terminal to see "
        "what it prints",
        CommandLine(opts), FormatSize(bound.MaxOutput()))));
  }
  // The parent is still live, so the stop came from this call's own deadline; ErrDeadlineExceeded
  // is attached so that callers can test for it with Is.
  if (canceled && !parent.Done()) {
    return Fail(Error::WithCauses(
        fmt::format("`{}` did not finish within {}; run it in a terminal to see what holds it up",
                    CommandLine(opts), FormatDuration(bound.Deadline())),
        {ErrDeadlineExceeded}));
  }
  if (canceled) return Fail(parent.Err());
  // A nonzero exit or a death by signal is not an error here; callers must look at res.status.
  return res;
}

}  // namespace skeldrin::base
