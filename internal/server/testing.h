// Helpers for this package's tests: a served handler on loopback, an HTTP client, raw requests,
// a status source and a log that can be read back.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/hostport.h"
#include "internal/base/log.h"
#include "internal/fleet/interfaces.h"
#include "internal/server/http.h"

namespace skeldrin::server::testutil {

// The common result of Do and ParseRaw. A status of 0 means that no status was filled in.
struct Response {
  int status = 0;
  // Field names compare without regard to case, and a repeated field keeps all its values.
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;

  // Absent and empty fields both give "", and HasHeader tells them apart. For a repeated field one
  // of its values is returned, so a test that needs them all has to read headers.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.contains(name); }
  // Throws when the body isn't valid JSON, which ends the test with an exception.
  nlohmann::json JSON() const { return nlohmann::json::parse(body); }
};

// A handler served on a loopback port for the length of a test.
class Served {
 public:
  // Port 0 asks the system for a free port, so the real one is read back from Addr after Listen.
  // The thread starts last, when the host and port that clients use are already set.
  explicit Served(Handler h, std::string addr = "127.0.0.1:0", HTTPServer::Options opts = {})
      : srv_(std::move(h), std::move(opts)) {
    auto st = srv_.Listen(addr);
    EXPECT_TRUE(st.has_value()) << st.error();
    auto hp = base::SplitHostPort(srv_.Addr());
    host_ = hp->host;
    port_ = std::stoi(hp->port);
    thread_ = std::jthread([this] { serveResult_ = srv_.Serve(); });
  }
  ~Served() {
    (void)srv_.Shutdown(base::Context::Background());
    thread_.join();
  }

  HTTPServer& Server() { return srv_; }
  int Port() const { return port_; }
  const std::string& Host() const { return host_; }
  // The Host header a client of this server sends by default.
  std::string HostHeader() const { return base::JoinHostPort(host_, std::to_string(port_)); }
  // Holds a default Status until Serve has returned on the serving thread, so read it after that
  // point.
  const base::Status& ServeResult() const { return serveResult_; }

  // A request through cpp-httplib's client, target sent as given.
  Response Do(const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    httplib::Client cli(host_, port_);
    // Without this the client would encode the target again; escapes such as %2f have to reach the
    // server as the test wrote them.
    cli.set_url_encode(false);
    cli.set_keep_alive(false);
    cli.set_read_timeout(10, 0);
    httplib::Request req;
    req.method = method;
    req.path = target;
    // The request's header container allows repeats, so a name listed twice is sent twice.
    for (const auto& [k, v] : headers)
      req.headers.emplace(k, v);
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    bool ok = cli.send(req, res, err);
    // A transport failure marks the test as failed but doesn't stop it; the caller still gets a
    // Response.
    EXPECT_TRUE(ok) << method << " " << target << ": " << httplib::to_string(err);
    Response out;
    out.status = res.status;
    for (const auto& [k, v] : res.headers)
      out.headers.emplace(k, v);
    out.body = res.body;
    return out;
  }

  // A new connection to the server (receive time-out 10 s), or -1.
  int Dial() const {
    // An IPv4 address holds no colon, so one in the host means IPv6.
    bool v6 = host_.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Large enough and suitably aligned for either address family, and zeroed so that unset fields
    // don't carry garbage.
    sockaddr_storage ss{};
    socklen_t len;
    if (!v6) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port_));
      ::inet_pton(AF_INET, host_.c_str(), &a->sin_addr);
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port_));
      ::inet_pton(AF_INET6, host_.c_str(), &a->sin6_addr);
      len = sizeof(sockaddr_in6);
    }
    // Ten seconds and no microseconds. A silent server then makes recv return -1 instead of
    // hanging the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd);
      return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
  }

  // Sends bytes as they are and reads the first response (until the server closes the
  // connection when the response has no length).
  std::string Raw(const std::string& bytes) const {
    int fd = Dial();
    if (fd < 0) {
      ADD_FAILURE() << "connect failed";
      return "";
    }
    size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could end the test process. One call may take fewer bytes than offered, hence the offset.
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    std::string out;
    char buf[4096];
    // Stopping at the announced length lets the call return while the server keeps the connection
    // open. A close, an error or the time-out also ends the loop, and whatever has arrived is
    // returned.
    while (!Complete(out)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

 private:
  // Whether raw holds a whole response with a Content-Length.
  static bool Complete(const std::string& raw) {
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = raw.substr(0, end);
    for (char& c : head)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a field, so X-Content-Length doesn't
    // count. The pattern is 17 characters long, which is the offset used to reach the number.
    size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return false;
    size_t len = std::stoul(head.substr(at + 17));
    // With the blank line found at 40 and a length of 5, the reply is whole at 40 + 4 + 5 = 49
    // bytes.
    return raw.size() >= end + 4 + len;
  }

  HTTPServer srv_;
  std::string host_;
  int port_ = 0;
  base::Status serveResult_;
  std::jthread thread_;
};

// The first response of a raw reply: its status, headers and body.
inline Response ParseRaw(const std::string& raw) {
  Response out;
  size_t end = raw.find("\r\n\r\n");
  // Without the end of the headers the result stays at its defaults: status 0, no headers and no
  // body.
  if (end == std::string::npos) return out;
  std::string head = raw.substr(0, end);
  out.body = raw.substr(end + 4);
  size_t eol = head.find("\r\n");
  std::string status = head.substr(0, eol);
  // In "HTTP/1.1 200 OK" the version and its space take 9 characters, so the code is at 9 to 11
  // and the line needs at least 12.
  if (status.size() >= 12) out.status = std::stoi(status.substr(9, 3));
  // eol is the line break before the next field. The blank line was cut off with the body, so the
  // last field has no break after it and is taken to the end of head.
  while (eol != std::string::npos) {
    size_t next = head.find("\r\n", eol + 2);
    std::string line =
        head.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      out.headers.emplace(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    eol = next;
  }
  // Cuts off bytes of any later response on the same connection. Without a Content-Length the body
  // is left as received.
  if (std::string len = out.Header("Content-Length"); !len.empty()) {
    out.body = out.body.substr(0, std::stoul(len));
  }
  return out;
}

// Log records kept as parsed JSON objects.
class CapturedLog {
 public:
  // The logger's callback captures this object, so the CapturedLog has to outlive the logger and
  // its copies.
  base::Logger Logger(base::Level level = base::Level::Debug) {
    return base::Logger(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          records_.push_back(nlohmann::ordered_json::parse(line));
        },
        base::Logger::Options{level, nullptr});
  }
  // Returns a copy made under the lock, so a test can walk it while other threads go on logging.
  std::vector<nlohmann::ordered_json> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<nlohmann::ordered_json> WithMsg(std::string_view msg) const {
    std::vector<nlohmann::ordered_json> out;
    // Records takes the lock itself. Holding mu_ here would deadlock, as std::mutex isn't
    // recursive.
    for (const auto& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::ordered_json> records_;
};

// A scripted status source that counts its calls.
class FakeSource : public fleet::StatusSource {
 public:
  base::Result<fleet::Mode> Drain() override {
    std::lock_guard lock(mu);
    ++drains;
    return drainResult;
  }
  base::Status Recycle(const std::string& slot, bool force) override {
    std::lock_guard lock(mu);
    recycles.emplace_back(slot, force);
    // A forced call gets forceResult when the test has set one; unforced calls, and forced ones
    // without it, share recycleResult.
    if (force && forceResult) return *forceResult;
    return recycleResult;
  }
  base::Status Resume() override {
    std::lock_guard lock(mu);
    ++resumes;
    return resumeResult;
  }
  fleet::Status Status() override {
    std::unique_lock lock(mu);
    // Counted before the wait, so a held call already shows in statuses.
    ++statuses;
    if (block) {
      blocked = true;
      cv.notify_all();
      // Waiting gives up mu, which lets Release and the other methods run while this call is held.
      cv.wait(lock, [&] { return !block; });
    }
    // Tested after the hold, so a call can be held first and then made to throw.
    if (throwOnStatus) throw std::runtime_error("status exploded");
    return status;
  }

  // Holds Status calls until Release; WaitBlocked returns once one is held.
  void Hold() {
    std::lock_guard lock(mu);
    block = true;
  }
  void WaitBlocked() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return blocked; });
  }
  void Release() {
    std::lock_guard lock(mu);
    block = false;
    cv.notify_all();
  }

  // Guards the fields below. A test that changes or reads them while requests are running has to
  // lock it too.
  std::mutex mu;
  std::condition_variable cv;
  bool block = false;
  // Set by a held Status call and left set by Release, so it tells that a call has been held, not
  // that one is held now.
  bool blocked = false;
  bool throwOnStatus = false;
  fleet::Status status;
  base::Result<fleet::Mode> drainResult = fleet::Mode::Draining;
  base::Status recycleResult;
  std::optional<base::Status> forceResult;
  base::Status resumeResult;
  int drains = 0;
  int resumes = 0;
  int statuses = 0;
  std::vector<std::pair<std::string, bool>> recycles;
};

}  // namespace skeldrin::server::testutil
