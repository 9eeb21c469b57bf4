/*
 * Gives command tests the other side to talk to and ways to run a command. Both servers bind to a
 * loopback port picked by the kernel, answer on their own thread, and join it in the destructor.
 * FakeDaemon shares its handler and request list with the test under one mutex, while HostilePeer
 * bypasses the HTTP library and writes raw bytes from its script. Commands run in-process on
 * string streams or as a child process, and both ways return an Outcome.
 */
#include "cmd/skeldrin/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "internal/base/file.h"
#include "internal/base/testutil.h"
#include "tests/support/process/childrun.h"

namespace skeldrin::cmd::testing {

bool WaitsForALock(pid_t pid) {
  // A waiter's line in /proc/locks: "2: -> FLOCK  ADVISORY  WRITE <pid> ...".
  const auto waiting = [pid] {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string id, arrow, kind, advisory, mode, who;
      // A lock holder's line has no arrow, so its second field is the lock type and the comparison
      // with "->" rejects it.
      if (fields >> id >> arrow >> kind >> advisory >> mode >> who && arrow == "->" &&
          who == std::to_string(pid)) {
        return true;
      }
    }
    return false;
  };
  bool waits = false;
  testsupport::process::Eventually(
      [&] {
        waits = waiting();
        // Ending counts as an answer too: a process that exits without blocking stops the polling,
        // and waits stays false.
        return waits || testsupport::process::Ended(pid);
      },
      std::chrono::seconds(60));
  return waits;
}

HostilePeer::HostilePeer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("bind failed");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this] { serve(); });
}

HostilePeer::~HostilePeer() {
  ::shutdown(listener_, SHUT_RDWR);
  // The shutdown above makes a blocked accept4 fail, which ends serve. Joining before the closes
  // means that held_ no longer changes and that the listener's number cannot be reused while the
  // thread still needs it.
  thread_.join();
  ::close(listener_);
  for (int fd : held_)
    ::close(fd);
}

void HostilePeer::serve() {
  int fd;
  while ((fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
    std::string head;
    char c;
    // Reading one byte at a time stops exactly after the blank line. If the client closes early,
    // the script still runs with whatever method and path were read, possibly empty.
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1)
      head += c;
    std::istringstream line(head);
    std::string method, path;
    line >> method >> path;
    const Answer a = script_(method, path);
    const std::string out = a.head + "\r\n\r\n" + a.body;
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (a.then == Then::Flood && !a.body.empty()) {
      // Until the client goes away (or 4 GiB, so that one that never does fails its test).
      for (size_t sent = 0; sent < (size_t{4} << 30);) {
        const ssize_t n = ::send(fd, a.body.data(), a.body.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
        flooded_ += static_cast<size_t>(n);
      }
    }
    if (a.then == Then::Hold) {
      held_.push_back(fd);
    } else {
      ::close(fd);
    }
  }
}

FakeDaemon::FakeDaemon() {
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.get_header_value("X-Skeldrin-Request"),
                       req.get_header_value("Content-Type")});
      // Copying the handler lets it run without the lock, so it may block or call Handle and
      // Requests itself without a deadlock.
      h = handler_;
    }
    if (h) {
      h(req, res);
    } else {
      res.status = 404;
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  // Clients keep their connections: an answer written in two parts must not wait for the
  // client's delayed acknowledgement of the first.
  server_.set_tcp_nodelay(true);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("bind failed");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  while (!server_.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeDaemon::~FakeDaemon() {
  server_.stop();
  thread_.join();
}

void FakeDaemon::Handle(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void FakeDaemon::Answer(int status, std::string body) {
  Handle([status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json; charset=utf-8");
  });
}

std::vector<Seen> FakeDaemon::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

base::Result<capacity::Disk> FakeProbe::Disk(const std::filesystem::path&) {
  return capacity::Disk{host_.DiskFreeBytes, host_.DiskTotalBytes};
}

base::Result<capacity::Host> FakeProbe::Host(const std::filesystem::path& dir) {
  // Recorded before the failure check, so a probe told to fail still shows where it was asked.
  asked.push_back(dir);
  if (fail) return base::Fail(base::Error("detect host resources: no /proc"));
  return host_;
}

Outcome RunMain(const Args& args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  Outcome o;
  o.code = Main(args, in, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

Outcome RunBinary(const Args& args, const std::filesystem::path& home, bool closeStdout) {
  return testsupport::process::Run(
      SKELDRIN_BINARY, args,
      {.env = {"HOME=" + home.string(), "SKELDRIN_ISOLATED_STORE=1"}, .closeStdout = closeStdout});
}

void writeFile(const std::filesystem::path& p, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written before chmod
  // applies a mode that may forbid writing. The chmod also makes the mode independent of the
  // umask.
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

std::string readFile(const std::filesystem::path& p) {
  auto data = base::ReadFile(p, base::FileBytes(64 << 20));
  return data ? *data : std::string();
}

bool EnterWorld(const char* at) {
  if (!testsupport::process::ChildRun()) {
    testsupport::process::ExpectChildRunPasses(
        "world", {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "TMPDIR=/tmp"});
    return false;
  }
  base::testutil::EnterPrivateWorld(nullptr, {{SKELDRIN_BINARY, at}});
  // A failure recorded while entering also gives false, so the test body does not go on outside
  // the world it expects.
  return !::testing::Test::HasFailure();
}

}  // namespace skeldrin::cmd::testing
