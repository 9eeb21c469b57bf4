#pragma once

#include <sys/types.h>

// Test helpers for the command tests: a temporary HOME, a scripted daemon on loopback, a machine
// of our choosing, and the built program run as a child process. Compiled once, in
// testutil.cpp.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/skeldrin/commands.h"
#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::cmd::testing {

// A fresh folder set as HOME for the life of the object; the old HOME comes back afterwards.
class TempHome : public testsupport::TempHome {
 public:
  TempHome() : testsupport::TempHome("skeldrin-cmd") {}
  const std::filesystem::path& Dir() const { return path(); }
  std::filesystem::path ConfigPath() const { return path() / ".skeldrin" / "config.json"; }
};

struct Seen {
  std::string method;
  std::string path;
  std::string origin;  // X-Skeldrin-Request
  std::string contentType;
};

// An HTTP server on 127.0.0.1 that answers with whatever the test scripts and records requests.
class FakeDaemon {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeDaemon();
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  void Handle(Handler h);
  // Every request gets this status and body.
  void Answer(int status, std::string body);
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> Requests() const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Seen> seen_;
};

// A peer on 127.0.0.1 that answers as no daemon would, written byte by byte: each request's
// answer is the head and body the test's script gives for its method and path, after which the
// connection is held open (a client that reads on waits), closed, or the body is sent again and
// again for as long as the client takes it. One connection at a time.
class HostilePeer {
 public:
  enum class Then { Hold, Close, Flood };
  struct Answer {
    std::string head;  // status line and header fields, without the blank line
    std::string body{};
    Then then = Then::Hold;
  };
  using Script = std::function<Answer(const std::string& method, const std::string& path)>;

  explicit HostilePeer(Script script);
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // The body bytes the clients took from floods so far.
  size_t Flooded() const { return flooded_.load(); }

 private:
  void serve();

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<size_t> flooded_{0};
  std::vector<int> held_;  // open until the end, as a server that sends on would keep them
  std::jthread thread_;
};

using testsupport::process::UnusedPort;

// What a run of the dispatcher or of the built program left: exit code and both outputs.
using Outcome = testsupport::process::Outcome;

// A machine of our choosing; remembers where it was asked to measure.
class FakeProbe : public capacity::Probe {
 public:
  explicit FakeProbe(capacity::Host h) : host_(std::move(h)) {}
  base::Result<capacity::Disk> Disk(const std::filesystem::path&) override;
  base::Result<capacity::Host> Host(const std::filesystem::path& dir) override;
  std::vector<std::filesystem::path> asked;
  bool fail = false;

 private:
  capacity::Host host_;
};

// 16 GiB, 8 performance cores, 100 GB free: 3 sessions, limited by memory.
inline const capacity::Host kHost{"pc", 16 * capacity::GiB, 12,
                                  8,    100 * capacity::GB, 500 * capacity::GB};

// The dispatcher with the process's conventions, on string streams.
Outcome RunMain(const Args& args, const std::string& input = "");

// The built skeldrin program as a child process with HOME set to home; waits for it to end.
// With closeStdout its standard output is a pipe that nobody reads any more.
Outcome RunBinary(const Args& args, const std::filesystem::path& home, bool closeStdout = false);

// Waits until the process pid waits for a file lock that another holds (true), or ends first
// (false).
bool WaitsForALock(pid_t pid);

// Writes text to p (making its folders) with the given mode.
void writeFile(const std::filesystem::path& p, const std::string& text, mode_t mode = 0600);

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);

// Runs the calling test's body again in a child run inside base::testutil::World, the built
// program carried in at `at` (World's own /tmp hides a build below /tmp): false here, where it
// only waits for that run and takes its outcome; true there, once World is entered.
bool EnterWorld(const char* at);

}  // namespace skeldrin::cmd::testing
