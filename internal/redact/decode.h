#pragma once

// The escapes a text may write a secret's characters in: percent escapes, backslash escapes
// (JSON's and C's) and HTML character references.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace skeldrin::redact {

int hexDigit(char c);

void appendUTF8(std::string& out, uint32_t cp);

// The escape at raw[i] (a '%', a backslash or an ampersand) decoded into bytes; its written
// length, 0 when it is none.
size_t decodeEscape(std::string_view raw, size_t i, std::string& bytes);

// Where the first of '%', a backslash or '&' stands in raw at or after from, or npos.
size_t findEscape(std::string_view raw, size_t from);

}  // namespace skeldrin::redact
