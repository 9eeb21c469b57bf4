#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace skeldrin::base {

// Decodes the UTF-8 sequence at s[i]: its code point and length, or -1 and 1 where none starts
// (overlong forms, surrogates and values past U+10FFFF are not valid).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);

// The offset of the first byte at or after from that is not part of valid UTF-8; s.size() when
// there is none.
size_t FirstInvalidUTF8(std::string_view s, size_t from = 0);

bool ValidUTF8(std::string_view s);

// Characters that show as nothing: Unicode's format characters (category Cf) and the Hangul
// fillers, which a copy from a web page or a chat may carry along. The one rule of what a token
// or a runner label must not hide.
bool Invisible(int32_t r);

// Characters that act on the text instead of being part of it, and that nobody types back from
// what they see: the control characters (C0, DEL, C1) and the bidirectional embeddings,
// overrides and isolates, which turn what follows them around. The joiners and marks scripts
// write words with are not among them.
bool Steering(int32_t r);

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);
// s with every byte that is not part of valid UTF-8 written as \xhh (lower-case hex).
std::string EscapeInvalidUTF8(std::string_view s);

}  // namespace skeldrin::base
