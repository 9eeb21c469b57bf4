/*
 * Decodes and checks UTF-8, classifies code points, and rewrites strings that contain invalid
 * bytes. DecodeRune holds the validity rules; FirstInvalidUTF8 steps through a string with it, and
 * the validity test and both replacement functions build on that scan. An invalid sequence is
 * dealt with one byte at a time, so scanning resumes at the very next byte.
 */
#include "internal/base/utf8.h"

namespace skeldrin::base {

// The caller must ensure i < s.size(), because the lead byte is read unchecked. A failure reports
// length 1 however long the sequence claimed to be.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t len;
  int32_t r;
  int32_t min;
  // The high bits of the lead byte give the length, and min is the smallest code point that needs
  // that length.
  if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Comparing with min catches overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

bool Invisible(int32_t r) {
  struct Range {
    int32_t lo, hi;
  };
  static constexpr Range kInvisible[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},
      {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},
      {0x2066, 0x206F},   {0x3164, 0x3164},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (const Range& range : kInvisible) {
    if (r >= range.lo && r <= range.hi) return true;
  }
  return false;
}

bool Steering(int32_t r) {
  return (r >= 0 && r < 0x20) || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// from should be at a character boundary; starting inside a sequence reports its continuation byte
// as invalid.
size_t FirstInvalidUTF8(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(s, i);
    if (r < 0) return i;
    i += len;
  }
  return i;
}

bool ValidUTF8(std::string_view s) {
  return FirstInvalidUTF8(s) == s.size();
}

namespace {

// s with each byte that is not part of valid UTF-8 replaced by what instead makes of it.
template <typename F>
std::string replaceInvalidBytes(std::string_view s, F instead) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // The valid stretch is copied in one piece, then a single bad byte is replaced. A truncated E2
    // 82 therefore yields two replacements, as 82 cannot start a sequence either.
    size_t bad = FirstInvalidUTF8(s, i);
    out.append(s.substr(i, bad - i));
    if (bad == s.size()) break;
    instead(out, static_cast<unsigned char>(s[bad]));
    i = bad + 1;
  }
  return out;
}

}  // namespace

std::string ReplaceInvalidUTF8(std::string_view s) {
  return replaceInvalidBytes(s, [](std::string& out, unsigned char) { out += "\xEF\xBF\xBD"; });
}

std::string EscapeInvalidUTF8(std::string_view s) {
  return replaceInvalidBytes(s, [](std::string& out, unsigned char b) {
    constexpr char hex[] = "0123456789abcdef";
    out += "\\x";
    // High nibble first, so byte 0xFF is written as \xff.
    out += hex[b >> 4];
    out += hex[b & 0xF];
  });
}

}  // namespace skeldrin::base
