#pragma once

// The serve command's log files.

#include <string>

#include "internal/base/error.h"

namespace skeldrin::cmd {

// serve's log files (in config::DefaultLogDir): the redirection of two descriptors (standard
// output's and standard error's) to skeldrin.out.log and skeldrin.err.log in dir, appending.
base::Status redirectToLogFiles(const std::string& dir, int outFd, int errFd);

}  // namespace skeldrin::cmd
