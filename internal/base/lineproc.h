#pragma once

// A child whose output is read as lines, watched by one thread: it polls the child's pidfd and its
// output pipe together, turns the output into lines, kills what the child leaves in its process
// group once it exits, reads the output to its end and only then collects the child. The leader
// stays uncollected until then, so the group id cannot pass to another group while it may still
// be signalled from here.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/format.h"

namespace skeldrin::base {

// Why the lines stopped before the output ended.
struct LineFault {
  enum class Kind {
    TooLong,    // a line longer than LineOptions::maxLine
    ReadError,  // reading the output failed; cause says why
    Abandoned,  // the output stayed open too long after the exit (held outside the group)
  };
  Kind kind = Kind::TooLong;
  // Lines had already stopped on an earlier fault; the output was only being read and dropped.
  bool draining = false;
  std::string cause;
  // With LineOptions::cutLongLines: the line was cut at maxLine, its head taken, and the lines go
  // on after its line feed.
  bool cut = false;
};

// How a watched child ended.
struct LineProcessEnd {
  ExitStatus status;  // its wait status; meaningful while waitErr is empty
  Error killErr;      // killing what it left in its group failed
  Error waitErr;      // it could not be collected, or the watch itself failed
};

struct LineOptions {
  size_t maxLine = 64 * 1024;  // the longest line taken, its line feed not counted
  // A longer line is cut: its first maxLine bytes are taken, then the fault's line, and the lines
  // go on. Otherwise the lines stop there.
  bool cutLongLines = false;
  size_t readBuffer = 8 * 1024;  // bytes per read; a longer line is gathered apart
  // The output is a regular file the child appends to, not a pipe: its end is only where the
  // child has got to, so it is read again as it grows, and once more to its end after the exit.
  bool follow = false;
  // How long the output may stay open after the exit (held by a process outside the group)
  // before it is given up.
  Duration outputWait = std::chrono::seconds(5);
  // Takes each line without its line feed and one carriage return before it. False: no more
  // lines are wanted; the output is still read, so the child never blocks on a full pipe.
  std::function<bool(std::string line)> onLine{};
  // The line, if any, that tells of a fault; it goes to onLine like the others. After a fault
  // without draining the rest of the output is read and dropped; after one while draining, or
  // Abandoned, it is no longer read.
  std::function<std::optional<std::string>(const LineFault&)> faultLine{};
  // After the last line: the output ended or was given up. May come before the exit.
  std::function<void()> onOutputEnd{};
  // After onOutputEnd, once the child is collected; the last call.
  std::function<void(const LineProcessEnd&)> onExit{};
};

class LineProcess {
 public:
  // Made before the child starts, so that nothing can fail once it runs.
  static Result<std::unique_ptr<LineProcess>> New();

  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;
  // Waits for the thread, which lasts until the child has exited: the owner ends the child and
  // lets a blocked onLine return first.
  ~LineProcess();

  // Starts watching a child that leads a process group of its own and writes into child.out
  // (both streams there). Once only; the callbacks run on the watch's thread, which runs them
  // under RunTask: when it fails, the group is killed, the child collected and the failure
  // reported as LineProcessEnd::waitErr.
  void Start(Child child, LineOptions opts);

  pid_t Pid() const { return pid_; }

  // Sends sig to the child's group while the leader is not collected; a group that is gone or not
  // ours counts as reached, and so does one whose leader has been collected.
  Status Signal(int sig);
  // SIGTERM to the group now (on the first call only) and SIGKILL once grace has passed without
  // the exit. Later calls can only bring the SIGKILL closer.
  void Terminate(Duration grace);

  // True once onExit has returned.
  bool Ended() const;
  // Waits until onExit has returned; false when d passed first.
  bool WaitFor(Duration d) const;
  const LineProcessEnd& Wait() const;

 private:
  using Clock = std::chrono::steady_clock;

  explicit LineProcess(UniqueFd wake) : wake_(std::move(wake)) {}

  Status watch();
  void fail(const Error& err);
  void deliver(std::string line);
  void endOutput();
  void finish();

  UniqueFd wake_;  // Terminate's nudge to the thread
  pid_t pid_ = -1;
  UniqueFd pidFd_;
  UniqueFd out_;
  LineOptions opts_;

  // The thread's own.
  bool delivering_ = true;
  bool outputEnded_ = false;
  bool exitReported_ = false;
  LineProcessEnd end_;  // read by others once done_ is set

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool collected_ = true;  // nothing to signal until Start
  std::optional<Clock::time_point> killAt_;
  bool done_ = false;

  std::jthread thread_;
};

}  // namespace skeldrin::base
