#pragma once

// The serve command's log files.

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace skeldrin::cmd {

// serve's log files (in config::DefaultLogDir): the redirection of two descriptors (standard
// output's and standard error's) to skeldrin.out.log and skeldrin.err.log in dir, appending. A
// file that an earlier run filled to maxBytes becomes "<file>.1" first; while the daemon runs,
// its log rotates at the same size (base::RotatingFileSink), so the two take at most twice it.
inline constexpr uint64_t logFileMaxBytes = uint64_t{10} << 20;
inline constexpr const char* errLogName = "skeldrin.err.log";
base::Status redirectToLogFiles(const std::string& dir, int outFd, int errFd,
                                uint64_t maxBytes = logFileMaxBytes);

// SIGSYS and SIGTRAP that another process sent are ignored; one the kernel raises for a fault of
// this process keeps its default and ends it.
void ignoreSentFaultSignals();

}  // namespace skeldrin::cmd
