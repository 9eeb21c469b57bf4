#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skeldrin::server {

// s with its %XX escapes decoded (and "+" as a blank when plusIsSpace); nullopt when an escape is
// malformed.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace);
// A path with its escapes decoded; a path with a malformed escape stays as it is.
std::string PathUnescape(std::string_view s);

// The pairs of a query string in order, decoded; pairs that do not decode, or that hold a ";",
// are left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);

// The lexically shortest path equal to p ("." and ".." segments and repeated slashes removed),
// rooted at "/", keeping a trailing slash.
std::string CleanPath(std::string_view p);

// The host part of a URL ("host:port" as written, brackets kept), "" when it has none; nullopt
// when the URL does not parse.
std::optional<std::string> URLHost(std::string_view rawURL);

std::string HTMLEscape(std::string_view s);

}  // namespace skeldrin::server
