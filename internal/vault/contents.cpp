/*
 * Turns the vault's JSON text into a Contents and back. Decode has the whole text validated first,
 * then walks the top-level object with small scanners that rely on that check, keeping each value
 * as a raw slice, and finally takes the version and the token out of the collected fields. Encode
 * adds those two again, compacts the raw values and joins the members in byte order of their keys.
 * Unknown values are never parsed into numbers or objects, since writing them again could change
 * them.
 */
#include "internal/vault/contents.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/vault/backend.h"
#include "internal/vault/errors.h"

namespace skeldrin::vault {
namespace {

const base::Error ErrNotObject("vault: corrupt (not a JSON object)");
const base::Error ErrMissingVersion("vault: corrupt (missing version)");
const base::Error ErrTokenNotString("vault: corrupt (githubToken is not a string)");

// JSON's own four white space characters; std::isspace accepts more and depends on the locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i]))
    i++;
  return i;
}

// The index just past the string token that starts at s[i] == '"'.
size_t SkipString(std::string_view s, size_t i) {
  // Stepping over the byte after a backslash keeps an escaped quote from ending the token: for
  // "a\"b" starting at 0 the result is 6.
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The index just past the value that starts at s[i]; s is known to be valid JSON.
size_t SkipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    // One depth for both bracket kinds is enough in valid JSON. Strings are jumped whole so that
    // brackets inside them don't count: in [1,{"a":"]"}] the depth goes 1, 2, 1, 0.
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      i++;
    }
    return i;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']')
    i++;
  return i;
}

// Moves i past what it handled: three bytes for a line separator, otherwise one, so other
// multi-byte characters are copied over several calls. i must be inside s. Quotes, backslashes and
// control characters are not escaped here.
void AppendEscapedRune(std::string& out, std::string_view s, size_t& i) {
  // U+2028 and U+2029 end lines in JavaScript; keep them escaped like the other writers do.
  if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") {
    out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    i += 3;
    return;
  }
  switch (s[i]) {
    case '<':
      out += "\\u003c";
      break;
    case '>':
      out += "\\u003e";
      break;
    case '&':
      out += "\\u0026";
      break;
    default:
      out += s[i];
  }
  i++;
}

// A JSON value's text without insignificant white space, with <, >, & and U+2028/9 in strings
// escaped.
std::string Compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (IsSpace(c)) {
      i++;
      continue;
    }
    if (c != '"') {
      out += c;
      i++;
      continue;
    }
    out += '"';
    i++;
    while (i < raw.size() && raw[i] != '"') {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        out += raw.substr(i, 2);
        i += 2;
        continue;
      }
      AppendEscapedRune(out, raw, i);
    }
    if (i < raw.size()) {
      out += '"';
      i++;
    }
  }
  return out;
}

std::string QuoteJSON(std::string_view text) {
  std::string s = base::ReplaceInvalidUTF8(text);
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += s[i++];
    } else if (c == '\n') {
      out += "\\n";
      i++;
    } else if (c == '\r') {
      out += "\\r";
      i++;
    } else if (c == '\t') {
      out += "\\t";
      i++;
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      i++;
    } else {
      AppendEscapedRune(out, s, i);
    }
  }
  out += '"';
  return out;
}

base::Result<std::string> DecodeString(std::string_view token) {
  if (auto j = base::ReadJSON(token, {.maxBytes = base::JSONBytes(File::MaxFileSize)});
      j && j->is_string()) {
    return j->get<std::string>();
  }
  return base::Fail(base::Error("not a JSON string"));
}

// The version as Go reads an int64: null is 0; anything but an integer literal in range fails.
std::optional<int64_t> ParseVersion(std::string_view raw) {
  // Decode refuses this 0 as below 1, so a null version is reported as missing.
  if (raw == "null") return 0;
  size_t digits = raw.starts_with('-') ? 1 : 0;
  if (digits == raw.size()) return std::nullopt;
  for (size_t i = digits; i < raw.size(); i++) {
    if (raw[i] < '0' || raw[i] > '9') return std::nullopt;
  }
  if (raw.size() - digits > 1 && raw[digits] == '0') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // An overflow shows in ec: 9223372036854775808, one past the largest int64_t, fails here.
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<Contents> Decode(std::string_view data) {
  // The views below point into this repaired copy, not into data; what is kept of them is copied
  // into fields.
  std::string text = base::ReplaceInvalidUTF8(data);
  if (!base::IsJSON(text, {.maxBytes = base::JSONBytes(File::MaxFileSize)}))
    return base::Fail(ErrNotObject);
  std::string_view s = text;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return base::Fail(ErrNotObject);

  std::map<std::string, std::string> fields;
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] != '}') {
    size_t keyEnd = SkipString(s, i);
    auto key = DecodeString(s.substr(i, keyEnd - i));
    if (!key) return base::Fail(ErrNotObject);
    i = SkipSpace(s, keyEnd);
    i = SkipSpace(s, i + 1);  // the colon
    size_t valueEnd = SkipValue(s, i);
    fields[*key] = std::string(s.substr(i, valueEnd - i));  // a repeated key: the last one wins
    i = SkipSpace(s, valueEnd);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }

  auto v = fields.find("v");
  if (v == fields.end()) return base::Fail(ErrMissingVersion);
  std::optional<int64_t> version = ParseVersion(v->second);
  if (!version || *version < 1) return base::Fail(ErrMissingVersion);
  // Comes before the token check, so a newer format that stores the token in another way is
  // reported as newer, not as corrupt.
  if (*version > Version)
    return base::Fail(base::Errorf("{} (format v{})", ErrNewerVersion, *version));

  Contents c;
  if (auto t = fields.find("githubToken"); t != fields.end()) {
    if (t->second != "null") {
      auto token = DecodeString(t->second);
      if (!token) return base::Fail(ErrTokenNotString);
      c.GitHubToken = std::move(*token);
    }
    fields.erase(t);
  }
  fields.erase("v");
  c.other_ = std::move(fields);
  return c;
}

base::Result<std::string> Contents::Encode() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, raw] : other_)
    out[k] = Compact(raw);
  out["v"] = std::to_string(Version);
  if (!GitHubToken.empty()) out["githubToken"] = QuoteJSON(GitHubToken);
  std::string s = "{";
  for (const auto& [k, v] : out) {
    if (s.size() > 1) s += ',';
    s += QuoteJSON(k);
    s += ':';
    s += v;
  }
  s += '}';
  return s;
}

}  // namespace skeldrin::vault
