#pragma once

// One client connection of the HTTP server, with the bytes of its request as they arrive.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/base/hostport.h"
#include "internal/base/time.h"
#include "internal/server/headerscan.h"
#include "internal/server/workers.h"

namespace skeldrin::server {

// One client connection. Whoever holds it (the accepting thread or a poller) is the only one
// using it; it closes and gives its place back when it goes.
struct conn {
  enum class phase { Idle, Reading, Draining };

  conn(int fd, std::string ip, int port, bool loopback, connLimits& limits)
      : fd(fd),
        ip(std::move(ip)),
        port(port),
        remote(base::JoinHostPort(this->ip, std::to_string(port))),
        loopback(loopback),
        limits(limits) {}
  ~conn() {
    ::close(fd);
    limits.Release(ip, loopback);
  }
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  const int fd;
  const std::string ip;
  const int port;
  const std::string remote;  // "host:port"
  const bool loopback;
  connLimits& limits;
  // This end's address, asked of the kernel once rather than for every request.
  std::string localIp;
  int localPort = -1;

  phase ph = phase::Idle;
  // Idle: when the last request ended (or the connection opened); Reading: the first byte of
  // the request being read; Draining: when the refusal was sent.
  base::SteadyTime since;
  std::string buf;  // received and not yet used; the next request starts at its beginning
  size_t off = 0;   // how much of buf the library has read
  headerScan scan;
  size_t served = 0;
  // Its number in the server's table and its epoll set.
  uint64_t id = 0;
  // Taken out of the epoll set by the one thread that reads or serves it.
  bool held = false;

  // Reads what has arrived, at most one chunk, without waiting: the count, 0 at the end of the
  // stream, -1 with errno on failure (EAGAIN when nothing is there).
  ssize_t ReadSome();

  // Counts bytes that just arrived towards the request being read.
  headerState Scan(base::SteadyTime now);

  // Answers a request refused as it stands (its header or body too large, a line or its length
  // unreadable) and goes on to drop what the client still sends.
  void Refuse(headerState why, base::SteadyTime now);

  // Ends the connection after what was sent: the client reads it and then the end, and what it
  // still sends is dropped unread for a moment, so that closing does not reset the connection
  // before the client has read the answer.
  void Shut(base::SteadyTime now);

  // Prepares for the next request on the connection, once the library is done with one. A body
  // the library left unread belongs to the request all the same.
  void NextRequest();
};

}  // namespace skeldrin::server
