// The machine's own names for the Host allow-list, on Linux.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/base/file.h"
#include "internal/bonjour/bonjour.h"
#include "internal/server/guards.h"

namespace skeldrin::server {
namespace {

// The buffer starts zeroed and gethostname is given one byte less than its size, so the last byte
// stays 0 and ends the string even when the name fills the rest.
base::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return base::Fail(base::Error("gethostname: " + base::ErrnoText(errno)));
  }
  return std::string(buf);
}

// Lists the IPv4 and IPv6 addresses of all interfaces, loopback too, as bare text without port,
// brackets or zone. An address inet_ntop cannot format is skipped, not an error.
base::Result<std::vector<std::string>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return base::Fail(base::Error("getifaddrs: " + base::ErrnoText(errno)));
  }
  std::vector<std::string> out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // getifaddrs gives a null ifa_addr for an interface without an address.
    if (!ifa->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
      if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr);
      if (::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) out.emplace_back(buf);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

// Passes the functions, not their results: nothing is looked up until a source is called.
HostSources SystemHostSources() {
  return {Hostname, bonjour::LocalHostName, InterfaceAddrs};
}

}  // namespace skeldrin::server
