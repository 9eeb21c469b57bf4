/*
 * Holds JSON text to its limits before a parser sees it and tidies what the parser says.
 * PrepareJSON runs the scan of JSONWithinBounds first and only then replaces invalid UTF-8, so the
 * limits apply to the bytes as they came in. Payload offsets count from 0, while the messages
 * count bytes from 1.
 */
#include "internal/base/json.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/jsondepth.h"
#include "internal/base/utf8.h"

namespace skeldrin::base {

Status JSONWithinNesting(std::string_view text, size_t max) {
  const size_t at = JSONTooDeepAt(text, max);
  if (at == std::string_view::npos) return {};
  return Fail(
      Error::WithPayload(JSONTooDeep{.offset = at, .max = max},
                         fmt::format("nested more than {} levels deep at byte {}", max, at + 1)));
}

namespace {

bool EndsToken(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' || c == '[' ||
         c == ']' || c == '{' || c == '}' || c == '"';
}

Error TooLarge(JSONTooLarge::Bound bound, size_t offset, size_t max) {
  std::string text;
  switch (bound) {
    case JSONTooLarge::Bound::Text:
      text = fmt::format("longer than {} bytes", max);
      break;
    case JSONTooLarge::Bound::Value:
      text = fmt::format("a value longer than {} bytes at byte {}", max, offset + 1);
      break;
    case JSONTooLarge::Bound::Values:
      text = fmt::format("more than {} values at byte {}", max, offset + 1);
      break;
  }
  return Error::WithPayload(JSONTooLarge{.bound = bound, .offset = offset, .max = max},
                            std::move(text));
}

}  // namespace

Status JSONWithinBounds(std::string_view text, const JSONRules& rules) {
  using Bound = JSONTooLarge::Bound;
  if (text.size() > rules.maxBytes.max)
    return Fail(TooLarge(Bound::Text, rules.maxBytes.max, rules.maxBytes.max));
  size_t depth = 0;
  // The top value, one per comma, one per array or object less one per empty one.
  size_t values = 1;
  // Lets a closing bracket tell whether its array or object was empty, even with blanks between,
  // as in "[ ]".
  char last = 0;  // the latest character outside strings and blanks
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char before = last;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') last = c;
    size_t end = i;
    if (c == '"') {
      // Its raw bytes: an escape counts as what it is written with.
      for (end = i + 1; end < text.size() && text[end] != '"'; ++end) {
        if (text[end] == '\\') ++end;
      }
      // An unclosed string that ends in a backslash leaves end one past the text, hence the min.
      if (std::min(end, text.size()) - i - 1 > rules.maxValue)
        return Fail(TooLarge(Bound::Value, i, rules.maxValue));
      i = end;
      continue;
    }
    if (c == '[' || c == '{') {
      // Counted now, judged at the next comma or the end, once known not to be empty.
      ++values;
      if (++depth > rules.maxNesting) {
        return Fail(Error::WithPayload(
            JSONTooDeep{.offset = i, .max = rules.maxNesting},
            fmt::format("nested more than {} levels deep at byte {}", rules.maxNesting, i + 1)));
      }
      continue;
    } else if (c == ']' || c == '}') {
      // A stray close must not take the unsigned depth below 0, where it would wrap to a huge
      // value; the parser reports the stray bracket.
      if (depth > 0) --depth;
      if ((before == '[' || before == '{') && values > 1) --values;
      continue;
    } else if (c != ',' && !EndsToken(c)) {
      // A number or a literal, or whatever else the parser will refuse.
      while (end < text.size() && !EndsToken(text[end]))
        ++end;
      if (end - i > rules.maxValue) return Fail(TooLarge(Bound::Value, i, rules.maxValue));
      // Steps back one so that the loop's ++i lands on the character that ended the token, which
      // may be a comma or bracket that counts.
      i = end - 1;
      continue;
    } else if (c != ',') {
      continue;
    }
    // With at most 5 values, "[1, [2, {}], []]" stands at 5 after the inner array closes, and the
    // comma at offset 11 makes it 6, so it fails at byte 12.
    if (++values > rules.maxValues) return Fail(TooLarge(Bound::Values, i, rules.maxValues));
  }
  // Catches what no later comma judged: "[[1]]" holds 3 values and not one comma.
  if (values > rules.maxValues) return Fail(TooLarge(Bound::Values, text.size(), rules.maxValues));
  return {};
}

namespace detail {

// The result views either the caller's text or storage, so both must outlive its use.
Result<std::string_view> PrepareJSON(std::string_view text, const JSONRules& rules,
                                     std::string& storage) {
  if (auto ok = JSONWithinBounds(text, rules); !ok) return Fail(ok.error());
  if (!rules.replaceInvalidUTF8 || ValidUTF8(text)) return text;
  storage = ReplaceInvalidUTF8(text);
  return std::string_view(storage);
}

Error JSONSyntaxError(std::string_view what) {
  // Cuts through the first "] " only when the tag opens the message, since the parser's own words
  // may hold brackets too.
  if (size_t close = what.find("] "); what.starts_with("[json.exception") && close != what.npos)
    what.remove_prefix(close + 2);
  return Error(std::string(what));
}

}  // namespace detail

bool IsJSON(std::string_view text, const JSONRules& rules) {
  std::string storage;
  auto ready = detail::PrepareJSON(text, rules, storage);
  return ready && nlohmann::json::accept(ready->begin(), ready->end());
}

}  // namespace skeldrin::base
