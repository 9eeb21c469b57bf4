#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace skeldrin::base {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" into host and port. An IPv6 host must be in
// brackets; the brackets are not part of the result. Fails with "missing port in address" and
// the like when the text has no port or stray colons or brackets; the caller names the address.
inline Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [](std::string_view why) { return Fail(Error(std::string(why))); };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

// "host:port", with the host in brackets when it holds a colon (an IPv6 address).
inline std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Appended piece by piece: GCC 12 mistakes "[" + std::string(...) for an overlapping copy
  // (-Wrestrict) once this is inlined into an optimised build.
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

}  // namespace skeldrin::base
