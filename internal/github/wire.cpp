#include "internal/github/wire.h"

#include <fmt/format.h>

#include <limits>

namespace skeldrin::github::wire {
namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when the byte there starts none.
size_t SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t r;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return len;
}

[[noreturn]] void TypeError(const char* key, std::string_view want, const json& got) {
  throw json::type_error::create(
      302, fmt::format("field {}: want {}, got {}", base::Quote(key), want, got.type_name()), &got);
}

// Offset of the first byte that is not part of valid UTF-8; s.size() when there is none.
size_t FirstInvalid(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = SequenceLength(s, i);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

}  // namespace

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = FirstInvalid(s, i);
    out.append(s.substr(i, bad - i));
    if (bad == s.size()) break;
    out += "\xEF\xBF\xBD";
    i = bad + 1;
  }
  return out;
}

json Parse(std::string_view body) {
  if (FirstInvalid(body, 0) == body.size()) return json::parse(body);
  return json::parse(ValidUTF8(body));
}

void Read(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) TypeError(key, "string", *it);
  out = it->get<std::string>();
}

void Read(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      TypeError(key, "64-bit integer", *it);
    }
    out = static_cast<int64_t>(v);
    return;
  }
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
