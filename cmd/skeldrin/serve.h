#pragma once

// What serve, setup and install-service share: the dashboard URL of a listen address, the
// token's access check and the public-repository checks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/fleet/interfaces.h"
#include "internal/publicguard/publicguard.h"
#include "internal/secrets/secrets.h"

namespace skeldrin::cmd {

// The dashboard URL for a listen address: "http://host:port"; an empty or unspecified host
// becomes this machine's name with ".local" added when it has no dot; a host that does not split
// from a port is used unchanged ("http://8825").
std::string lanURL(std::string_view listen);

// The outcome of one access check.
struct accessReport {
  std::vector<base::Error> Denied{};  // GitHub refused the token
  std::vector<base::Error> Other{};   // every other failed call
  std::vector<std::string> OK{};      // one line per successful call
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

// serve's log files (in config::DefaultLogDir): the redirection of two descriptors (standard
// output's and standard error's) to skeldrin.out.log and skeldrin.err.log in dir, appending. A
// file that an earlier run filled to maxBytes becomes "<file>.1" first; while the daemon runs,
// its log rotates at the same size (base::RotatingFileSink), so the two take at most twice it.
inline constexpr uint64_t logFileMaxBytes = uint64_t{10} << 20;
inline constexpr const char* errLogName = "skeldrin.err.log";
base::Status redirectToLogFiles(const std::string& dir, int outFd, int errFd,
                                uint64_t maxBytes = logFileMaxBytes);

}  // namespace skeldrin::cmd
