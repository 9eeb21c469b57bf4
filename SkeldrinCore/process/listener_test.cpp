/*
 * Runs listensOnPort() against the real /proc, using sockets this process opens itself. Socket
 * takes a port the kernel picks and reports it through port(), and the case table pairs those
 * ports with this process, a child process and invalid values. The sockets must stay alive until
 * the table has run, as their destructor closes them.
 */
#include "SkeldrinCore/process/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>

namespace skeldrin::app {
namespace {

// A TCP socket of this process bound to a free loopback port, listening or only bound.
class Socket {
 public:
  // Any failed step returns with port_ still 0, which the test reads as "no socket"; the
  // destructor still closes a descriptor that was opened.
  Socket(int family, bool listening) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Zeroed, so the port stays 0 and bind() has the kernel choose a free one.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*a);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    if (listening && ::listen(fd_, 1) != 0) return;
    // Only now is the chosen port known; it comes back in network byte order.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  quint16 port() const { return port_; }

 private:
  int fd_ = -1;
  quint16 port_ = 0;
};

TEST(ListensOnPort, OnlyTheProcessThatListensOnThePort) {
  Socket v4(AF_INET, true);
  // Port 0 is accepted here, as on a machine without IPv6: its row then expects false.
  Socket v6(AF_INET6, true);
  Socket bound(AF_INET, false);
  ASSERT_NE(v4.port(), 0);
  ASSERT_NE(bound.port(), 0);
  QProcess other;
  // The child shares this network namespace, so its /proc tables list the port too. Only its open
  // descriptors tell it apart, and SOCK_CLOEXEC keeps the sockets out of them.
  other.start(QStringLiteral("sleep"), {QStringLiteral("30")});
  ASSERT_TRUE(other.waitForStarted());
  const qint64 self = ::getpid();

  struct Case {
    const char* name;
    qint64 pid;
    quint16 port;
    bool listens;
  } cases[] = {
      {"this process on its IPv4 port", self, v4.port(), true},
      {"this process on its IPv6 port", self, v6.port(), v6.port() != 0},
      {"a socket bound but not listening", self, bound.port(), false},
      {"another process on this process's port", other.processId(), v4.port(), false},
      {"no process", 0, v4.port(), false},
      {"no port", self, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(listensOnPort(c.pid, c.port), c.listens) << c.name;

  other.kill();
  other.waitForFinished();
}

}  // namespace
}  // namespace skeldrin::app
