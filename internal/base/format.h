#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace skeldrin::base {

using Duration = std::chrono::nanoseconds;

// The text in double quotes with backslash escapes: control characters, invalid UTF-8 and
// non-printing characters are escaped; printable non-ASCII characters stay as they are.
std::string Quote(std::string_view s);

// s as one word of a command that a POSIX shell reads back as s, so that a printed command
// pastes back and runs: as it is when it holds only letters, digits and @%+=:,./_-, else in
// single quotes, a single quote inside written as '\''.
std::string ShellWord(std::string_view s);

// A flag and its value as shell words that a flag parser reads back: "flag value", or
// "flag=value" when the value begins with a dash, which a parser would take for a flag.
std::string ShellFlag(std::string_view flag, std::string_view value);

// A list as "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// Durations as "0s", "1.5µs", "250ms", "45s", "5m0s", "1h2m3.5s".
std::string FormatDuration(Duration d);

// Parses "300ms", "-1.5h", "2h45m"; units ns, us (µs), ms, s, m, h.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace skeldrin::base
