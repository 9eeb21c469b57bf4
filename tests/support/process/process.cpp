/*
 * Runs programs for tests and offers small helpers for the environment, ports and sockets. A Child
 * spawns its program with pipes, and a reader thread moves what arrives into out_ and err_ under
 * mu_, waking the waits on cv_ as text comes in and when the output ends. The exit status takes
 * another path: Wait polls waitpid and keeps the result in code_. Run puts these together by
 * waiting for the program, then for the end of its output, and copying the text last.
 */
#include "tests/support/process/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/proc.h"

namespace skeldrin::testsupport::process {
namespace {

using namespace std::chrono_literals;

// The child does not inherit this process's environment: it gets env, the sanitizer options set
// here, and PATH unless env brings its own.
std::vector<std::string> childEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out = env;
  bool hasPath = false;
  for (const auto& e : env)
    hasPath = hasPath || e.starts_with("PATH=");
  std::vector<const char*> keep = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
  if (!hasPath) keep.push_back("PATH");
  for (const char* k : keep) {
    if (const char* v = std::getenv(k)) out.push_back(std::string(k) + "=" + v);
  }
  return out;
}

// The pointers reach into store, which must outlive them and stay unchanged. The null at the end
// is what posix_spawn takes as the end of the list.
std::vector<char*> pointers(std::vector<std::string>& store) {
  std::vector<char*> out;
  for (auto& s : store)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& args,
             Options opts) {
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) ::close(fd);
  };
  // Close-on-exec keeps the pipe ends out of other programs started meanwhile; a stray copy of a
  // write end would hold back the end of the output. The copies made by dup2 for the child do not
  // carry the flag.
  if ((!opts.input.empty() && ::pipe2(inPipe, O_CLOEXEC) != 0) ||
      ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    closeAll();
    throw std::runtime_error("pipe2 failed");
  }
  if (inPipe[1] >= 0) {
    // Written before the program starts: one that exits without reading cannot leave this
    // process to die of SIGPIPE on a late write. The pipe must hold all of it.
    ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    ssize_t n = ::write(inPipe[1], opts.input.data(), opts.input.size());
    ::close(inPipe[1]);
    // Marked as closed so that closeAll does not close the number a second time.
    inPipe[1] = -1;
    // Nothing reads yet, so a blocking write to a full pipe would hang. Without blocking it gives
    // a short count or an error: with a 64 KiB pipe, 70000 bytes write 65536 and end in the throw.
    if (n < 0 || static_cast<size_t>(n) != opts.input.size()) {
      closeAll();
      throw std::runtime_error("input does not fit in a pipe");
    }
  }
  if (opts.closeStdout) {
    ::close(outPipe[0]);
    // With no read end left, the child's writes to stdout meet a broken pipe. The -1 tells the
    // reader thread to leave this stream out.
    outPipe[0] = -1;
  }
  if (opts.closeStderr) {
    ::close(errPipe[0]);
    errPipe[0] = -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (inPipe[0] >= 0) {
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    // Without input the child reads end of file at once and does not share the test's stdin.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // A fresh program's signal state, whatever this test process has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask, all;
  sigemptyset(&mask);
  // A blocked mask survives exec, so these signals stay pending until the program itself unblocks
  // or collects them.
  if (opts.blockStops) {
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
  }
  // Ignored signals would stay ignored across exec, so every signal is put back to its default.
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStore{program.string()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore = childEnv(opts.env);
  auto argv = pointers(argStore);
  auto envp = pointers(envStore);
  int rc = ::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // These ends belong to the child now. A write end kept open here would stop the reader from ever
  // seeing end of file.
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // No destructor runs for a constructor that throws, so the read ends are closed here, before any
  // reader thread exists.
  if (rc != 0) {
    if (outPipe[0] >= 0) ::close(outPipe[0]);
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    throw std::runtime_error("posix_spawn " + program.string() + " failed");
  }
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  reader_ = std::thread([this, out = outPipe[0], err = errPipe[0]] { read(out, err); });
}

Child::~Child() {
  // Once code_ is set the process has been reaped and its pid may belong to another, so only an
  // unreaped one is killed.
  if (!code_) {
    ::kill(pid_, SIGKILL);
    (void)Wait(30s);
  }
  // The thread writes to this object's members, so it has to finish before they are destroyed.
  if (reader_.joinable()) reader_.join();
}

void Child::Signal(int sig) const {
  ::kill(pid_, sig);
}

std::string Child::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Child::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// Searches all the text so far, so output that came before the call counts, as does text split
// over two reads.
bool Child::waitFor(bool err, const std::string& text, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit,
                      [&] { return (err ? err_ : out_).find(text) != std::string::npos; });
}

bool Child::WaitForOut(const std::string& text, std::chrono::milliseconds limit) const {
  return waitFor(false, text, limit);
}

bool Child::WaitForErr(const std::string& text, std::chrono::milliseconds limit) const {
  return waitFor(true, text, limit);
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  // A process can be reaped only once, so later calls answer from code_.
  if (code_) return code_;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A signal's number is added to 128, as shells do: exit(3) gives 3, SIGKILL gives 137.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Checked after waitpid, so a limit of 0 still reaps a program that has already ended.
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  // What the program wrote before it ended may still sit in the pipes: a test that reads the
  // output after Wait sees all of it. A process it left behind may keep the pipes open, so their
  // end is not awaited, only what is already in them.
  const auto queued = [](int fd) {
    int n = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
  };
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, 60s, [&] { return closed_ || (queued(outFd_) == 0 && queued(errFd_) == 0); });
  return code_;
}

bool Child::WaitOutputClosed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return closed_; });
}

void Child::read(int out, int err) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = (out >= 0 ? 1 : 0) + (err >= 0 ? 1 : 0);
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed write end may report POLLHUP without POLLIN; the read below then returns 0 and
      // the pipe is closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      // Read and kept under the lock, so that what a pipe holds is either still in it or in the
      // text when Wait looks.
      std::unique_lock lock(mu_);
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        lock.unlock();
        cv_.notify_all();
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? outFd_ : errFd_) = -1;
        // poll skips negative descriptors. The member was set to -1 under the same lock as the
        // close, so Wait does not query a number that is no longer this pipe's.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

Outcome Run(const std::filesystem::path& program, const std::vector<std::string>& args,
            Options opts) {
  Child c(program, args, std::move(opts));
  Outcome o;
  // A program still running after the hour gives -1, which no exit status can be, and is killed
  // when c goes out of scope.
  o.code = c.Wait(std::chrono::hours(1)).value_or(-1);
  (void)c.WaitOutputClosed(10s);
  o.out = c.Out();
  o.err = c.Err();
  return o;
}

std::optional<std::vector<std::string>> ShellWords(const std::string& command) {
  // The words become the shell's arguments, each printed with a NUL after it.
  auto o = Run("/bin/sh", {"-c", "set -- " + command + "\nprintf '%s\\0' \"$@\""});
  // A command the shell cannot parse ends here with a nonzero status.
  if (o.code != 0) return std::nullopt;
  std::vector<std::string> words;
  for (size_t at = 0; at < o.out.size();) {
    const size_t end = o.out.find('\0', at);
    words.push_back(o.out.substr(at, end - at));
    // The NUL is stepped over, so words may hold blanks and newlines: a "b c" gives the two words
    // a and b c.
    at = end == std::string::npos ? o.out.size() : end + 1;
  }
  return words;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // old_ stays empty for an unset variable, so the destructor can tell unset from set to nothing.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

bool Ended(pid_t pid) {
  auto st = base::proc::Process(pid).ReadStat();
  // A zombie has ended and merely waits to be reaped; a process whose stat cannot be read counts
  // as ended too.
  return !st || st->state == 'Z';
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // The condition is tested once more after the last sleep, even if the limit passed meanwhile.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Reaps any ended child without blocking. That includes a Child's process, whose own Wait could
// then no longer get its status, so reap those first.
void CollectOrphans() {
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

// Orphaned descendants are then handed to this process, where CollectOrphans can reap them.
void BecomeSubreaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The socket is
// closed before returning, so nothing reserves the port for the caller.
int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("probe port failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<std::pair<int, bool>> ConnectionsTo(int port) {
  std::vector<std::pair<int, bool>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Fails for descriptors that are not connected sockets, among them the one the directory
    // listing itself uses.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != port) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) out.emplace_back(fd, (flags & FD_CLOEXEC) != 0);
  }
  return out;
}

std::optional<std::filesystem::path> FindProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  // System directories follow PATH, so tools in sbin are found when a user's PATH lacks it.
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / name;
    // Empty entries are skipped, such as the one before the first colon when PATH is unset.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::string SendWhileReading(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{10, 0};
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  // Sending on its own thread keeps both sides from blocking, each with a full buffer, when the
  // server answers before it has read everything.
  std::thread sender([&] {
    for (size_t off = 0; off < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
  std::string out;
  char buf[4096];
  ssize_t n;
  // Ends when the server closes, on an error, or after ten seconds without data; what arrived
  // until then is returned.
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    out.append(buf, static_cast<size_t>(n));
  ::shutdown(fd, SHUT_RDWR);  // ends a send the server no longer reads
  // Joined before the close, so the sender cannot write to a reused descriptor number.
  sender.join();
  ::close(fd);
  return out;
}

}  // namespace skeldrin::testsupport::process
