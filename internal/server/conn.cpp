/*
 * Moves a connection through its phases: Scan takes it from Idle to Reading, NextRequest returns
 * it to Idle, and Refuse or Shut leaves it Draining. Every change of phase also restarts since,
 * the time from which the phase is measured.
 */
#include "internal/server/conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "internal/server/httplimits.h"

namespace skeldrin::server {

namespace {

// Each Content-Length counts the closing line feed: "431 Request Header Fields Too Large" is 35
// bytes, so 36.
constexpr std::string_view tooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large\n";
constexpr std::string_view bodyTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 29\r\nConnection: close\r\n\r\n"
    "413 Request Entity Too Large\n";
constexpr std::string_view targetTooLong =
    "HTTP/1.1 414 URI Too Long\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
    "414 URI Too Long\n";
constexpr std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
    "400 Bad Request\n";

}  // namespace

ssize_t conn::ReadSome() {
  char chunk[readChunk];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) buf.append(chunk, static_cast<size_t>(n));
    if (n >= 0 || errno != EINTR) return n;
  }
}

headerState conn::Scan(base::SteadyTime now) {
  // Only the first bytes start the clock; a client that sends slowly does not gain time with each
  // piece.
  if (ph == phase::Idle) {
    ph = phase::Reading;
    since = now;
  }
  return scan.Feed(buf);
}

void conn::Refuse(headerState why, base::SteadyTime now) {
  std::string_view answer = why == headerState::BodyTooLarge    ? bodyTooLarge
                            : why == headerState::TargetTooLong ? targetTooLong
                            : why == headerState::Bad           ? badRequest
                                                                : tooLarge;
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  Shut(now);
}

void conn::Shut(base::SteadyTime now) {
  ::shutdown(fd, SHUT_WR);
  ph = phase::Draining;
  since = now;
  // Assigning a new string gives the memory back, where clear() would usually keep it.
  buf = std::string();
  off = 0;
}

void conn::NextRequest() {
  // If the library read 300 bytes of a request that is 450 long, 450 go, and the next request's
  // bytes stay.
  buf.erase(0, std::min(std::max(off, scan.whole), buf.size()));
  off = 0;
  scan = headerScan{};
  ph = phase::Idle;
  since = std::chrono::steady_clock::now();
}

}  // namespace skeldrin::server
