#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace skeldrin::base {

// n random bytes from the system's cryptographic generator, as 2n lower-case hex digits.
Result<std::string> RandomHex(size_t n);

}  // namespace skeldrin::base
