#pragma once

// A real HTTP server for tests of HTTP clients: it listens on a loopback address (ephemeral
// port), answers each request with what the test scripts and records what it received. Every
// member is thread-safe and may be called while the server runs.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skeldrin::testsupport::http {

// One request as received.
struct Request {
  std::string method{};
  std::string target{};  // the raw request target, percent-encoding and query as sent
  std::string path{};    // the path without the query, percent-decoded
  std::multimap<std::string, std::string> headers{};  // names lower-cased
  std::string body{};
  std::string remoteAddr{};  // the peer's address without the port

  // The first value of a header (any letter case); empty when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers{};
  // Non-zero: the status and headers go out at once, then the body one byte every interval,
  // over and over, until the client goes away or the server stops (or 120 s have passed: a
  // client that never gives up fails its test instead of hanging it).
  std::chrono::milliseconds trickle{0};
  // Never answered: the request is held until the server stops (at most 120 s).
  bool hang = false;
  // The body, chunked without a length, sent over and over as fast as the client takes it,
  // until the client goes away or the server stops (or 120 s have passed).
  bool flood = false;
  // Set: the head says the body is this long, but only the body is sent before the connection
  // closes. A client that judges the head refuses the answer; one that reads on meets a cut body.
  std::optional<size_t> declaredLength{};
};

class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;

  Server();
  ~Server();  // stops the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host on an ephemeral port and serves on threads of its own; false when it could not
  // bind. Every answer closes its connection, so Stop never waits on a client's idle one.
  bool Start(const std::string& host = "127.0.0.1");
  void Stop();
  // "http://<host>:<port>" (empty before Start).
  std::string URL() const;
  int Port() const;

  // Answers every request from now on; without a handler every request gets 404.
  void Handle(Handler handler);
  void Answer(Reply reply);

  // The requests received, oldest first.
  std::vector<Request> Requests() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace skeldrin::testsupport::http
