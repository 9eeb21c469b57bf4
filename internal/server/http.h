#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace skeldrin::server {

// Header fields by name, compared without regard to letter case; a name may have several values.
class Headers {
 public:
  // The first value, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  // (name, value) pairs, grouped by name in name order, each name as it was first given.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  // Kept in Fields' order: a response has a dozen fields, which a flat list finds faster than a
  // tree and builds with a fraction of the allocations.
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One request as the handlers see it.
struct Request {
  std::string method;
  std::string proto;       // "HTTP/1.1"
  std::string rawPath;     // the path as it was sent, escapes kept
  std::string path;        // rawPath with its escapes decoded
  std::string rawQuery;    // after "?", escapes kept
  std::string host;        // the Host header as received, "" when absent
  std::string remoteAddr;  // the peer as "host:port"
  Headers header;
  std::map<std::string, std::string> pathValues;  // set by the router

  std::string PathValue(std::string_view name) const;
  // The first value of a query parameter, "" when it is absent.
  std::string QueryValue(std::string_view name) const;
};

// Where a handler writes its response. Headers take effect with the first WriteHeader or Write;
// a Write before any WriteHeader sends status 200.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // False when the body could not be written (the client went away).
  virtual bool Write(std::string_view data) = 0;
  // The same for a body that is already built and stays unchanged: a writer may send it as it
  // is instead of copying it.
  virtual bool WriteShared(std::shared_ptr<const std::string> data) { return Write(*data); }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Thrown by a handler to abort the response: the connection is dropped and nothing is logged.
struct AbortHandler {};

// A plain-text error: msg and a line feed, with status code.
void Error(ResponseWriter& w, std::string_view msg, int code);
// The plain-text "404 page not found".
void NotFound(ResponseWriter& w);
// A redirect to url (absolute, or a path), with a short HTML note for GET and HEAD.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// Returned by Serve once the server has been shut down.
extern const base::Error ErrServerClosed;  // "http: Server closed"

// An HTTP/1.1 server over cpp-httplib that hands every request to one handler.
//
// One thread (the one that calls Serve) accepts connections and reads each request's header
// block and body; only a request that has arrived whole goes to a worker thread, which runs the
// library and the handler and keeps the connection while its client sends the next request
// straight away. So a client that sends slowly, or not at all, holds no worker: it holds one
// connection, closed when its request has not arrived readHeaderTimeout after its first byte, or
// when it has sent nothing for idleTimeout. A header block of more than 100 fields or 64 KiB is
// answered with 431 and never parsed; a body of more than 128 KiB with 413, a Content-Length that
// is not one number with 400. A connection beyond the limits (see connLimits) closes the one
// that makes room and has waited longest (idle, or still sending its request); when none does,
// it is refused at once with 503.
class HTTPServer {
 public:
  struct Options {
    // How long a request may take to arrive, from its first byte to the end of its body.
    base::Duration readHeaderTimeout = std::chrono::seconds(10);
    // How long a connection may wait for its first or next request.
    base::Duration idleTimeout = std::chrono::seconds(5);
    // The most connections open at once; 0 takes half the descriptor limit, at most 1024.
    size_t maxConns = 0;
    // The most connections of one address other than loopback (see connLimits).
    size_t maxConnsPerPeer = 32;
    // Where a failure of the server's own threads is logged.
    base::Logger log;
  };

  explicit HTTPServer(Handler handler) : HTTPServer(std::move(handler), Options{}) {}
  HTTPServer(Handler handler, Options opts);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Opens the listening socket on addr ("host:port"; an empty host is every interface, port 0
  // picks a free port). Fails with "listen tcp <addr>: <cause>".
  base::Status Listen(std::string_view addr);
  // The bound address as "host:port", once listening.
  std::string Addr() const;

  // Serves until Shutdown; then returns ErrServerClosed. Runs on the caller's thread.
  base::Status Serve();

  // Stops accepting, closes the connections that wait for a request, and waits until every
  // running request has finished, or until ctx ends (then its error).
  base::Status Shutdown(const base::Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace skeldrin::server
