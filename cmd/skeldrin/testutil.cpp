#include "cmd/skeldrin/testutil.h"

#include <sys/stat.h>

#include <fstream>

#include "internal/base/file.h"

namespace skeldrin::cmd::testing {

bool WaitsForALock(pid_t pid) {
  // A waiter's line in /proc/locks: "2: -> FLOCK  ADVISORY  WRITE <pid> ...".
  const auto waiting = [pid] {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string id, arrow, kind, advisory, mode, who;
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
        return waits || testsupport::process::Ended(pid);
      },
      std::chrono::seconds(60));
  return waits;
}

FakeDaemon::FakeDaemon() {
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.get_header_value("X-Skeldrin-Request"),
                       req.get_header_value("Content-Type")});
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
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

std::string readFile(const std::filesystem::path& p) {
  auto data = base::ReadFile(p);
  return data ? *data : std::string();
}

}  // namespace skeldrin::cmd::testing
