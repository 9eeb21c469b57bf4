/*
 * Turns text, byte counts and durations into the forms printed for people or pasted into a shell,
 * and reads durations back. Quote walks its input by decoded character and also serves QuoteCut
 * and the parser's error messages. ShellCommand joins what ShellWord and ShellFlag return, so
 * quoting is decided in ShellWord alone. The functions share no state, and the duration parser
 * accepts what the duration formatter writes.
 */
#include "internal/base/format.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "internal/base/utf8.h"

namespace skeldrin::base {
namespace {

// Characters that do not print on their own: controls, format characters, separators other than
// the ASCII space, private use and non-characters.
bool IsPrint(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  switch (r) {
    case 0x00A0:
    case 0x00AD:
    case 0x061C:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x2028:
    case 0x2029:
      return false;
    default:
      break;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The last two code points of each plane, such as U+FFFE and U+1FFFF; the mask ignores the plane
  // and the lowest bit.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  // Planes 15 and 16 are private use.
  if (r >= 0xF0000) return false;
  return true;
}

void AppendEscapedRune(std::string& out, int32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x80) {
    out += fmt::format("\\x{:02x}", r);
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", r);
  } else {
    out += fmt::format("\\U{:08x}", r);
  }
}

// Digits of v / 10^prec with trailing zeros of the fraction dropped: 1500, 3 -> "1.5".
std::string FormatFrac(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i)
    scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    // Padding to prec digits keeps the zeros after the point: 1050 with prec 3 leaves 50, padded
    // to "050", and gives "1.05" rather than "1.5".
    std::string digits = fmt::format("{:0{}}", frac, prec);
    while (!digits.empty() && digits.back() == '0')
      digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

std::string ShellWord(std::string_view s) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  // all_of holds for an empty range, so the empty word needs its own test: unquoted it would
  // vanish from the command, while '' stays an argument.
  if (!s.empty() && std::ranges::all_of(s, plain)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
    // written, and a new one is opened.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ShellFlag(std::string_view flag, std::string_view value) {
  const std::string word = ShellWord(value);
  // The test looks at the raw value, not the quoted word: the shell strips the quotes, so the flag
  // parser still sees the leading dash of '-my config'.
  return std::string(flag) + (value.starts_with('-') ? "=" : " ") + word;
}

std::string ShellCommand(std::initializer_list<ShellArg> args) {
  std::string out;
  for (const ShellArg& a : args) {
    // An empty out means the first argument, since even an empty word is printed as two quotes.
    if (!out.empty()) out += ' ';
    out += a.value ? ShellFlag(a.word, *a.value) : ShellWord(a.word);
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    // A negative rune marks a byte that does not decode; it is shown by its raw value.
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, len));
    } else {
      AppendEscapedRune(out, r);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string QuoteCut(std::string_view s, size_t max) {
  if (s.size() <= max) return Quote(s);
  // A character the cut splits is dropped whole, not escaped in parts.
  size_t end = 0;
  // s is longer than max here, so end stays inside it. With "abcé" and max 4, end stops at 3
  // because the two-byte é would reach 5, and 2 bytes are reported as left.
  while (end < max) {
    const size_t len = DecodeRune(s, end).second;
    if (end + len > max) break;
    end += len;
  }
  return fmt::format("{}… ({} more bytes)", Quote(s.substr(0, end)), s.size() - end);
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatSize(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  // The lower bound keeps 0, which every unit divides, from printing as "0 MiB". Sizes that are
  // not whole multiples fall through to a smaller unit, so no rounding takes place.
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the most negative value directly would overflow. Adding 1 first keeps it in range,
  // and the 1 is put back after the conversion to unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = FormatFrac(u, 3) + "\u00b5s";
    } else {
      out = FormatFrac(u, 6) + "ms";
    }
  } else {
    uint64_t secsNs = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    // Built from the right, with larger units put in front. Once there are hours the minutes are
    // printed even when zero, so 3600 s gives "1h0m0s".
    out = FormatFrac(secsNs, 9) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Reads an optional sign, then number and unit pairs whose nanoseconds are summed without sign;
// the sign is applied at the end. Units may come in any order and may repeat.
Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail(Errorf("time: invalid duration {}", Quote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone zero, signed or not, is the one number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, so the limit itself cannot wrap. The flag stays set, which
      // makes the wrapped value of later digits harmless.
      if (whole > (kMax - (s[i] - '0')) / 10) overflow = true;
      whole = whole * 10 + (s[i] - '0');
      ++i;
    }
    if (overflow) return invalid();
    bool hadWhole = i > 0;
    // Fraction: keep up to 18 digits, which is more than any unit can use.
    uint64_t frac = 0, scale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale < 1'000'000'000'000'000'000ULL) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        // Digits beyond the kept ones are still consumed, so that the unit is found after them.
        ++i;
      }
      hadFrac = i > start;
    }
    // "1." and ".5" both pass, but a point with no digit on either side does not.
    if (!hadWhole && !hadFrac) return invalid();
    size_t unitStart = i;
    // The unit runs to the next digit or point, so a space becomes part of it: "1h 2m" fails on
    // the unit "h ".
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9'))
      ++i;
    std::string_view unit = s.substr(unitStart, i - unitStart);
    if (unit.empty()) return Fail(Errorf("time: missing unit in duration {}", Quote(orig)));
    uint64_t mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      mult = 1'000;
    } else if (unit == "ms") {
      mult = 1'000'000;
    } else if (unit == "s") {
      mult = 1'000'000'000ULL;
    } else if (unit == "m") {
      mult = 60'000'000'000ULL;
    } else if (unit == "h") {
      mult = 3'600'000'000'000ULL;
    } else {
      return Fail(Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig)));
    }
    // Dividing the limit avoids an overflowing product: for hours it allows up to 2562047.
    if (whole > kMax / mult) return invalid();
    uint64_t v = whole * mult;
    if (frac > 0) {
      // The integer product could exceed 64 bits, hence the floating type. For "1.5h" this is 5 *
      // 3.6e12 / 10, or 1.8e12 ns; anything below a nanosecond is cut off.
      long double f = static_cast<long double>(frac) * static_cast<long double>(mult) /
                      static_cast<long double>(scale);
      v += static_cast<uint64_t>(f);
    }
    // The sum may reach one past the maximum only for the most negative value.
    if (v > kMax + 1 - total) return invalid();
    total += v;
    s.remove_prefix(i);
  }
  if (neg) {
    // This magnitude has no positive int64_t counterpart, so it cannot be reached by negation.
    return total == kMax + 1 ? Duration(std::numeric_limits<int64_t>::min())
                             : Duration(-static_cast<int64_t>(total));
  }
  if (total > kMax) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace skeldrin::base
