#pragma once

#include <sys/types.h>

#include <filesystem>

#include "internal/base/error.h"

namespace skeldrin::base {

// Creates path and its missing parents with mode (less the umask). A folder that is already
// there, or that appears meanwhile, is fine; anything else in the way is "mkdir <path>: not a
// directory".
Status MkdirAll(const std::filesystem::path& path, mode_t mode);

}  // namespace skeldrin::base
