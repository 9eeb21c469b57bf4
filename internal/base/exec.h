#pragma once

// Starting child programs the way the daemon needs them: no shell, standard input empty, every
// descriptor close-on-exec so that only 0-2 reach the child, and signal handling as a fresh
// program gets it (the daemon ignores SIGPIPE and may block signals in any thread).

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace skeldrin::base {

// Owns one file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor; the close's result (0, or -1 with errno set).
  int Reset() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct PipeFds {
  UniqueFd read;
  UniqueFd write;
};

// A pipe with both ends close-on-exec.
Result<PipeFds> MakePipe();

// The program that name runs with this search path (a colon-separated list of folders). Relative
// and empty entries are skipped, so nothing is ever run from the working directory. A name with a
// slash is taken as it is.
Result<std::string> LookPath(std::string_view name, std::string_view searchPath);

// Where a child's standard output or error goes.
struct Stdio {
  enum class Kind { Pipe, Fd, SameAsOutput };
  Kind kind = Kind::Pipe;
  int fd = -1;

  // A new pipe; the parent reads it through Child::out or Child::err.
  static Stdio Pipe() { return {}; }
  // A copy of the caller's descriptor, which stays the caller's to close.
  static Stdio Fd(int fd) { return {Kind::Fd, fd}; }
  // For standard error only: wherever standard output goes.
  static Stdio SameAsOutput() { return {Kind::SameAsOutput, -1}; }
};

struct SpawnOptions {
  std::string path{};               // the program's file; no search (see LookPath)
  std::vector<std::string> argv{};  // argv[0] included; {path} when empty
  // "NAME=value" entries; this process's environment when unset.
  std::optional<std::vector<std::string>> env{};
  std::string dir{};             // the working folder; this process's when empty
  bool newProcessGroup = false;  // lead a process group of its own
  Stdio out = Stdio::Pipe();
  Stdio err = Stdio::Pipe();
};

// A started child that the caller must reap.
struct Child {
  pid_t pid = -1;
  UniqueFd pidFd;  // readable once the child has exited
  UniqueFd out;    // read ends of the pipes asked for
  UniqueFd err;
};

// Starts a child with standard input on /dev/null, only descriptors 0-2 inherited, every signal at
// its default disposition and none blocked. Fails with "fork/exec <path>: <cause>" when the
// program cannot be run.
Result<Child> Spawn(const SpawnOptions& opts);

// How a child ended, from its wait status.
class ExitStatus {
 public:
  ExitStatus() = default;
  explicit ExitStatus(int waitStatus) : status_(waitStatus) {}

  bool Exited() const;
  // The exit code; -1 when the child did not exit.
  int Code() const;
  // The signal that ended the child; 0 when none did.
  int Signal() const;
  // Exited with code 0.
  bool Success() const { return Exited() && Code() == 0; }
  // "exit status 3", "signal: killed".
  std::string Text() const;

 private:
  int status_ = 0;
};

// "signal: killed" for SIGKILL: the C library's name of the signal, lower-cased at the start.
std::string SignalText(int sig);

// Waits for the child pid to end and reaps it.
ExitStatus Reap(pid_t pid);

// Sends sig to the whole process group; a group that is gone or not ours counts as reached.
Status SignalGroup(pid_t pgid, int sig);

struct Output {
  std::string stdOut;  // with standard error too when it goes to the same place
  std::string stdErr;
  ExitStatus status;
};

// How much a captured child may print (standard output and error together) and how long it may
// run. Every capture names both, sized to what the program really prints and how long it really
// takes: a child that prints without end or never ends must not take the caller with it.
class CaptureBound {
 public:
  CaptureBound(size_t maxOutput, Duration deadline) : maxOutput_(maxOutput), deadline_(deadline) {}
  size_t MaxOutput() const { return maxOutput_; }
  Duration Deadline() const { return deadline_; }

 private:
  size_t maxOutput_;
  Duration deadline_;
};

// Runs a child to its end and collects what it wrote into its pipes; streams given as Stdio::Fd
// are left to the caller. A non-zero exit is a result, not a failure. When ctx ends first the
// child (its whole group with newProcessGroup) gets SIGKILL, is reaped, and the run fails with
// ctx.Err(). A child that prints more than the bound allows, or outlives its deadline, is ended
// the same way, and the run fails with a sentence that names the command, the limit and what to
// do.
Result<Output> RunAndCapture(const Context& ctx, const SpawnOptions& opts, CaptureBound bound);

}  // namespace skeldrin::base
