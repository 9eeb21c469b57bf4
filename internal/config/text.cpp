#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "internal/config/internal.h"

namespace skeldrin::config::detail {
namespace {

// Width of the UTF-8 sequence at the start of s, and its code point; an invalid byte counts as
// one character of width 1 (code point -1).
std::pair<size_t, int32_t> decodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {1, c};
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {2, ((c & 0x1F) << 6) | (b(1) & 0x3F)};
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {3, ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)};
    }
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {4, ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)};
    }
  }
  return {1, -1};
}

// The ASCII character that a code point lower-cases to, or 0 when it lower-cases to anything
// else. Besides A-Z only U+0130 (I with dot) and U+212A (Kelvin sign) land in ASCII.
char lowerASCII(int32_t r) {
  if (r >= 'A' && r <= 'Z') return static_cast<char>(r - 'A' + 'a');
  if (r >= 0 && r < 0x80) return static_cast<char>(r);
  if (r == 0x130) return 'i';
  if (r == 0x212A) return 'k';
  return 0;
}

std::string toChars(double v, std::chars_format f) {
  char buf[128];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, f);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

// The decimal exponent of v's shortest representation.
int exponentOf(double v) {
  std::string s = toChars(v, std::chars_format::scientific);
  size_t e = s.find('e');
  return e == std::string::npos ? 0 : std::atoi(s.c_str() + e + 1);
}

}  // namespace

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += sep;
    out += items[k];
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (; !s.empty(); ++n)
    s.remove_prefix(decodeRune(s).first);
  return n;
}

std::string sanitizeName(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto [width, r] = decodeRune(s);
    s.remove_prefix(width);
    char c = lowerASCII(r);
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += keep ? c : '-';
  }
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "mac";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  if (out.size() > 30) out.resize(30);
  return out;
}

std::string namePrefixFromHost(std::string_view host) {
  if (host.ends_with(".local")) host.remove_suffix(6);
  return sanitizeName(host);
}

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  int exp = exponentOf(v);
  if (exp < -4 || exp >= 6) return toChars(v, std::chars_format::scientific);
  return toChars(v, std::chars_format::fixed);
}

std::string formatFloatJSON(double v) {
  double abs = std::fabs(v);
  if (abs == 0 || (abs >= 1e-6 && abs < 1e21)) return toChars(v, std::chars_format::fixed);
  std::string s = toChars(v, std::chars_format::scientific);
  // e-07 becomes e-7, as JSON writers conventionally print it.
  size_t n = s.size();
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

}  // namespace skeldrin::config::detail
