#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/server/http.h"
#include "internal/server/snapshot.h"

namespace skeldrin::server {

// Where the Host allow-list learns this machine's own names; the caller knows the machine. A
// source left empty adds nothing.
struct HostSources {
  // The system's host name.
  std::function<base::Result<std::string>()> hostname;
  // The DNS-SD local host name (without ".local").
  std::function<base::Result<std::string>()> localHostName;
  // Every interface address in text form, without prefix length or zone.
  std::function<base::Result<std::vector<std::string>>()> interfaceAddrs;
};

// The host part of a Host value, without brackets or a trailing dot, lower-cased; an IPv6
// address in its one canonical spelling, or as the IPv4 address it maps.
std::string normalizeHost(std::string_view hostport);

// The allowed host names: the loopback names, the host name and its ".local" forms, the DNS-SD
// local host name, the interface addresses, then extra. Failures of a source are logged and
// leave the others in force.
std::set<std::string> allowedHosts(const std::vector<std::string>& extra, const HostSources& src,
                                   const base::Logger& log);

// How long a computed allowed-host set is trusted before an unknown name may recompute it.
inline constexpr std::chrono::seconds refreshEvery{10};

// The allowed host names, recomputed on demand: an unknown name recomputes the set when the last
// computation is refreshEvery old or older. While one request recomputes, the others are answered
// from the set as it stands.
class hostSet {
 public:
  using Clock = std::function<base::SteadyTime()>;
  // Computes the first set at once.
  explicit hostSet(
      std::function<std::set<std::string>()> compute,
      Clock now = [] { return std::chrono::steady_clock::now(); });
  bool allows(const std::string& name);

 private:
  std::mutex mu;
  std::function<std::set<std::string>()> compute;
  Clock now;
  snapshot<std::set<std::string>> allowed;
  base::SteadyTime at;
  bool computing = false;
  std::condition_variable computed;  // computing went false
};

// Answers 421 unless the request's Host names this machine.
Handler hostAllowlist(std::shared_ptr<hostSet> set, Handler next);
// Sets the browser security headers on every response, then runs next.
Handler securityHeaders(Handler next);

// Answers 400 when the request has more than one Host, Origin or Authorization header, the ones
// the guards judge, so that no reader of the request takes another one than they did.
Handler singleHeaders(Handler next);

// Whether the request carries "Authorization: Bearer <adminToken>" (the scheme in any letter
// case); never with an empty token.
bool validToken(const Request& r, std::string_view adminToken);
// Whether the peer address (host:port) is a loopback address.
bool isLoopback(std::string_view remoteAddr);
// An error (the refusal's text) when a browser announces the request as coming from another site.
base::Error checkSameOrigin(const Request& r);
// Lets a state-changing request through only from this machine with the X-Skeldrin-Request
// header, or from anywhere with the admin token.
Handler requireAdmin(std::string adminToken, Handler next);

}  // namespace skeldrin::server
