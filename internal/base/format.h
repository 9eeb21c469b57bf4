#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace skeldrin::base {

using Duration = std::chrono::nanoseconds;

// The text in double quotes with backslash escapes: control characters, invalid UTF-8 and
// non-printing characters are escaped; printable non-ASCII characters stay as they are.
std::string Quote(std::string_view s);
// Quote of at most the first max bytes, and "… (N more bytes)" after it when s is longer: for
// what a file or a peer said, in a line a person reads.
std::string QuoteCut(std::string_view s, size_t max = 64);

// s as one word of a command that a POSIX shell reads back as s, so that a printed command
// pastes back and runs: as it is when it holds only letters, digits and @%+=:,./_-, else in
// single quotes, a single quote inside written as '\''.
std::string ShellWord(std::string_view s);

// A flag and its value as shell words that a flag parser reads back: "flag value", or
// "flag=value" when the value begins with a dash, which a parser would take for a flag.
std::string ShellFlag(std::string_view flag, std::string_view value);

// One argument of a command printed for the user to paste: a word (the program, a command, a
// switch, a name), or a flag with its value.
struct ShellArg {
  // A word reads as itself.
  ShellArg(const char* word) : word(word) {}         // NOLINT(google-explicit-constructor)
  ShellArg(const std::string& word) : word(word) {}  // NOLINT(google-explicit-constructor)
  ShellArg(std::string_view word) : word(word) {}    // NOLINT(google-explicit-constructor)
  ShellArg(std::string_view flag, std::string_view value) : word(flag), value(value) {}
  std::string_view word;
  std::optional<std::string_view> value;
};

// The one printer of a command the user pastes into a shell: each word quoted where the shell
// needs it (ShellWord), each flag's value as ShellFlag writes it.
std::string ShellCommand(std::initializer_list<ShellArg> args);

// A list as "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// A byte count as a limit reads: "16 MiB", "64 KiB", "3000 bytes".
std::string FormatSize(size_t bytes);

// Durations as "0s", "1.5µs", "250ms", "45s", "5m0s", "1h2m3.5s".
std::string FormatDuration(Duration d);

// Parses "300ms", "-1.5h", "2h45m"; units ns, us (µs), ms, s, m, h.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace skeldrin::base
