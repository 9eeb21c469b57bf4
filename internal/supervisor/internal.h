#pragma once

// Plain helpers of the supervisor, shared by its files and its tests.

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/config/config.h"
#include "internal/fleet/fleet.h"

namespace skeldrin::supervisor {

// The text used for events and lastError: denied access gets the hint about the token.
std::string describeAPIError(const base::Error& err);

// The newest line of the tail that is not blank, trimmed; empty when there is none.
std::string lastLine(const std::vector<std::string>& tail);

// n random bytes as 2n lower-case hex digits.
base::Result<std::string> randomHex(size_t n);

// The drain mode kept in state.json: Active when the file is absent.
base::Result<fleet::Mode> loadState(const std::filesystem::path& path);
// Writes the mode atomically (temporary file in the same folder, then a rename).
base::Status saveState(const std::filesystem::path& path, fleet::Mode mode);

// The poll period: the configured interval, stretched for many targets and repositories.
base::Duration pollIntervalFor(const config::Config& cfg);

// True when err is or wraps a GitHub answer with this HTTP status.
bool hasStatus(const base::Error& err, int status);

}  // namespace skeldrin::supervisor
