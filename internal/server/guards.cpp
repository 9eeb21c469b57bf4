#include "internal/server/guards.h"
#include "internal/base/strings.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "internal/base/format.h"
#include "internal/base/hostport.h"
#include "internal/fleet/fleet.h"
#include "internal/server/respond.h"
#include "internal/server/urls.h"

namespace skeldrin::server {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ASCIILower(a) == base::ASCIILower(b);
}

void TrimSuffix(std::string& s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
}

constexpr std::string_view kLoopbackOnly =
    "this action requires a request from this machine (loopback)";
constexpr std::string_view kMissingMarker =
    "missing X-Skeldrin-Request header: mutating requests must send it (any value) or an "
    "Authorization: Bearer admin token";

// Whether a Host value can be compared at all: no control bytes, and after a name's colon only a
// port number, so that nothing rides along behind a name that is allowed.
bool comparableHost(std::string_view hostport) {
  if (std::ranges::any_of(hostport, [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
      })) {
    return false;
  }
  auto hp = base::SplitHostPort(hostport);
  if (!hp) return true;  // the whole value is the name
  const std::string& port = hp->port;
  if (port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return port.empty() || std::stoi(port) <= 65535;
}

bool isIPAddress(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

std::string normalizeHost(std::string_view hostport) {
  std::string host(hostport);
  if (auto hp = base::SplitHostPort(hostport)) host = hp->host;
  TrimSuffix(host, "]");
  if (host.starts_with('[')) host.erase(0, 1);
  TrimSuffix(host, "]");
  TrimSuffix(host, ".");
  host = base::ASCIILower(host);
  // An IPv6 address in one spelling only, and one that maps an IPv4 address as that address.
  in6_addr a6{};
  if (host.find(':') != std::string::npos && inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    char text[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      if (inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text)) return text;
    } else if (inet_ntop(AF_INET6, &a6, text, sizeof text)) {
      return text;
    }
  }
  return host;
}

std::set<std::string> allowedHosts(const std::vector<std::string>& extra, const HostSources& src,
                                   const base::Logger& log) {
  std::set<std::string> out;
  auto add = [&](std::string_view name) {
    std::string n = normalizeHost(fleet::TrimSpace(name));
    if (!n.empty()) out.insert(std::move(n));
  };
  for (std::string_view n : {"localhost", "127.0.0.1", "::1"})
    add(n);
  if (src.hostname) {
    if (auto h = src.hostname(); h) {
      add(*h);
      std::string shortName = *h;
      TrimSuffix(shortName, ".local");
      add(shortName);
      add(shortName + ".local");
    } else {
      log.Error("resolve hostname for Host allowlist", {{"err", h.error()}});
    }
  }
  if (src.localHostName) {
    if (auto lh = src.localHostName(); lh) {
      std::string name(fleet::TrimSpace(*lh));
      if (!name.empty()) {
        add(name);
        add(name + ".local");
      }
    } else {
      log.Warn("read Bonjour LocalHostName for Host allowlist", {{"err", lh.error()}});
    }
  }
  if (src.interfaceAddrs) {
    if (auto addrs = src.interfaceAddrs(); addrs) {
      for (const auto& a : *addrs)
        add(a);
    } else {
      log.Error("list interface addresses for Host allowlist", {{"err", addrs.error()}});
    }
  }
  for (const auto& n : extra)
    add(n);
  return out;
}

hostSet::hostSet(std::function<std::set<std::string>()> computeFn, Clock clock)
    : compute(std::move(computeFn)), now(std::move(clock)) {
  allowed.Store(std::make_shared<const std::set<std::string>>(compute()));
  at = now();
}

bool hostSet::allows(const std::string& name) {
  if (allowed.Load()->contains(name)) return true;
  base::SteadyTime t;
  {
    std::unique_lock lock(mu);
    if (allowed.Load()->contains(name)) return true;
    if (computing) {
      // The lookup in flight may bring this name: wait for its answer rather than refuse.
      computed.wait(lock, [&] { return !computing; });
      return allowed.Load()->contains(name);
    }
    t = now();
    if (t - at < refreshEvery) return false;
    computing = true;
  }
  // The computation asks the host name services, which may take a while: the lock stays free
  // meanwhile, so that requests for known names go on.
  struct done {
    hostSet& s;
    ~done() {
      {
        std::lock_guard lock(s.mu);
        s.computing = false;
      }
      s.computed.notify_all();
    }
  } guard{*this};  // however the computation ends
  auto fresh = std::make_shared<const std::set<std::string>>(compute());
  std::lock_guard lock(mu);
  allowed.Store(fresh);
  at = t;
  return fresh->contains(name);
}

Handler hostAllowlist(std::shared_ptr<hostSet> set, Handler next) {
  return [set = std::move(set), next = std::move(next)](ResponseWriter& w, Request& r) {
    const std::string host = comparableHost(r.host) ? normalizeHost(r.host) : "";
    // The address the request came to is one this daemon serves, in whichever spelling: on a
    // wildcard listen that is any address of the machine. A name still has to be allowed.
    const bool servedAddress =
        !host.empty() && isIPAddress(host) && host == normalizeHost(r.localAddr);
    if (host.empty() || !(servedAddress || set->allows(host))) {
      writeError(w, 421,
                 "host " + r.host +
                     " is not served here; add it to allowedHosts in the skeldrin config if this "
                     "is a legitimate name for this machine");
      return;
    }
    next(w, r);
  };
}

Handler securityHeaders(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    Headers& h = w.Header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Content-Security-Policy",
          "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
          "connect-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
          "form-action 'none'");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("Cross-Origin-Opener-Policy", "same-origin");
    h.Set("Cross-Origin-Resource-Policy", "same-origin");
    h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
    next(w, r);
  };
}

Handler singleHeaders(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    for (std::string_view name : {"Host", "Origin", "Authorization"}) {
      if (r.header.Values(name).size() > 1) {
        writeError(w, 400, fmt::format("more than one {} header", name));
        return;
      }
    }
    next(w, r);
  };
}

bool validToken(const Request& r, std::string_view adminToken) {
  if (adminToken.empty()) return false;
  std::string auth = r.header.Get("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  // The scheme's name is case-insensitive; the blank after it is not optional.
  if (auth.size() < prefix.size() || !EqualFold(auth.substr(0, prefix.size()), prefix))
    return false;
  std::string_view token = fleet::TrimSpace(std::string_view(auth).substr(prefix.size()));
  if (token.size() != adminToken.size()) return false;
  // The time taken must not tell where the first wrong byte is.
  return CRYPTO_memcmp(token.data(), adminToken.data(), token.size()) == 0;
}

bool isLoopback(std::string_view remoteAddr) {
  std::string host(remoteAddr);
  if (auto hp = base::SplitHostPort(remoteAddr)) host = hp->host;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

base::Error checkSameOrigin(const Request& r) {
  std::string site = r.header.Get("Sec-Fetch-Site");
  if (site == "cross-site" || site == "same-site") {
    return base::Error("cross-origin request rejected (Sec-Fetch-Site: " + site + ")");
  }
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return {};
  auto host = URLHost(origin);
  if (!host || host->empty()) {
    return base::Error("cross-origin request rejected: bad Origin " + base::Quote(origin));
  }
  if (!EqualFold(*host, r.host)) {
    return base::Error("cross-origin request rejected: Origin " + *host + " does not match host " +
                       r.host);
  }
  return {};
}

Handler requireAdmin(std::string adminToken, Handler next) {
  return [token = std::move(adminToken), next = std::move(next)](ResponseWriter& w, Request& r) {
    if (r.header.Get("X-Skeldrin-Request").empty() && r.header.Get("Authorization").empty()) {
      writeError(w, 403, kMissingMarker);
      return;
    }
    if (base::Error err = checkSameOrigin(r)) {
      writeError(w, 403, err.Text());
      return;
    }
    if (validToken(r, token)) {
      next(w, r);
      return;
    }
    // From this machine our clients send the marker. A wrong or empty Authorization proves
    // nothing, and some browsers attach remembered credentials to a request of any page.
    if (isLoopback(r.remoteAddr)) {
      if (!r.header.Get("X-Skeldrin-Request").empty()) {
        next(w, r);
      } else {
        writeError(w, 403, kMissingMarker);
      }
      return;
    }
    if (!token.empty()) {
      writeError(w, 403,
                 std::string(kLoopbackOnly) +
                     " or a valid admin token in the Authorization: Bearer header");
    } else {
      writeError(w, 403,
                 std::string(kLoopbackOnly) +
                     "; run `skeldrin admin-token` on that computer to allow LAN clients");
    }
  };
}

}  // namespace skeldrin::server
