#pragma once

// The connection as cpp-httplib reads and writes it, and what a response holds back for it.

#include <httplib.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/time.h"
#include "internal/server/conn.h"

namespace skeldrin::server {

// A whole shared body the connection loop sends itself after the library has written the
// status line and headers, so the cached status document is never copied per request.
extern thread_local std::shared_ptr<const std::string> tlBody;
// The status line and headers the library wrote for tlBody: they leave with it in one sendmsg.
extern thread_local std::string tlHead;
// Set when tlBody is a whole response, status line and headers too: what the library writes is
// dropped.
extern thread_local bool tlWhole;

// An IPv4 peer of a dual-stack socket shows as ::ffff:a.b.c.d; name it a.b.c.d.
std::string PeerHost(const std::string& addr);

// The connection as the library reads and writes it: first the bytes already received, then
// the socket. Reads fail once the deadline has passed.
class connStream final : public httplib::Stream {
 public:
  connStream(conn& c, base::SteadyTime deadline) : c_(c), deadline_(deadline) {}

  bool is_readable() const override;
  // The library asks before every write; write itself waits when the socket is full, so asking
  // the kernel each time would only cost a poll per write.
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override;

  ssize_t write(const char* ptr, size_t size) override;

  // Sends head and then body, in as few calls as the socket takes them.
  bool SendWithBody(std::string_view head, std::string_view body);

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.ip;
    port = c_.port;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override;

  socket_t socket() const override { return c_.fd; }

  // An address in text form (an IPv4 peer of a dual-stack socket plainly) and its port.
  static std::pair<std::string, int> AddrText(const sockaddr_storage& ss);

 private:
  base::Duration Left() const { return deadline_ - std::chrono::steady_clock::now(); }

  conn& c_;
  base::SteadyTime deadline_;
};

}  // namespace skeldrin::server
