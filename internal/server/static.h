#pragma once

#include <string_view>

#include "internal/server/embedded.h"
#include "internal/server/http.h"

namespace skeldrin::server {

// Serves the files of root under the URL prefix (for example "/static/"): content type by
// extension, length, byte ranges. Folders are never listed: a path ending in "/" is 404, and
// ".../index.html" redirects to its folder like any file server does.
Handler staticFiles(FS root, std::string_view prefix);

// The content type of a file by its name's extension, else by a look at its bytes.
std::string contentType(std::string_view name, std::string_view data);

}  // namespace skeldrin::server
