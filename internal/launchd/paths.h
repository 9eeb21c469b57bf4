#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

namespace skeldrin::launchd::detail {

// Creates path and its missing parents with mode (less the umask); an existing folder is fine.
base::Status mkdirAll(const std::string& path, mode_t mode);

}  // namespace skeldrin::launchd::detail
