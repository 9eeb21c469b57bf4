// The machine's own names for the Host allow-list, on Linux.

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/base/file.h"
#include "internal/server/guards.h"

namespace skeldrin::server {
namespace {

base::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return base::Fail(base::Error("gethostname: " + base::ErrnoText(errno)));
  }
  return std::string(buf);
}

// The name the Avahi daemon announces for this machine, without ".local". Fails at once when the
// daemon is not running.
base::Result<std::string> AvahiHostName() {
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (!poll) return base::Fail(base::Error("avahi: cannot create a poll object"));
  int err = 0;
  AvahiClient* client = avahi_client_new(
      avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0),
      [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &err);
  if (!client) {
    avahi_simple_poll_free(poll);
    return base::Fail(base::Error(std::string("avahi: ") + avahi_strerror(err)));
  }
  const char* name = avahi_client_get_host_name(client);
  std::string out = name ? name : "";
  avahi_client_free(client);
  avahi_simple_poll_free(poll);
  if (out.empty()) return base::Fail(base::Error("avahi: no host name"));
  return out;
}

base::Result<std::string> LocalHostName() {
  if (auto name = AvahiHostName()) return name;
  auto host = Hostname();
  if (!host) return host;
  return host->substr(0, host->find('.'));
}

base::Result<std::vector<std::string>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return base::Fail(base::Error("getifaddrs: " + base::ErrnoText(errno)));
  }
  std::vector<std::string> out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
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

HostSources SystemHostSources() {
  return {Hostname, LocalHostName, InterfaceAddrs};
}

}  // namespace skeldrin::server
