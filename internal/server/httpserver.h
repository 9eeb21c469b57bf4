#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/server/http.h"

namespace skeldrin::server {

// Returned by Serve once the server has been shut down.
extern const base::Error ErrServerClosed;  // "http: Server closed"

// An HTTP/1.1 server over cpp-httplib that hands every request to one handler.
//
// One thread (the one that calls Serve) accepts connections; a few poller threads, about one per
// core, wait on all open connections at once, read each request's header block and body without
// waiting, and run the library and the handler once a request has arrived whole. Between its
// requests a kept-alive connection holds no thread, and more pollers start only when all of them
// have been busy for a while (handlers that wait). So a client that sends slowly, or not at all,
// holds no thread: it holds one connection, closed when its request has not arrived
// readHeaderTimeout after its first byte, or when it has sent nothing for idleTimeout. A header
// block of more than 100 fields or 64 KiB is answered with 431 and never parsed; a body of more
// than 128 KiB, with a length or chunked, with 413 before any handler runs, a Content-Length that
// is not one number with 400, and so is a line the library cannot read or a body whose end readers
// could find in different places (see CheckBlock; 414 for a request line too long); each of these
// closes the connection, and so does every other answer with 400, the handlers' own too. A body
// is skipped whatever the method. A connection beyond the limits (see
// connLimits) closes the one that makes room and has waited longest (idle, or still sending its
// request); when none does, it is refused at once with 503.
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
