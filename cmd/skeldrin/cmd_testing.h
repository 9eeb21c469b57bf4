#pragma once

// Test helpers for the command tests: a temporary HOME, a scripted daemon on loopback, a machine
// of our choosing, and the built program run as a child process.

#include <httplib.h>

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

namespace skeldrin::cmd::testing {

// A fresh folder set as HOME for the life of the object; the old HOME comes back afterwards.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skeldrin-cmd-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path ConfigPath() const { return dir_ / ".skeldrin" / "config.json"; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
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

  FakeDaemon() {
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
  ~FakeDaemon() {
    server_.stop();
    thread_.join();
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  void Handle(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // Every request gets this status and body.
  void Answer(int status, std::string body) {
    Handle([status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json; charset=utf-8");
    });
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Seen> seen_;
};

using testsupport::process::UnusedPort;

// What a run of the dispatcher or of the built program left: exit code and both outputs.
using Outcome = testsupport::process::Outcome;

// A machine of our choosing; remembers where it was asked to measure.
class FakeProbe : public capacity::Probe {
 public:
  explicit FakeProbe(capacity::Host h) : host_(std::move(h)) {}
  base::Result<capacity::Disk> Disk(const std::filesystem::path&) override {
    return capacity::Disk{host_.DiskFreeBytes, host_.DiskTotalBytes};
  }
  base::Result<capacity::Host> Host(const std::filesystem::path& dir) override {
    asked.push_back(dir);
    if (fail) return base::Fail(base::Error("detect host resources: no /proc"));
    return host_;
  }
  std::vector<std::filesystem::path> asked;
  bool fail = false;

 private:
  capacity::Host host_;
};

// 16 GiB, 8 performance cores, 100 GB free: 3 sessions, limited by memory.
inline const capacity::Host kHost{"pc", 16 * capacity::GiB, 12,
                                  8,    100 * capacity::GB, 500 * capacity::GB};

// The dispatcher with the process's conventions, on string streams.
inline Outcome RunMain(const Args& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  Outcome o;
  o.code = Main(args, in, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// The built skeldrin program as a child process with HOME set to home; waits for it to end.
// With closeStdout its standard output is a pipe that nobody reads any more.
inline Outcome RunBinary(const Args& args, const std::filesystem::path& home,
                         bool closeStdout = false) {
  return testsupport::process::Run(
      SKELDRIN_BINARY, args,
      {.env = {"HOME=" + home.string(), "SKELDRIN_ISOLATED_STORE=1"}, .closeStdout = closeStdout});
}

}  // namespace skeldrin::cmd::testing
