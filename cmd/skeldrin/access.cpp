// The token's access check: one probe per configured target and watched repository.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "cmd/skeldrin/access.h"
#include "internal/fleet/fleet.h"
#include "internal/fleet/token_advice.h"

namespace skeldrin::cmd {

namespace {

// Asks GitHub about each target's runners and each watched repository's runs, and sorts the
// answers into a report. checkAccess makes the calls and hands failures to note, which files them
// as denials or other errors and picks the permission help; deniedWithHelp and verifyStartupAccess
// turn the report into what a caller prints or returns. The report holds the help as string views,
// so these texts must live as long as the program.
const std::string orgHelp = fmt::format(
    "Required permissions for org targets:\n"
    "  - classic PAT / gh token: `{0}` scope (gh auth refresh -s {0}), plus `{1}` for "
    "watched private repos\n"
    "  - fine-grained PAT: organization permission \"{2}\", and repository\n"
    "    permission \"{3}\" on every repo in watchRepos\n"
    "{4}",
    fleet::OrgScope, fleet::RepoScope, fleet::OrgPermission, fleet::WatchedRepoPermission,
    fleet::StoreNewTokenAdvice);

const std::string repoHelp = fmt::format(
    "Required permissions for repo targets:\n"
    "  - classic PAT / gh token: `{}` scope\n"
    "  - fine-grained PAT: repository permissions \"{}\"\n"
    "{}",
    fleet::RepoScope, fmt::join(fleet::RepoPermissions, "\" and \""), fleet::StoreNewTokenAdvice);

std::string_view helpFor(fleet::TargetKind kind) {
  return kind == fleet::TargetKind::Org ? orgHelp : repoHelp;
}

// Each failure goes to exactly one of Denied and Other; the 404 test is separate and only adds the
// name to Unseen. A repository that is both target and watched and answers 404 twice gives two
// errors but one Unseen entry. The wording of what must read on after "token cannot".
void note(accessReport& rep, std::string_view what, const std::string& name, std::string_view help,
          const base::Error& err) {
  if (const auto* api = base::As<fleet::APIError>(err);
      api != nullptr && api->Status == 404 && std::ranges::count(rep.Unseen, name) == 0) {
    rep.Unseen.push_back(name);
  }
  if (fleet::IsAuthError(err)) {
    rep.Denied.push_back(base::Errorf("token cannot {}: {}", what, err));
    // A token denied for a target is mostly denied for its watched repositories too: the same
    // advice once, after the denials.
    if (std::find(rep.Help.begin(), rep.Help.end(), help) == rep.Help.end())
      rep.Help.push_back(help);
  } else {
    rep.Other.push_back(base::Errorf("{}: {}", what, err));
  }
}

}  // namespace

// Help is filled only together with Denied, so a report without denials gives an empty list, which
// verifyStartupAccess relies on to succeed.
std::vector<base::Error> deniedWithHelp(const accessReport& rep) {
  std::vector<base::Error> all = rep.Denied;
  for (std::string_view help : rep.Help)
    all.emplace_back(std::string(help));
  return all;
}

accessReport checkAccess(const base::Context& ctx, fleet::GitHub& gh, const config::Config& cfg) {
  accessReport rep;
  std::set<std::string> probed;  // watched repositories, across every pool
  for (const config::Pool& pool : cfg.Pools) {
    for (const fleet::Target& t : pool.ParsedTargets) {
      const std::string text = t.String();
      auto runners = gh.ListRunners(ctx, t);
      if (!runners) {
        note(rep, "manage self-hosted runners for " + text, text, helpFor(t.Kind), runners.error());
        // A failed probe ends only itself, so one run reports on all targets and repositories.
        continue;
      }
      rep.OK.push_back(
          fmt::format("{} currently has {} self-hosted runner(s)", text, runners->size()));
    }
    // Validation guarantees a first target; the repository text is the safer help without one.
    const std::string_view help =
        pool.ParsedTargets.empty() ? repoHelp : helpFor(pool.ParsedTargets.front().Kind);
    for (const std::string& repo : pool.WatchRepos) {
      // A repository listed by two pools is probed for the first one, whose first target then
      // decides the help text.
      if (!probed.insert(repo).second) continue;
      // "acme/web" splits into "acme" and "web"; without a slash the whole text is the owner and
      // the name is empty.
      const size_t slash = repo.find('/');
      const std::string owner = repo.substr(0, slash);
      const std::string name = slash == std::string::npos ? "" : repo.substr(slash + 1);
      auto runs = gh.ListActiveRuns(ctx, owner, name);
      if (!runs) {
        note(rep, "read workflow runs of " + repo, repo, help, runs.error());
        continue;
      }
      rep.OK.push_back(fmt::format("{} has {} queued and {} running workflow run(s)", repo,
                                   runs->QueuedTotal, runs->InProgressTotal));
    }
  }
  return rep;
}

base::Status verifyStartupAccess(const base::Context& ctx, fleet::GitHub& gh,
                                 const config::Config& cfg, const warnFunc& warn) {
  accessReport rep = checkAccess(ctx, gh, cfg);
  for (const base::Error& err : rep.Other) {
    // An empty std::function throws when called, so a caller may pass nullptr to drop the
    // warnings.
    if (warn) warn(err);
  }
  // Warnings have gone out by now, so a refused start still reports the other failures.
  if (base::Error denied = base::Join(deniedWithHelp(rep))) return base::Fail(denied);
  return {};
}

}  // namespace skeldrin::cmd
