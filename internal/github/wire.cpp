/*
 * Copies fields out of parsed JSON into typed variables, throwing a json exception that names the
 * field when a value does not fit. Callers parse a body, check its shape with ExpectObject or
 * ExpectArray, then call a Read overload per field. Each Read assigns only after its checks pass,
 * so a throw leaves the target untouched.
 */
#include "internal/github/wire.h"

#include <fmt/format.h>

#include <limits>

#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace skeldrin::github::wire {
namespace {

[[noreturn]] void TypeError(const char* key, std::string_view want, const json& got) {
  throw json::type_error::create(
      302, fmt::format("field {}: want {}, got {}", base::Quote(key), want, got.type_name()), &got);
}

}  // namespace

std::string ValidUTF8(std::string_view s) {
  return base::ReplaceInvalidUTF8(s);
}

base::Result<json> Parse(std::string_view body, size_t maxBytes) {
  return base::ReadJSON(body, {.maxBytes = base::JSONBytes(maxBytes), .replaceInvalidUTF8 = true});
}

std::string Cut(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[n] is the first byte dropped; while it is a continuation byte (10xxxxxx), the cut falls
  // inside a character. Cutting "aé" (3 bytes) at 2 steps back to 1 and gives "a...". Three steps
  // suffice, as UTF-8 characters have at most four bytes. The dots come on top of max.
  size_t n = max;
  // Back to the first byte of a character the cut would split.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++i)
    --n;
  return std::string(s.substr(0, n)) + "...";
}

void ReadWhole(const json& obj, const char* key, std::string& out) {
  // find returns end() on anything but an object, so a null obj reads as empty, but so would an
  // array: hence ExpectObject.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) TypeError(key, "string", *it);
  out = it->get<std::string>();
}

void Read(const json& obj, const char* key, std::string& out) {
  ReadWhole(obj, key, out);
  if (out.size() > maxTextBytes) out = Cut(out, maxTextBytes);
}

void Read(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    // 9223372036854775808 would turn negative in the cast below.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      TypeError(key, "64-bit integer", *it);
    }
    out = static_cast<int64_t>(v);
    return;
  }
  // Negative integers pass here; floats are refused, even 1.0.
  if (!it->is_number_integer()) TypeError(key, "integer", *it);
  out = it->get<int64_t>();
}

void Read(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_boolean()) TypeError(key, "boolean", *it);
  out = it->get<bool>();
}

void Read(const json& obj, const char* key, base::Time& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) TypeError(key, "time", *it);
  auto t = base::ParseRFC3339(it->get_ref<const std::string&>());
  if (!t) {
    // The type was right but the text was not a time, hence other_error rather than type_error.
    throw json::other_error::create(
        501, fmt::format("field {}: {}", base::Quote(key), t.error().Text()), &*it);
  }
  out = *t;
}

void ExpectObject(const json& obj, std::string_view what) {
  if (!obj.is_object() && !obj.is_null()) {
    throw json::type_error::create(
        302, fmt::format("{}: want object, got {}", what, obj.type_name()), &obj);
  }
}

void ExpectArray(const json& v, std::string_view what) {
  if (!v.is_array() && !v.is_null()) {
    throw json::type_error::create(302, fmt::format("{}: want array, got {}", what, v.type_name()),
                                   &v);
  }
}

}  // namespace skeldrin::github::wire
