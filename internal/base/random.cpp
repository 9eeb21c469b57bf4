#include "internal/base/random.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace skeldrin::base {

std::string RandomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  if (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    // Without randomness no token or name can be made safely; this is not a recoverable state.
    throw std::runtime_error("random generator failed");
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
