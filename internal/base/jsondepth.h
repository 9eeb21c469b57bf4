#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

namespace skeldrin::base {

// How a scan over bracketed text reads it: which quotes open a string (its brackets do not
// count, a backslash escapes its next character) and which brackets nest.
struct BracketScan {
  std::string_view opens = "[{";
  std::string_view closes = "]}";
  std::string_view quotes = "\"";
  // Text that is no JSON: a line break ends a string left open, and an apostrophe inside a word
  // opens none.
  bool prose = false;
};

// Walks data from begin, past its strings, and calls step(i, depth, opened) at each bracket
// after it changes the depth (a close at depth 0 changes nothing); the offset where step first
// returns true, or npos. A linear scan, cheap enough to run before a parser that recurses builds
// anything.
template <class Step>
size_t ScanBrackets(std::string_view data, size_t begin, const BracketScan& how, Step step) {
  size_t depth = 0;
  char quote = 0;
  for (size_t i = begin; i < data.size(); ++i) {
    const char c = data[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote || (how.prose && c == '\n')) {
        quote = 0;
      }
    } else if (how.quotes.find(c) != std::string_view::npos) {
      if (!how.prose || c != '\'' || i == 0 ||
          !std::isalnum(static_cast<unsigned char>(data[i - 1])))
        quote = c;
    } else if (how.opens.find(c) != std::string_view::npos) {
      if (step(i, ++depth, true)) return i;
    } else if (how.closes.find(c) != std::string_view::npos && depth > 0) {
      if (step(i, --depth, false)) return i;
    }
  }
  return std::string_view::npos;
}

// The offset of the close that matches the bracket at data[begin], or npos when it does not
// close.
inline size_t BracketClose(std::string_view data, size_t begin, const BracketScan& how = {}) {
  return ScanBrackets(data, begin, how, [](size_t, size_t depth, bool) { return depth == 0; });
}

// The offset of the bracket that nests JSON text deeper than max (brackets in strings do not
// count), or npos.
inline size_t JSONTooDeepAt(std::string_view data, size_t max) {
  return ScanBrackets(data, 0, {},
                      [max](size_t, size_t depth, bool opened) { return opened && depth > max; });
}

}  // namespace skeldrin::base
