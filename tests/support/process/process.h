#pragma once

// Programs run as child processes by tests, the way a user's shell runs them: the built binary
// with its own arguments, environment and standard input, its output collected as it comes.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace skeldrin::testsupport::process {

struct Options {
  // "NAME=value" entries. PATH is passed on from this process unless set here; the sanitizer
  // settings (ASAN_OPTIONS and the like) always are. Nothing else is inherited.
  std::vector<std::string> env{};
  // Written to the child's standard input, which is then closed (/dev/null when empty). Keep it
  // under a pipe's capacity (64 KiB).
  std::string input{};
  // Start with SIGINT and SIGTERM blocked, as a parent that waits for signals in a thread of its
  // own may hand them down.
  bool blockStops = false;
  // Standard output is a pipe nobody reads any more.
  bool closeStdout = false;
  // Standard error likewise.
  bool closeStderr = false;
};

// A program started in the background. The destructor kills it with SIGKILL if it still runs.
class Child {
 public:
  Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        Options opts = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t PID() const { return pid_; }
  void Signal(int sig) const;

  std::string Out() const;
  std::string Err() const;
  // Wait until standard output / error holds text; false on timeout.
  bool WaitForOut(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool WaitForErr(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // The exit status (128 + signal for a death by signal), or nullopt while it still runs. Once
  // it has ended, Out and Err hold everything it wrote.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Waits until both output streams are closed by every process holding them (a runner the
  // program left behind may still hold them after it ended); false on timeout.
  bool WaitOutputClosed(std::chrono::milliseconds limit) const;

 private:
  void read(int out, int err);
  bool waitFor(bool err, const std::string& text, std::chrono::milliseconds limit) const;

  pid_t pid_ = 0;
  std::optional<int> code_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_, err_;
  int outFd_ = -1, errFd_ = -1;  // the pipes' read ends while open
  bool closed_ = false;
  std::thread reader_;
};

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end.
Outcome Run(const std::filesystem::path& program, const std::vector<std::string>& args,
            Options opts = {});

// The words /bin/sh reads in command, a simple command as a user would paste it, after its
// quotes and expansions; nullopt when the shell refuses it. Nothing of it is run.
std::optional<std::vector<std::string>> ShellWords(const std::string& command);

// Sets an environment variable of this process for one scope (nullptr unsets it) and puts the
// old value back. Only while no other thread of this process reads the environment: where one
// may (after D-Bus was used, say), run the test in a child process instead (childrun.h).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Whether pid is gone or only waits to be collected.
bool Ended(pid_t pid);
// Checks cond every 20 ms until it holds; false when limit passed first.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit);
// Collects every ended child handed to this process (a subreaper inherits orphans).
void CollectOrphans();
// Makes this process the subreaper of its descendants, so runners that outlive a daemon come to
// it instead of to init.
void BecomeSubreaper();
// A loopback port with nothing listening on it.
int UnusedPort();
// A program on PATH or in the system folders that a plain user's PATH may lack.
std::optional<std::filesystem::path> FindProgram(const std::string& name);
// The descriptors of this process connected to 127.0.0.1:port, each with its close-on-exec flag.
std::vector<std::pair<int, bool>> ConnectionsTo(int port);
// Sends bytes to 127.0.0.1:port on a new connection, from a thread of its own, and reads what
// comes back until the server closes the connection (or 10 s pass without a byte): an answer the
// server sends before it has read the whole request is read all the same.
std::string SendWhileReading(int port, const std::string& bytes);

}  // namespace skeldrin::testsupport::process
