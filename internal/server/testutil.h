// Helpers for this package's tests: a served handler on loopback, an HTTP client, raw requests,
// a status source and a log that can be read back. Compiled once, in testutil.cpp.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "internal/server/httpserver.h"

namespace skeldrin::server::testutil {

struct Response {
  int status = 0;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.contains(name); }
  nlohmann::json JSON() const { return nlohmann::json::parse(body); }
};

// A handler served on a loopback port for the length of a test.
class Served {
 public:
  explicit Served(Handler h, std::string addr = "127.0.0.1:0", HTTPServer::Options opts = {});
  ~Served();

  HTTPServer& Server() { return srv_; }
  int Port() const { return port_; }
  const std::string& Host() const { return host_; }
  // The Host header a client of this server sends by default.
  std::string HostHeader() const { return base::JoinHostPort(host_, std::to_string(port_)); }

  // A request through cpp-httplib's client, target sent as given.
  Response Do(const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

  // A new connection to the server (receive time-out 10 s), or -1.
  int Dial() const;

  // Sends bytes as they are and reads the first response (until the server closes the
  // connection when the response has no length).
  std::string Raw(const std::string& bytes) const;

 private:
  // Whether raw holds a whole response with a Content-Length.
  static bool Complete(const std::string& raw);

  HTTPServer srv_;
  std::string host_;
  int port_ = 0;
  std::jthread thread_;
};

// The first response of a raw reply: its status, headers and body.
Response ParseRaw(const std::string& raw);

// What came back on a connection until the server closed it; closed is false when it was still
// open at the client's receive time-out.
struct Exchange {
  std::string bytes;
  bool closed = false;

  // How many responses the bytes hold.
  size_t Answers() const;
};
// Sends bytes on a new connection and reads until the server closes it.
Exchange SendUntilClosed(const Served& s, const std::string& bytes);

// Log records kept as parsed JSON objects.
class CapturedLog {
 public:
  base::Logger Logger(base::Level level = base::Level::Debug,
                      base::Logger::ReplaceAttr hook = nullptr);
  std::vector<nlohmann::ordered_json> Records() const;
  std::vector<nlohmann::ordered_json> WithMsg(std::string_view msg) const;
  // Waits until count records with the message have arrived (records written on a thread of
  // their own come a little after the response), then returns them all.
  std::vector<nlohmann::ordered_json> WaitWithMsg(std::string_view msg, size_t count) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<nlohmann::ordered_json> records_;
};

// A scripted status source that counts its calls.
class FakeSource : public fleet::StatusSource {
 public:
  base::Result<fleet::Mode> Drain() override;
  base::Status Recycle(const std::string& slot, bool force) override;
  base::Status Resume() override;
  fleet::Status Status() override;

  // Holds Status calls until Release; WaitBlocked returns once one is held.
  void Hold();
  void WaitBlocked();
  void Release();

  std::mutex mu;
  std::condition_variable cv;
  bool block = false;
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
