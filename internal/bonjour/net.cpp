#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/host.h"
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

// Bridges and virtual links of containers and virtual machines: their addresses are this
// machine's own networks, never the LAN.
bool isVirtual(std::string_view name) {
  for (std::string_view prefix : {"docker", "virbr", "br-", "veth"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Wired and wireless interfaces by their predictable or traditional names.
bool isWiredOrWireless(std::string_view name) {
  return name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl");
}

struct Route {
  std::string iface;
  uint64_t metric = 0;
};

// The fields of one line of a routing table.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
      ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool parseNumber(std::string_view s, int base, uint64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// The default routes of one table, lowest metric first. Each parser says whether a line's fields
// are a default route that is up, and fills in its interface and metric.
template <typename Parse>
std::vector<Route> defaultRoutes(std::string_view table, Parse parse) {
  std::vector<Route> out;
  size_t start = 0;
  while (start < table.size()) {
    size_t nl = table.find('\n', start);
    if (nl == std::string_view::npos) nl = table.size();
    Route r;
    if (parse(fields(table.substr(start, nl - start)), r)) out.push_back(std::move(r));
    start = nl + 1;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Route& a, const Route& b) { return a.metric < b.metric; });
  return out;
}

constexpr uint64_t routeUp = 0x0001;      // RTF_UP
constexpr uint64_t routeReject = 0x0200;  // RTF_REJECT

}  // namespace

std::vector<std::string> defaultRouteInterfaces(const RouteTables& tables) {
  // /proc/net/route: Iface Destination Gateway Flags RefCnt Use Metric Mask ..., in hex but for
  // the decimal metric; a default route has destination and mask 0.
  auto v4 = defaultRoutes(tables.ipv4, [](const std::vector<std::string_view>& f, Route& r) {
    uint64_t dest = 1, flags = 0, mask = 1;
    if (f.size() < 8 || !parseNumber(f[1], 16, dest) || !parseNumber(f[3], 16, flags) ||
        !parseNumber(f[6], 10, r.metric) || !parseNumber(f[7], 16, mask)) {
      return false;
    }
    r.iface = f[0];
    return dest == 0 && mask == 0 && (flags & routeUp) != 0;
  });
  // /proc/net/ipv6_route: destination, prefix length, source, its length, next hop, metric,
  // reference count, use, flags, interface; all hex. The kernel's own "unreachable" default on
  // lo is a reject route.
  auto v6 = defaultRoutes(tables.ipv6, [](const std::vector<std::string_view>& f, Route& r) {
    uint64_t prefix = 1, flags = 0;
    if (f.size() < 10 || f[0].find_first_not_of('0') != std::string_view::npos ||
        !parseNumber(f[1], 16, prefix) || !parseNumber(f[5], 16, r.metric) ||
        !parseNumber(f[8], 16, flags)) {
      return false;
    }
    r.iface = f[9];
    return prefix == 0 && (flags & routeUp) != 0 && (flags & routeReject) == 0 && r.iface != "lo";
  });
  std::vector<std::string> out;
  for (const auto* routes : {&v4, &v6}) {
    for (const Route& r : *routes) {
      if (std::find(out.begin(), out.end(), r.iface) == out.end()) out.push_back(r.iface);
    }
  }
  return out;
}

base::Result<std::string> pickPrimaryIPv4(const std::vector<Interface>& ifaces,
                                          const std::vector<std::string>& defaultIfaces) {
  // Lower is better, field by field: the default route's rank (its interface carries the
  // traffic that leaves this machine), then a wired or wireless name, then a private address.
  using rank = std::tuple<size_t, bool, bool>;
  std::vector<Error> errs;
  const std::array<uint8_t, 4>* best = nullptr;
  rank bestRank{};
  for (const Interface& iface : ifaces) {
    if (!iface.up || iface.loopback || isVirtual(iface.name)) continue;
    if (iface.addrErr) {
      errs.push_back(Errorf("addresses of {}: {}", iface.name, iface.addrErr));
      continue;
    }
    const size_t route =
        std::find(defaultIfaces.begin(), defaultIfaces.end(), iface.name) - defaultIfaces.begin();
    for (const auto& ip : iface.ipv4) {
      bool loopback = ip[0] == 127;
      bool linkLocal = ip[0] == 169 && ip[1] == 254;
      if (loopback || linkLocal) continue;
      rank r{route, !isWiredOrWireless(iface.name), !isPrivate(ip)};
      if (best == nullptr || r < bestRank) {
        bestRank = r;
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
  auto list = base::host::Interfaces();
  if (!list) return Fail(Errorf("list network interfaces: {}", list.error()));
  std::vector<detail::Interface> ifaces;
  for (const base::host::Interface& i : *list)
    ifaces.push_back(
        {.name = i.name, .up = i.up, .loopback = i.loopback, .ipv4 = i.ipv4, .addrErr = {}});
  // A table that cannot be read (no /proc, no IPv6) names no default route.
  // A line a route: a router's full table stays well inside the bound.
  constexpr base::FileBytes kRoutes(64 << 20);
  detail::RouteTables tables{base::ReadFile("/proc/net/route", kRoutes).value_or(""),
                             base::ReadFile("/proc/net/ipv6_route", kRoutes).value_or("")};
  return detail::pickPrimaryIPv4(ifaces, detail::defaultRouteInterfaces(tables));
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

}  // namespace

base::Result<std::string> LocalHostName() {
  return detail::localHostName(avahiHostName, base::host::Name);
}

}  // namespace skeldrin::bonjour
