#include "internal/base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <vector>

namespace skeldrin::base {

Result<std::string> RandomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  if (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    char reason[256] = "random generator failed";
    if (unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, reason, sizeof reason);
    }
    return Fail(Errorf("read random bytes: {}", Error(reason)));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : buf) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace skeldrin::base
