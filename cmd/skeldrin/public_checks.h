#pragma once

// The public-repository guard over a loaded configuration, and its passes over every target,
// as setup and serve use them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/skeldrin/access.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/publicguard/publicguard.h"
#include "internal/secrets/secrets.h"

namespace skeldrin::cmd {

// Where s keeps the GitHub token, as the guard's refusal names it: "your keyring", "Skeldrin's
// vault file", or the environment variable.
std::string tokenHome(secrets::Secrets& s);

// The public-repository guard over api, its options bound to a copy of cfg (a loaded
// configuration), so the guard may outlive the caller's value; tokenHome names where the token
// is kept.
std::shared_ptr<publicguard::Guard> newPublicGuard(std::shared_ptr<publicguard::API> api,
                                                   const config::Config& cfg,
                                                   std::function<std::string()> tokenHome = {});

// One pass of the guard over every pool's targets. A failure that may pass by itself is transient
// only while ctx has not ended; otherwise it counts as a refusal.
struct publicCheck {
  std::vector<base::Error> Refused{};
  std::vector<base::Error> Transient{};
};
publicCheck checkPublic(const base::Context& ctx, publicguard::Guard& guard,
                        const config::Config& cfg);

// The pass at serve's start, under a budget of its own (publicStartBudget): transient failures
// go to warn, in order; the refusals come back joined, one per line.
inline constexpr base::Duration publicStartBudget = std::chrono::seconds(60);
base::Status checkPublicAtStart(publicguard::Guard& guard, const config::Config& cfg,
                                const warnFunc& warn);

}  // namespace skeldrin::cmd
