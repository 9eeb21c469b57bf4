#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/bonjour/bonjour.h"
#include "internal/bonjour/detail.h"

namespace skeldrin::bonjour {

using base::Error;
using base::Errorf;
using base::Fail;

namespace detail {

namespace {

bool isPrivate(const std::array<uint8_t, 4>& ip) {
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

}  // namespace

int ipScore(const std::array<uint8_t, 4>& ip, std::string_view ifName) {
  int score = isPrivate(ip) ? 2 : 0;
  if (ifName == "en0" || ifName == "en1") score += 1;
  return score;
}

base::Result<std::string> pickPrimaryIPv4(const std::vector<Interface>& ifaces) {
  std::vector<Error> errs;
  const std::array<uint8_t, 4>* best = nullptr;
  int bestScore = -1;
  for (const Interface& iface : ifaces) {
    if (!iface.up || iface.loopback) continue;
    if (iface.addrErr) {
      errs.push_back(Errorf("addresses of {}: {}", iface.name, iface.addrErr));
      continue;
    }
    for (const auto& ip : iface.ipv4) {
      bool loopback = ip[0] == 127;
      bool linkLocal = ip[0] == 169 && ip[1] == 254;
      if (loopback || linkLocal) continue;
      int score = ipScore(ip, iface.name);
      if (score > bestScore) {
        bestScore = score;
        best = &ip;
      }
    }
  }
  if (best == nullptr) {
    errs.insert(errs.begin(), Error("no LAN IPv4 address (is Wi-Fi or Ethernet connected?)"));
    return Fail(base::Join(std::move(errs)));
  }
  const auto& b = *best;
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

base::Result<std::string> localHostName(
    const std::function<base::Result<std::string>()>& avahi,
    const std::function<base::Result<std::string>()>& hostname) {
  if (auto name = avahi(); name) {
    std::string trimmed(fleet::TrimSpace(*name));
    if (!trimmed.empty()) return trimmed;
  }
  auto host = hostname();
  if (!host) return Fail(Errorf("read Bonjour LocalHostName (gethostname): {}", host.error()));
  std::string_view h = *host;
  h = h.substr(0, h.find('.'));
  std::string name(fleet::TrimSpace(h));
  if (name.empty()) {
    return Fail(Error("Bonjour LocalHostName is not set (hostnamectl set-hostname <name>)"));
  }
  return name;
}

}  // namespace detail

base::Result<std::string> PrimaryIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Fail(Errorf("list network interfaces: {}", Error(base::ErrnoText(errno))));
  }
  // Interfaces in the order they first appear, which follows their index.
  std::vector<detail::Interface> ifaces;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    detail::Interface* iface = nullptr;
    for (auto& i : ifaces) {
      if (i.name == a->ifa_name) iface = &i;
    }
    if (iface == nullptr) {
      iface = &ifaces.emplace_back();
      iface->name = a->ifa_name;
    }
    iface->up = iface->up || (a->ifa_flags & IFF_UP) != 0;
    iface->loopback = iface->loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::array<uint8_t, 4> ip{};
      std::memcpy(ip.data(), &sin->sin_addr.s_addr, 4);
      iface->ipv4.push_back(ip);
    }
  }
  ::freeifaddrs(list);
  return detail::pickPrimaryIPv4(ifaces);
}

namespace {

// The Avahi daemon's idea of this host's name; fails when no daemon answers on the system bus.
base::Result<std::string> avahiHostName() {
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (poll == nullptr) return Fail(Error("avahi: cannot create a poll object"));
  int err = 0;
  AvahiClient* client = avahi_client_new(
      avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0),
      [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &err);
  if (client == nullptr) {
    avahi_simple_poll_free(poll);
    return Fail(Errorf("avahi: {}", avahi_strerror(err)));
  }
  const char* name = avahi_client_get_host_name(client);
  std::string out = name != nullptr ? name : "";
  avahi_client_free(client);
  avahi_simple_poll_free(poll);
  return out;
}

base::Result<std::string> systemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(Error(base::ErrnoText(errno)));
  return std::string(buf);
}

}  // namespace

base::Result<std::string> LocalHostName() {
  return detail::localHostName(avahiHostName, systemHostName);
}

}  // namespace skeldrin::bonjour
