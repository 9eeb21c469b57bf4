#pragma once

#include <cstddef>
#include <string>

namespace skeldrin::base {

// n random bytes from the system's cryptographic generator, as 2n lower-case hex digits.
std::string RandomHex(size_t n);

}  // namespace skeldrin::base
