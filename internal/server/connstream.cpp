/*
 * Gives the HTTP library blocking-style reads and writes over a connection whose socket calls
 * never wait themselves; when a call would block, WaitFd polls with a limit. Reads drain the
 * connection's buffer before they turn to the socket. Writes go straight out unless tlBody is set,
 * in which case they collect in tlHead so that head and body can leave together.
 */
#include "internal/server/connstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/uio.h>

#include <strings.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <tuple>

#include "internal/server/httplimits.h"

namespace skeldrin::server {

// Per thread, so that responses built at the same time on different threads do not mix.
thread_local std::shared_ptr<const std::string> tlBody;
thread_local std::string tlHead;
thread_local bool tlWhole = false;

namespace {

// Waits until fd is ready for events or for d; false when it is not.
bool WaitFd(int fd, short events, base::Duration d) {
  // A signal can cut poll short; the time already spent is then subtracted, so repeated signals
  // cannot stretch the wait.
  while (d > base::Duration(0)) {
    auto start = std::chrono::steady_clock::now();
    pollfd p{fd, events, 0};
    // Rounded up, as 0.4 ms cut to 0 would make poll return at once.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
    d -= std::chrono::steady_clock::now() - start;
  }
  return false;
}

}  // namespace

std::string PeerHost(const std::string& addr) {
  constexpr std::string_view mapped = "::ffff:";
  if (addr.size() > mapped.size() &&
      ::strncasecmp(addr.c_str(), mapped.data(), mapped.size()) == 0) {
    std::string v4 = addr.substr(mapped.size());
    in_addr a{};
    if (::inet_pton(AF_INET, v4.c_str(), &a) == 1) return v4;
  }
  return addr;
}

bool connStream::is_readable() const {
  return c_.off < c_.buf.size() || WaitFd(c_.fd, POLLIN, Left());
}

ssize_t connStream::read(char* ptr, size_t size) {
  // The socket is read only once the buffer is used up, so bytes received earlier are delivered
  // first and in order.
  if (c_.off == c_.buf.size()) {
    c_.buf.clear();
    c_.off = 0;
    while (true) {
      ssize_t n = c_.ReadSome();
      if (n >= 0) {
        if (n == 0) return 0;
        break;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitFd(c_.fd, POLLIN, Left())) return -1;
    }
  }
  size_t n = std::min(size, c_.buf.size() - c_.off);
  std::memcpy(ptr, c_.buf.data() + c_.off, n);
  c_.off += n;
  return static_cast<ssize_t>(n);
}

// May send less than size and return that count; the caller continues from there.
ssize_t connStream::write(const char* ptr, size_t size) {
  if (tlBody) {
    // Headers whose body follows from the loop are held and sent with it.
    tlHead.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  while (true) {
    ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitFd(c_.fd, POLLOUT, writeTimeout)) return -1;
  }
}

bool connStream::SendWithBody(std::string_view head, std::string_view body) {
  std::array<iovec, 2> iov = {iovec{const_cast<char*>(head.data()), head.size()},
                              iovec{const_cast<char*>(body.data()), body.size()}};
  size_t first = 0;
  while (first < iov.size()) {
    msghdr m{};
    m.msg_iov = iov.data() + first;
    m.msg_iovlen = iov.size() - first;
    ssize_t n = ::sendmsg(c_.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!WaitFd(c_.fd, POLLOUT, writeTimeout)) return false;
      continue;
    }
    // With a head of 100 bytes, a body of 1000 and 300 sent, the head is passed over and the body
    // advances by 200, leaving 800.
    auto left = static_cast<size_t>(n);
    for (; first < iov.size() && left >= iov[first].iov_len; ++first)
      left -= iov[first].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

void connStream::get_local_ip_and_port(std::string& ip, int& port) const {
  // A failed lookup leaves ip and port untouched and localPort negative, so the next call asks
  // again.
  if (c_.localPort < 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    std::tie(c_.localIp, c_.localPort) = AddrText(ss);
  }
  ip = c_.localIp;
  port = c_.localPort;
}

// Every family other than AF_INET6 is read as IPv4. Ports arrive in network byte order and are
// converted.
std::pair<std::string, int> connStream::AddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return {PeerHost(buf), ntohs(a->sin6_port)};
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return {buf, ntohs(a->sin_port)};
}

}  // namespace skeldrin::server
