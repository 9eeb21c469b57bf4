// setup's check of the token against GitHub: every call the daemon will make, and the public
// targets' guard, told as one who sets up needs to hear it.

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "cmd/skeldrin/output.h"
#include "cmd/skeldrin/setup.h"
#include "internal/github/client.h"
#include "internal/redact/redact.h"

namespace skeldrin::cmd {

namespace {

// Whether GitHub answered status to one of the calls that failed with errs.
bool answered(const std::vector<base::Error>& errs, int status) {
  return std::ranges::any_of(errs, [&](const base::Error& e) {
    const auto* api = base::As<fleet::APIError>(e);
    return api != nullptr && api->Status == status;
  });
}

// What a 401 and a 404 mean for the one who set up: the token itself, or a name GitHub does not
// show this token.
constexpr std::string_view kRefusedToken =
    "GitHub answered 401: it does not accept this token at all (mistyped, expired or revoked); "
    "the permissions below matter only once it does.";
std::string notFound(std::string_view name) {
  return fmt::format(
      "GitHub answered 404 (not found) for {}: the name may be mistyped, or the token cannot see "
      "it (a fine-grained token must include the repository, or be allowed by the organization).",
      name);
}

// Every call failed before GitHub answered any: a network, a proxy or an address matter, which
// one line says, rather than a line per call about the token.
bool reachedNothing(const accessReport& r) {
  return r.OK.empty() && r.Denied.empty() && !r.Other.empty() &&
         std::ranges::none_of(
             r.Other, [](const base::Error& e) { return base::As<fleet::APIError>(e) != nullptr; });
}

base::Error unreachable(const base::Error& err) {
  base::Error cause = err;
  while (!cause.Causes().empty())
    cause = cause.Causes().front();
  const std::string url = githubURL();
  const std::string set =
      envValue("SKELDRIN_GITHUB_API").empty()
          ? std::string()
          : fmt::format(", and SKELDRIN_GITHUB_API, which sends setup to {} instead of {}", url,
                        github::PublicBaseURL);
  return base::Error(fmt::format(
      "can't reach GitHub at {} ({}): check this computer's network connection and proxy "
      "settings (https_proxy){}, then run setup again",
      url, cause, set));
}

}  // namespace

base::Error scrubToken(const base::Error& err, std::string_view token) {
  if (!err || token.empty() || err.Text().find(token) == std::string::npos) return err;
  return base::Error(redact::Secret(err.Text(), token));
}

base::Status verifySetupAccess(const accessReport& r, std::ostream& out) {
  if (!r.Denied.empty() || !r.Other.empty()) {
    std::vector<base::Error> all = deniedWithHelp(r);
    // Between the denials and the permissions they call for.
    if (answered(r.Denied, 401)) {
      all.insert(all.begin() + std::ssize(r.Denied), base::Error(std::string(kRefusedToken)));
    }
    // A name GitHub does not show is said once, with what that means, not once per call.
    for (const base::Error& e : r.Other) {
      if (!answered({e}, 404)) all.push_back(e);
    }
    for (const std::string& name : r.Unseen)
      all.emplace_back(notFound(name));
    return base::Fail(base::Errorf("verify token: {}", base::Join(std::move(all))));
  }
  for (const auto& line : r.OK)
    (void)writeAll(out, fmt::format("Token OK: {}.\n", line));
  return {};
}

base::Status verifyToken(const config::Config& cfg, const std::string& token, std::ostream& out) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), setupCheckTimeout);
  auto client = github::New(githubURL(), token);
  const accessReport report = checkAccess(ctx, *client, cfg);
  if (reachedNothing(report)) {
    cancel();
    return base::Fail(unreachable(report.Other.front()));
  }
  auto access = verifySetupAccess(report, out);
  // Public targets are judged even when the access check failed, so one run shows every problem.
  // A name GitHub does not show was said already; its visibility cannot be read either.
  config::Config seen = cfg;
  for (config::Pool& p : seen.Pools) {
    std::erase_if(p.ParsedTargets, [&](const fleet::Target& t) {
      return std::ranges::count(report.Unseen, t.String()) > 0;
    });
  }
  auto pub = checkPublicTargetsCtx(ctx, std::make_shared<publicguard::ClientAPI>(client), seen);
  cancel();
  base::Error joined =
      base::Join({access ? base::Error() : access.error(), pub ? base::Error() : pub.error()});
  if (joined) return base::Fail(joined);
  return {};
}

}  // namespace skeldrin::cmd
