#pragma once

#include <ostream>
#include <string_view>

#include "internal/base/error.h"

namespace skeldrin::cmd {

// Writes s and flushes, reporting a stream that failed (a closed pipe, a full disk).
base::Status writeAll(std::ostream& out, std::string_view s);

}  // namespace skeldrin::cmd
