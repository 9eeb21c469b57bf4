#pragma once

// The token's access check: one probe per configured target and watched repository, as setup
// and serve use it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/fleet/interfaces.h"

namespace skeldrin::cmd {

// The outcome of one access check.
struct accessReport {
  std::vector<base::Error> Denied{};  // GitHub refused the token
  std::vector<base::Error> Other{};   // every other failed call
  std::vector<std::string> OK{};      // one line per successful call
  // The targets and repositories GitHub answered 404 for (their Other errors say so), each once.
  std::vector<std::string> Unseen{};
  // The permission help the denials call for, each text once, in the order first needed.
  std::vector<std::string_view> Help{};
};

// Probes the token against every configured target and watched repository, one call after
// another under ctx. cfg must have passed validation (config::Load).
accessReport checkAccess(const base::Context& ctx, fleet::GitHub& gh, const config::Config& cfg);

// The denials, then the permission help they call for.
std::vector<base::Error> deniedWithHelp(const accessReport& rep);

// Called with each failure that may pass by itself.
using warnFunc = std::function<void(const base::Error&)>;

// serve's use of checkAccess: each Other error goes to warn, in order; the denials come back
// joined, one per line.
base::Status verifyStartupAccess(const base::Context& ctx, fleet::GitHub& gh,
                                 const config::Config& cfg, const warnFunc& warn);

}  // namespace skeldrin::cmd
