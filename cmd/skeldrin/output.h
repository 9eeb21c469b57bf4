#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace skeldrin::cmd {

// A write to a pipe whose reader has gone (`skeldrin status | head -2`): it wanted no more.
extern const base::Error errClosedPipe;

// Writes s and flushes, reporting a stream that failed (a closed pipe, which wraps errClosedPipe,
// a full disk).
base::Status writeAll(std::ostream& out, std::string_view s);

// Text from the daemon made safe for a terminal: C0 controls and DEL are written as \xhh; C1
// controls (U+0080 to U+009F), the line and paragraph separators and the bidirectional
// embeddings, overrides and isolates (U+2028 to U+202E, U+2066 to U+2069) as \uhhhh; and a byte
// that is not part of valid UTF-8 as \xhh. Everything else stays as it is.
std::string shown(std::string_view s);

}  // namespace skeldrin::cmd
