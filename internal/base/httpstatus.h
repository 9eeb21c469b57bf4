#pragma once

#include <string_view>

namespace skeldrin::base {

// The reason phrase of an HTTP status code ("Not Found"); "" for a code it does not know.
std::string_view HTTPStatusText(int code);

}  // namespace skeldrin::base
