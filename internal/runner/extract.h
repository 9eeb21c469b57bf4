#pragma once

// The archive extractor, on its own for the app's updater.

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace skeldrin::runner::detail {

// An entry name as a path relative to the extraction root; "" for the root itself.
base::Result<std::string> safeRel(std::string_view name);
// Extracts a gzip-compressed tar archive into the existing folder dest.
base::Status extractTarGz(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace skeldrin::runner::detail
