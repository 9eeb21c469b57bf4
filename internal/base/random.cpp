/*
 * Draws bytes from OpenSSL's generator and returns them as hex, or an error carrying OpenSSL's
 * queued reason if there is one.
 */
#include "internal/base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <vector>

#include "internal/base/strings.h"

namespace skeldrin::base {

Result<std::string> RandomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  // Zero bytes skip the generator and give an empty string.
  if (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    char reason[256] = "random generator failed";
    if (unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, reason, sizeof reason);
    }
    return Fail(Errorf("read random bytes: {}", Error(reason)));
  }
  return Hex(buf);
}

}  // namespace skeldrin::base
