#pragma once

// The one reader of JSON that comes from outside (files, the daemon's answers, GitHub's): every
// parse of such text in the daemon, the command line and the app goes through ReadJSON (the app's
// Qt reads through its adapter of the same rule), and scripts/check-json-readers holds the code
// to that.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace skeldrin::base {

// Arrays and objects inside one another: every document read nests a few; a deep one would
// only make the parser's tree (and anything that walks it) grow without bound.
inline constexpr size_t kMaxJSONNesting = 64;

// One string (a key included) or number, in bytes of the text: what any document read holds is
// far shorter; a longer one would only cost memory.
inline constexpr size_t kMaxJSONValue = 1 << 20;
// The values a document holds, counted over all its arrays and objects: each costs the tree far
// more than the two bytes of text it may take.
inline constexpr size_t kMaxJSONValues = 1 << 18;

// The payload (As) of the error of a document nested deeper than its bound.
struct JSONTooDeep {
  size_t offset;  // of the bracket that goes past the bound
  size_t max;
};

// The payload (As) of the error of a document larger than a bound of its rules.
struct JSONTooLarge {
  enum class Bound { Text, Value, Values };
  Bound bound;
  size_t offset;  // where the text passes it
  size_t max;
};

// The most bytes of text a reader takes: each caller states its own, as what it reads decides it.
struct JSONBytes {
  explicit constexpr JSONBytes(size_t max) : max(max) {}
  size_t max;
};

struct JSONRules {
  JSONBytes maxBytes;
  size_t maxNesting = kMaxJSONNesting;
  size_t maxValue = kMaxJSONValue;
  size_t maxValues = kMaxJSONValues;
  // Invalid UTF-8 inside strings becomes U+FFFD instead of failing the read.
  bool replaceInvalidUTF8 = false;
  // Only the first value counts; what follows it is not read.
  bool firstValueOnly = false;
};

// Whether text nests arrays and objects at most max deep (brackets in strings do not count),
// else the error ReadJSON fails with. A linear scan that builds nothing.
Status JSONWithinNesting(std::string_view text, size_t max = kMaxJSONNesting);

// Whether text keeps every bound of rules (its size, its nesting, each value's length, the count
// of its values), else the error ReadJSON fails with. A linear scan that builds nothing: the rule
// a reader that is not this one (the app's Qt reader) applies before it parses.
Status JSONWithinBounds(std::string_view text, const JSONRules& rules);

namespace detail {
// The text to hand the parser: the nesting checked (a linear scan that builds nothing) and,
// when the rules say so, invalid UTF-8 replaced into storage.
Result<std::string_view> PrepareJSON(std::string_view text, const JSONRules& rules,
                                     std::string& storage);
// The parser's account of the fault, without its "[json.exception...] " tag.
Error JSONSyntaxError(std::string_view what);
}  // namespace detail

// One JSON value read from text under rules. A document past a bound fails before the parser
// builds anything: nested too deep with a JSONTooDeep payload, too large with a JSONTooLarge one.
template <class J = nlohmann::json>
Result<J> ReadJSON(std::string_view text, const JSONRules& rules) {
  std::string storage;
  auto ready = detail::PrepareJSON(text, rules, storage);
  if (!ready) return Fail(ready.error());
  try {
    if (!rules.firstValueOnly) return J::parse(ready->begin(), ready->end());
    J out;
    nlohmann::detail::json_sax_dom_parser<J> sax(out, true);
    (void)J::sax_parse(ready->begin(), ready->end(), &sax, nlohmann::json::input_format_t::json,
                       false);
    return out;
  } catch (const typename J::exception& e) {
    return Fail(detail::JSONSyntaxError(e.what()));
  }
}

// Walks text's JSON through a SAX handler under the same bounds, building nothing; whether the
// walk went through. A document past a bound is not walked.
template <class J, class SAX>
bool WalkJSON(std::string_view text, SAX* sax, const JSONRules& rules) {
  std::string storage;
  auto ready = detail::PrepareJSON(text, rules, storage);
  if (!ready) return false;
  return J::sax_parse(ready->begin(), ready->end(), sax, nlohmann::json::input_format_t::json,
                      !rules.firstValueOnly);
}

// Whether text is one JSON value within the rules; nothing is built.
bool IsJSON(std::string_view text, const JSONRules& rules);

}  // namespace skeldrin::base
