/*
 * Turns a proxy registration command line into a checked Request and formats the names and output
 * lines that go with one. ParseArgs reports the first problem as text in the unexpected value; the
 * other functions take its result as it is and check nothing again.
 */
#include "tools/skeldrin-dnssd/dnssd.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <charconv>

namespace skeldrin::dnssd {

namespace {

std::unexpected<std::string> fail(std::string msg) {
  return std::unexpected(std::move(msg));
}

std::string quote(std::string_view s) {
  return fmt::format("\"{}\"", s);
}

}  // namespace

std::expected<Request, std::string> ParseArgs(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "-P") return fail("only proxy registration (-P) is supported");
  if (args.size() < 7) return fail("-P needs <Name> <Type> <Domain> <Port> <Host> <IP>");
  Request r;
  r.name = args[1];
  r.type = args[2];
  r.domain = args[3];
  r.host = args[5];
  r.ip = args[6];
  r.txt.assign(args.begin() + 7, args.end());
  if (r.name.empty()) return fail("empty service name");
  if (r.type.empty()) return fail("empty service type");
  if (r.host.empty()) return fail("empty host name");

  const std::string& port = args[4];
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check rejects trailing text and the range check large numbers: "80x" and "70000" both
  // fail, while "0" passes. An unsigned target makes from_chars refuse "-1" too.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return fail("invalid port " + quote(port));
  }
  r.port = static_cast<uint16_t>(value);

  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, r.ip.c_str(), &a4) == 1) {
    r.ipv6 = false;
  } else if (::inet_pton(AF_INET6, r.ip.c_str(), &a6) == 1) {
    r.ipv6 = true;
  } else {
    return fail("invalid IP address " + quote(r.ip));
  }

  for (const auto& t : r.txt) {
    // One TXT string carries its length in a byte.
    if (t.size() > 255) return fail("TXT entry longer than 255 bytes: " + quote(t.substr(0, 32)));
  }
  return r;
}

// The three spellings of the local domain all become an empty string; any other domain passes
// through unchanged.
std::string avahiDomain(const Request& r) {
  if (r.domain.empty() || r.domain == "local" || r.domain == "local.") return "";
  return r.domain;
}

std::string serviceFullName(const Request& r, std::string_view name) {
  std::string domain = r.domain.empty() ? "local" : r.domain;
  // Drops one trailing dot because the format adds its own: name "a", type "_ipp._tcp" and domain
  // "local." give "a._ipp._tcp.local.".
  if (domain.ends_with('.')) domain.pop_back();
  return fmt::format("{}.{}.{}.", name, r.type, domain);
}

std::string FormatBanner(const Request& r) {
  std::string domain = r.domain.empty() ? "local" : r.domain;
  std::string out = fmt::format("Registering Service {}.{}.{} host {} port {}", r.name, r.type,
                                domain, r.host, r.port);
  for (const auto& t : r.txt)
    out += " " + t;
  return out;
}

std::string FormatReply(std::chrono::milliseconds timeOfDay, bool record, std::string_view name,
                        std::string_view result) {
  auto ms = timeOfDay.count() % (24 * 3600 * 1000);
  // The remainder keeps the sign of a negative time, so a day is added: -1 ms becomes 86399999 and
  // prints as 23:59:59.999.
  if (ms < 0) ms += 24 * 3600 * 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}  Got a reply for {} {}: {}", ms / 3600000,
                     ms / 60000 % 60, ms / 1000 % 60, ms % 1000, record ? "record" : "service",
                     name, result);
}

}  // namespace skeldrin::dnssd
