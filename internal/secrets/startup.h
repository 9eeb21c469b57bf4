#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace skeldrin::secrets {

// The oldest vault cache that serve's token source accepts.
inline constexpr base::Duration TokenRecheck = std::chrono::minutes(5);
// A refused start-up read is tried this many times, this far apart.
inline constexpr int StartupTokenAttempts = 7;
inline constexpr base::Duration StartupTokenWait = std::chrono::seconds(10);

using Loader = std::function<base::Result<std::string>()>;
// Waits; false when ctx ended first.
using Sleeper = std::function<bool(const base::Context&, base::Duration)>;

// Calls load until it succeeds, fails other than by a refusal (vault::ErrDenied), or has been
// refused StartupTokenAttempts times, logging each refusal and waiting StartupTokenWait between.
base::Status RetryDenied(const base::Context& ctx, const Loader& load, const base::Logger& log,
                         const Sleeper& sleep = base::Sleep);

// Serve's start-up read of the token: RetryDenied over LoadToken. The token stays in the vault's
// cache, where DaemonTokenSource finds it.
base::Status LoadStartupToken(const base::Context& ctx, const base::Logger& log);

// Serve's token source for the GitHub client: the environment's token every time, else the vault's,
// read again once its cache is TokenRecheck old.
base::Result<std::string> DaemonTokenSource();

}  // namespace skeldrin::secrets
