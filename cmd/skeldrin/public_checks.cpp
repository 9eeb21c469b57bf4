// The public-repository guard over a loaded configuration, and its passes over every target.

#include <memory>
#include <string>
#include <vector>

#include "cmd/skeldrin/public_checks.h"

namespace skeldrin::cmd {

// The environment is asked first and wins over any stored place; a Location without a name of its
// own here falls back to the general wording.
std::string tokenHome(secrets::Secrets& s) {
  if (s.FromEnvironment()) return "the SKELDRIN_GITHUB_TOKEN environment variable";
  const std::string where = s.Location();
  if (where == "keychain" || where == "legacy") return "your keyring";
  if (where == "file") return "Skeldrin's vault file";
  return "Skeldrin's vault";
}

std::shared_ptr<publicguard::Guard> newPublicGuard(std::shared_ptr<publicguard::API> api,
                                                   const config::Config& cfg,
                                                   std::function<std::string()> tokenHome) {
  // The three callbacks below share this one copy, and it lives as long as the last of them;
  // copying the options copies pointers, not the configuration.
  auto bound = std::make_shared<const config::Config>(cfg);
  publicguard::Options opts;
  opts.TokenHome = std::move(tokenHome);
  opts.OptedIn = [bound](const fleet::Target& t) { return bound->PublicOptedIn(t); };
  opts.RiskyAllowed = [bound](std::string_view fullName) {
    return bound->RiskyTriggersAllowed(fullName);
  };
  opts.Labels = [bound](const fleet::Target& t) {
    auto labels = bound->LabelsFor(t);
    return std::vector<std::string>(labels.begin(), labels.end());
  };
  return publicguard::New(std::move(api), std::move(opts));
}

publicCheck checkPublic(const base::Context& ctx, publicguard::Guard& guard,
                        const config::Config& cfg) {
  publicCheck out;
  for (const config::Pool& pool : cfg.Pools) {
    for (const fleet::Target& t : pool.ParsedTargets) {
      // A refused target does not end the pass: the loop goes on, so one start names every target
      // that needs attention.
      publicguard::Verdict v = guard.Check(ctx, t);
      if (!v.Err) continue;
      // Once the pass's time is up, a failure that might have passed is a refusal.
      if (v.Transient && !ctx.Done()) {
        out.Transient.push_back(v.Err);
      } else {
        out.Refused.push_back(v.Err);
      }
    }
  }
  return out;
}

base::Status checkPublicAtStart(publicguard::Guard& guard, const config::Config& cfg,
                                const warnFunc& warn) {
  // The budget covers the whole pass, not each target: a slow answer for one leaves less time for
  // those after it.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), publicStartBudget);
  publicCheck res = checkPublic(ctx, guard, cfg);
  cancel();
  // Warnings go out before the refusals are looked at, so a start that is refused still reports
  // its transient failures.
  for (const base::Error& err : res.Transient) {
    if (warn) warn(err);
  }
  if (base::Error refused = base::Join(res.Refused)) return base::Fail(refused);
  return {};
}

}  // namespace skeldrin::cmd
