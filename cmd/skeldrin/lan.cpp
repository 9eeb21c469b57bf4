// LAN addresses of the dashboard and the dashboard URL of a listen address.

#include "cmd/skeldrin/lan.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <set>

#include "internal/base/format.h"
#include "internal/base/host.h"
#include "internal/base/hostport.h"
#include "internal/base/strings.h"

namespace skeldrin::cmd {

// Text that is no address, such as a host name, gives false.
bool isUnspecified(std::string_view host) {
  // Judged as the address the listener binds, not as text: "[0::0]", "0:0::" and a mapped
  // "::ffff:0.0.0.0" are wildcards too.
  std::string text(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // inet_aton reads what the listener's resolver reads: "0" and "0.0" are 0.0.0.0 too.
  in_addr v4{};
  // INADDR_ANY is all zero bits, so byte order does not matter in this comparison.
  if (::inet_aton(text.c_str(), &v4) != 0) return v4.s_addr == INADDR_ANY;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
  // A mapped address carries its IPv4 part in the last four bytes.
  return v6.s6_addr[12] == 0 && v6.s6_addr[13] == 0 && v6.s6_addr[14] == 0 && v6.s6_addr[15] == 0;
}

namespace {

// Stricter than isUnspecified: inet_pton wants all four decimal parts, so "0.0" is no IP here
// although it is a wildcard there.
bool isIP(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string machineName() {
  auto name = base::host::Name();
  if (!name || name->empty()) return "localhost";
  return *name;
}

}  // namespace

// The entries are positional: the host name, the Bonjour local host name, then the addresses of
// all interfaces in one list. Errors from the first and last are prefixed with the system call's
// name.
server::HostSources systemHostSources() {
  return {
      []() -> base::Result<std::string> {
        auto name = base::host::Name();
        if (!name) return base::Fail(base::Errorf("gethostname: {}", name.error()));
        return name;
      },
      bonjour::LocalHostName,
      []() -> base::Result<std::vector<std::string>> {
        auto ifaces = base::host::Interfaces();
        if (!ifaces) return base::Fail(base::Errorf("getifaddrs: {}", ifaces.error()));
        std::vector<std::string> out;
        for (const auto& i : *ifaces) {
          for (auto& a : i.Addresses())
            out.push_back(std::move(a));
        }
        return out;
      },
  };
}

std::string lanURL(std::string_view listen) {
  auto hp = base::SplitHostPort(listen);
  if (!hp) return "http://" + std::string(listen);
  std::string host = hp->host;
  if (host.empty() || isUnspecified(host)) {
    host = machineName();
    // A name that already has a dot is taken as complete.
    if (host.find('.') == std::string::npos) host += ".local";
  }
  return "http://" + base::JoinHostPort(host, hp->port);
}

std::string dashboardURLs(std::string_view listen) {
  const auto local = config::LocalURL(listen, std::nullopt);
  // Without a local URL the empty string is passed, and the other overload then returns the LAN
  // URL alone.
  return dashboardURLs(lanURL(listen), local.value_or(""));
}

std::string dashboardURLs(std::string_view lan, std::string_view here) {
  auto trim = [](std::string_view url) {
    while (url.ends_with('/'))
      url.remove_suffix(1);
    return url;
  };
  // URLs that differ only in trailing slashes count as one and are shown once.
  if (here.empty() || trim(here) == trim(lan)) return std::string(lan);
  std::string_view authority = trim(here);
  if (const size_t scheme = authority.find("://"); scheme != std::string_view::npos)
    authority.remove_prefix(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  const bool loopback = config::ListenLoopbackOnly(authority);
  return fmt::format("{} on the local network, {} {} this computer", lan, here,
                     loopback ? "on" : "from");
}

// Prepares what fill and allowedHosts use later. The advertiser is made only when Bonjour is not
// switched off and the dashboard is not limited to loopback; otherwise adv stays empty, which the
// other methods check for. The port is read as a number only on the way to the advertiser.
base::Result<std::unique_ptr<lanInfo>> newLANInfo(const config::Config& cfg, lanEventFunc onEvent,
                                                  const base::Logger& log, const lanSystem& sys) {
  auto hp = base::SplitHostPort(cfg.Listen);
  if (!hp) {
    return base::Fail(
        base::Errorf("parse listen address {}: {}", base::Quote(cfg.Listen), hp.error()));
  }
  auto lan = std::make_unique<lanInfo>();
  lan->listen = cfg.Listen;
  lan->host = hp->host;
  lan->port = hp->port;
  lan->loopback = config::ListenLoopbackOnly(cfg.Listen);
  lan->localOnly = cfg.LANDashboard == false;
  lan->localHostName = sys.localHostName;
  lan->primaryIP = sys.primaryIP;
  lan->now = sys.now;
  // Bound to one address, the dashboard is reachable there and nowhere else.
  if (isIP(lan->host) && !isUnspecified(lan->host) && !lan->loopback) {
    // Replaces the system's lookup, so the status and the advertiser both get the bound address.
    lan->primaryIP = [ip = lan->host]() -> base::Result<std::string> { return ip; };
  }
  if ((cfg.Bonjour.has_value() && !*cfg.Bonjour) || lan->loopback) return lan;

  int port = 0;
  const std::string& ps = lan->port;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The whole text must be consumed: "80a" stops at the "a" and is refused as invalid syntax.
  if (ps.empty() || ec != std::errc() || end != ps.data() + ps.size()) {
    const base::Error cause(ec == std::errc::result_out_of_range
                                ? fmt::format("parsing {}: value out of range", base::Quote(ps))
                                : fmt::format("parsing {}: invalid syntax", base::Quote(ps)));
    return base::Fail(base::Errorf("parse listen port {}: {}", base::Quote(ps), cause));
  }

  std::string serviceName = "Skeldrin";
  // The local host name only decorates the service name, so failing to get it is logged and does
  // not stop the setup.
  if (auto lh = lan->localHostName(); lh) {
    serviceName = "Skeldrin (" + *lh + ")";
  } else {
    log.Warn("Bonjour service name falls back to plain Skeldrin", {{"err", lh.error()}});
  }
  lan->dnssd = sys.toolPath();
  bonjour::Options opts;
  opts.Base = cfg.BonjourBaseName();
  opts.Port = port;
  opts.ServiceName = serviceName;
  opts.Run = sys.runner(lan->dnssd);
  opts.PrimaryIP = lan->primaryIP;
  opts.OnEvent = std::move(onEvent);
  opts.Log = log;
  lan->adv = bonjour::New(std::move(opts));
  return lan;
}

std::string lanInfo::url(std::string_view h) const {
  return "http://" + base::JoinHostPort(h, port);
}

// Without an advertiser there are no extra names to allow.
std::vector<std::string> lanInfo::allowedHosts() const {
  if (!adv) return {};
  return adv->Candidates();
}

// Looks up the local host name and the primary address at most once per ttl, with one caller at a
// time doing the work. A caller that arrives during a lookup returns at once and goes on with the
// values kept so far.
void lanInfo::refresh() {
  {
    std::lock_guard lock(mu);
    const base::SteadyTime t = now();
    if (refreshing || (at && t - *at < ttl)) return;
    refreshing = true;
    // Set before the lookups, so failed ones also wait out the ttl before the next try.
    at = t;
  }
  // The lookups may wait on the host name service: the lock stays free meanwhile, so that other
  // fills use the kept values.
  struct done {
    lanInfo& l;
    ~done() {
      std::lock_guard lock(l.mu);
      l.refreshing = false;
    }
  } guard{*this};  // however the lookups end
  base::Result<std::string> lh = localHostName();
  base::Result<std::string> addr = primaryIP();
  // Declared after guard and so released before it; the guard's destructor then takes mu itself.
  std::lock_guard lock(mu);
  lookupErr.clear();
  if (lh) {
    bonjourLH = *lh;
  } else {
    // The last known name is kept after a failure, unlike the address, which is cleared below.
    lookupErr.push_back(lh.error().Text());
  }
  if (addr) {
    ip = *addr;
  } else {
    lookupErr.push_back(addr.error().Text());
    ip.clear();
  }
}

// Rebuilds the dashboard's addresses and warning in st from scratch. The order in which names are
// gathered is the order of preference: the advertised name, the local host name, then the address.
void lanInfo::fill(fleet::Status& st) {
  st.LANURLs.clear();
  st.LANError.clear();
  if (loopback) {
    st.DashboardURL = url(host);
    // Kept to this computer on request: nothing to warn of (status names the switch).
    if (localOnly) return;
    st.LANError = fmt::format(
        "the dashboard listens on {}, so only this computer can open it; set \"listen\": {} in the "
        "config to open it from other devices",
        listen, base::Quote(base::JoinHostPort("0.0.0.0", port)));
    return;
  }
  std::vector<std::string> errs;
  std::string lh;
  std::string addr;
  refresh();
  {
    // Copies the kept values under the lock, so the advertiser is asked without holding it.
    std::lock_guard lock(mu);
    errs = lookupErr;
    lh = bonjourLH;
    addr = ip;
  }
  std::vector<std::string> names;
  if (adv) {
    if (std::string n = adv->Name(); !n.empty()) names.push_back(n);
    if (std::string e = adv->Err(); !e.empty()) {
      // The advertiser probes the same address and quotes the probe's failure in its own.
      std::erase_if(
          errs, [&e](const std::string& lookup) { return e.find(lookup) != std::string::npos; });
      // The advertiser's error goes in front of the remaining lookup errors.
      errs.insert(errs.begin(), e);
    }
  }
  if (!lh.empty()) names.push_back(lh + ".local");
  if (!addr.empty()) names.push_back(addr);

  std::set<std::string> seen;
  for (const std::string& n : names) {
    // Names are compared in lower case: "Mac.local" and "mac.local" give a single URL, written in
    // lower case.
    std::string key = base::ASCIILower(n);
    if (!seen.insert(key).second) continue;
    st.LANURLs.push_back(url(key));
  }
  // The first name gathered becomes the main URL. With no name at all, localhost still works on
  // this computer.
  st.DashboardURL = st.LANURLs.empty() ? url("localhost") : st.LANURLs.front();
  // With no errors the joined text is empty, which leaves the status without a warning.
  st.LANError = fmt::format("{}", fmt::join(errs, "; "));
}

}  // namespace skeldrin::cmd
