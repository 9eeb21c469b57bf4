#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/time.h"

// Reading GitHub's JSON the way the client expects: unknown keys are ignored, an absent key or
// null leaves the value as it was, and a value of the wrong type is an error (thrown as a json
// type_error, which the request routine turns into its decode failure).
namespace skeldrin::github::wire {

using json = nlohmann::json;

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// Parses a body of at most maxBytes under base::ReadJSON's bounds; invalid UTF-8 inside strings
// is replaced rather than refused.
base::Result<json> Parse(std::string_view body, size_t maxBytes);

// The most of one text from an answer that is kept: names, titles, labels, URLs and messages
// reach the status, events and the log, so a longer one is cut.
inline constexpr size_t maxTextBytes = 1024;

// s when it has at most max bytes, else its first max bytes or fewer (no character is split)
// followed by "...".
std::string Cut(std::string_view s, size_t max);

// A text, cut at maxTextBytes.
void Read(const json& obj, const char* key, std::string& out);
// A text whole, for what is passed on unchanged and never shown (a runner's configuration,
// release notes, a file's content).
void ReadWhole(const json& obj, const char* key, std::string& out);
void Read(const json& obj, const char* key, int64_t& out);
void Read(const json& obj, const char* key, bool& out);
// An RFC 3339 time; absent or null leaves the zero time.
void Read(const json& obj, const char* key, base::Time& out);

// obj must be an object (or null, which reads as an empty one).
void ExpectObject(const json& obj, std::string_view what);
// v must be an array (or null, which reads as an empty one).
void ExpectArray(const json& v, std::string_view what);

}  // namespace skeldrin::github::wire
