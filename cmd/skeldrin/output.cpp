/*
 * Turns failed stream writes into error values, keeping a closed pipe apart from other causes, and
 * rewrites text bound for a terminal so that control characters show as escapes.
 */
#include "cmd/skeldrin/output.h"

#include <fmt/format.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/utf8.h"

namespace skeldrin::cmd {

const base::Error errClosedPipe(base::ErrnoText(EPIPE));

base::Status writeAll(std::ostream& out, std::string_view s) {
  // A stream that failed stays failed without touching errno: it remembers a closed pipe here.
  static const int closedPipe = std::ios_base::xalloc();
  if (out.iword(closedPipe) != 0) return base::Fail(errClosedPipe);
  // Cleared first, so that an errno left by some earlier call is not reported as the cause of this
  // write's failure.
  errno = 0;
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
  out.flush();
  if (out) return {};
  int e = errno;
  if (e == EPIPE) {
    out.iword(closedPipe) = 1;
    return base::Fail(errClosedPipe);
  }
  return base::Fail(base::Error(e != 0 ? base::ErrnoText(e) : "write failed"));
}

std::string shown(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = base::DecodeRune(s, i);
    if (r < 0x20 || r == 0x7F) {  // an invalid byte decodes as -1
      // Prints the byte at i, not r, which is -1 for an invalid byte: a stray 0xFF becomes \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if ((r >= 0x80 && r <= 0x9F) || (r >= 0x2028 && r <= 0x202E) ||
               (r >= 0x2066 && r <= 0x2069)) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace skeldrin::cmd
