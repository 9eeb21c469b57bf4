#pragma once

#include <span>
#include <string>
#include <string_view>

namespace skeldrin::base {

// s without leading and trailing ASCII white space (space, \t, \n, \r, \v, \f).
inline std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// s with ASCII letters in lower case; other bytes, UTF-8 included, stay as they are.
inline std::string ASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The bytes as lower-case hex digits, two per byte.
inline std::string Hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

}  // namespace skeldrin::base
