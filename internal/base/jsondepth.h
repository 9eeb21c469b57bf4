#pragma once

#include <cstddef>
#include <string_view>

namespace skeldrin::base {

// The offset of the bracket that nests JSON text deeper than max (brackets in strings do not
// count), or npos. A linear scan, cheap enough to run before a parser that recurses builds
// anything.
inline size_t JSONTooDeepAt(std::string_view data, size_t max) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace skeldrin::base
