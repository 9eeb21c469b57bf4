#pragma once

// Internals of the advertiser, open to its tests.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/bonjour/bonjour.h"

namespace skeldrin::bonjour::detail {

extern const base::Error errNotReply;  // "not a registration reply"

// One reply line of the registration tool.
struct reply {
  bool record = false;  // about the host's address record rather than the service
  std::string name;
  bool ok = false;
  bool conflict = false;
  std::string result;
};

base::Result<reply> parseReply(std::string_view line);

// 2s for the first attempt (and below), doubling, at most 5 minutes.
base::Duration defaultBackoff(int attempt);

// A network interface as the address probe sees it.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::array<uint8_t, 4>> ipv4;
  base::Error addrErr;  // its addresses could not be listed
};

// The text of the kernel's routing tables, /proc/net/route and /proc/net/ipv6_route; empty when
// unreadable.
struct RouteTables {
  std::string ipv4;
  std::string ipv6;
};

// The interfaces of the default routes that are up: IPv4's, then IPv6's, each by metric; every
// interface once.
std::vector<std::string> defaultRouteInterfaces(const RouteTables& tables);

// The best usable address, never one of a container or virtual-machine bridge (docker*, virbr*,
// br-*, veth*): on the interface that comes first in defaultIfaces, else on a wired or wireless
// interface (en*, eth*, wl*), else any; a private address before a public one; the first one
// found among equals.
base::Result<std::string> pickPrimaryIPv4(const std::vector<Interface>& ifaces,
                                          const std::vector<std::string>& defaultIfaces);

// The host name from Avahi when it answers, else from hostname() cut at its first dot.
base::Result<std::string> localHostName(const std::function<base::Result<std::string>()>& avahi,
                                        const std::function<base::Result<std::string>()>& hostname);

// ReapOrphans with its view of the system spelled out: the user whose processes count, and
// which parent marks a process as left behind.
ReapResult reapOrphans(const std::string& path, uid_t uid,
                       const std::function<bool(pid_t parent)>& adopted);

// ExecRunner with the wait between SIGTERM and SIGKILL spelled out.
Runner execRunner(std::string path, base::Duration killAfter);

// The longest output line the reader takes.
inline constexpr size_t maxLine = 64 * 1024;

}  // namespace skeldrin::bonjour::detail
