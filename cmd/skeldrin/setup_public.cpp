// setup's side of the public-repository rules: the opt-in flags, the split of public and
// private targets into pools of their own, and the guard's verdict before the daemon starts.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <span>

#include "cmd/skeldrin/output.h"
#include "cmd/skeldrin/public_checks.h"
#include "cmd/skeldrin/setup.h"
#include "internal/base/format.h"

namespace skeldrin::cmd {

namespace {

config::List<std::string> labelList(const std::vector<std::string>& labels) {
  // No labels stays unset, so loading fills in the default label.
  if (labels.empty()) return {};
  return config::List<std::string>(labels);
}

}  // namespace

// Registers the three public flags and hands back where their values will be. It must be called
// before parseFlags, and the values read only after it and while fs is alive.
publicFlagValues publicFlags(FlagSet& fs) {
  publicFlagValues v;
  v.Public =
      fs.Strings("allow-public",
                 "opt a PUBLIC owner/repo target in; repeatable. Requires GitHub's \"Require "
                 "approval for all external contributors\" (docs/SECURITY-RUNNERS.md)");
  v.Risky = fs.Strings("allow-risky-triggers",
                       "let a public owner/repo keep pull_request_target, issue_comment or "
                       "workflow_run workflows on these runners; repeatable");
  v.AllowPublic = fs.Switch("allow-public-repos", "deprecated: --allow-public for every --target");
  return v;
}

// Matches the opt-ins against targets that normalizeTargets has already cleaned. Problems are
// gathered across both flags and returned as one error, in which case no opt-in is returned.
// wanted is taken by value because allowAll adds to it.
base::Result<publicOptIns> normalizePublic(const std::vector<std::string>& targets,
                                           std::vector<std::string> wanted,
                                           const std::vector<std::string>& risky, bool allowAll) {
  // Maps a target's key to the spelling used in targets, so that Public repeats that spelling:
  // with the target acme/site, "--allow-public Acme/Site" yields acme/site.
  std::map<std::string, std::string> asWritten;
  for (const auto& t : targets)
    asWritten.emplace(targetKey(t), t);

  if (allowAll) {
    for (const auto& t : targets) {
      // An org target is passed over, as the loop below would turn it into an error that the
      // user's switch did not ask for.
      if (!t.starts_with("org:")) wanted.push_back(t);
    }
  }

  std::vector<std::string> problems;
  std::set<std::string> accepted;
  publicOptIns o;
  for (const auto& value : wanted) {
    auto t = fleet::ParseTarget(value);
    if (!t) {
      problems.push_back("--allow-public: " + t.error().Text());
      continue;
    }
    if (t->Kind == fleet::TargetKind::Org) {
      problems.push_back(fmt::format("--allow-public {}: {}", t->String(), orgPublicNote));
      continue;
    }
    std::string key = targetKey(t->String());
    auto it = asWritten.find(key);
    // An opt-in for a repository that is not being served is an error rather than ignored, so a
    // mistyped name is noticed.
    if (it == asWritten.end()) {
      problems.push_back(
          fmt::format("--allow-public {} is not one of the --target values", t->String()));
      continue;
    }
    // The same repository may come twice, for instance from --allow-public and again from
    // --allow-public-repos; the second is dropped without a complaint.
    if (!accepted.insert(key).second) continue;
    o.Public.push_back(it->second);
  }

  // Has to follow the loop above: accepted must be complete before a risky-trigger opt-in can be
  // checked against it. Risky triggers need the public opt-in as well and do not imply it.
  for (const auto& value : risky) {
    auto t = fleet::ParseTarget(value);
    if (!t || t->Kind == fleet::TargetKind::Org) {
      problems.push_back(
          fmt::format("--allow-risky-triggers {} must be owner/repo", base::Quote(value)));
      continue;
    }
    if (!accepted.contains(targetKey(t->String()))) {
      problems.push_back(fmt::format("--allow-risky-triggers {} needs --allow-public {}",
                                     t->String(), t->String()));
      continue;
    }
    o.Risky.push_back(t->String());
  }

  if (problems.empty()) return o;
  return base::Fail(base::Error(fmt::format("{}", fmt::join(problems, "\n  "))));
}

// Turns the request into one pool, or into a private and a public one when both kinds are present.
// Targets keep their order within a pool. was holds the pools of the existing config and is read
// only when KeepSplit is set.
std::vector<config::Pool> setupPools(const poolRequest& r, std::ostream& out,
                                     std::span<const config::Pool> was) {
  std::set<std::string> publicKeys;
  for (const auto& p : r.Public)
    publicKeys.insert(targetKey(p));
  std::vector<std::string> pub, priv;
  // Compared by key, so a different spelling in Public still sends the target to the public side.
  for (const auto& t : r.Targets)
    (publicKeys.contains(targetKey(t)) ? pub : priv).push_back(t);

  if (pub.empty()) {
    config::Pool p;
    p.Targets = r.Targets;
    p.Size = r.Size;
    p.Labels = labelList(r.Labels);
    return {p};
  }

  // The same labels the runners will carry, with "public" among them, so the printed runs-on line
  // is one that workflows can copy.
  const std::vector<std::string> runsOn = publicguard::Labels(config::RunsOnLabels(r.Labels), true);
  (void)writeAll(out,
                 fmt::format("Public targets {}: their runners also carry the label {}, so "
                             "their workflows must use runs-on: [{}].\n",
                             fmt::join(pub, ", "), base::Quote("public"), fmt::join(runsOn, ", ")));
  // Starts out with the full size, which is right when there are only public targets; with private
  // ones next to them the size is replaced further down.
  config::Pool publicPool;
  publicPool.Targets = pub;
  publicPool.Size = r.Size;
  publicPool.Labels = labelList(r.Labels);
  publicPool.PublicTargets = pub;
  publicPool.AllowRiskyTriggers = r.Risky;
  if (priv.empty()) return {publicPool};

  // The public pool's share of the slots, rounded half up, leaving each pool at least one.
  const int64_t n = std::ssize(r.Targets);
  const int64_t p = std::ssize(pub);
  // Adding n / 2 before dividing rounds to the nearest slot: 1 public of 2 targets with size 3
  // gives (1 * 3 + 1) / 2 = 2, leaving 1 for the private pool.
  int64_t publicSize = (p * r.Size + n / 2) / n;
  // The upper bound keeps a slot for the private pool, and the lower bound is applied last so that
  // it wins. Size 1 over two targets gives min(1, 0) = 0, then 1, and the private pool is raised
  // from 0 to 1 as well.
  publicSize = std::max<int64_t>(std::min(publicSize, r.Size - 1), 1);
  int64_t privateSize = std::max<int64_t>(r.Size - publicSize, 1);
  // Without --size, the split stays as the file has it for pools whose targets stay.
  if (r.KeepSplit) {
    // Finds the old pool with exactly these targets, whatever their order or spelling, and returns
    // its size. A pool that gained or lost a target does not match and gets the computed share.
    const auto sizeOf = [&](const std::vector<std::string>& targets, int64_t fallback) {
      std::set<std::string> keys;
      for (const auto& t : targets)
        keys.insert(targetKey(t));
      for (const auto& p : was) {
        std::set<std::string> theirs;
        for (const auto& t : p.Targets)
          theirs.insert(targetKey(t));
        if (theirs == keys) return p.Size;
      }
      return fallback;
    };
    // The two pools are looked up independently, so one may keep its old size while the other
    // takes its computed share.
    publicSize = sizeOf(pub, publicSize);
    privateSize = sizeOf(priv, privateSize);
  }
  publicPool.Size = publicSize;
  (void)writeAll(out,
                 fmt::format("Public and private targets never share runner slots: {} "
                             "slot(s) for public {}, {} for private {} (two pools; edit the "
                             "config to change the split).\n",
                             publicSize, fmt::join(pub, ", "), privateSize, fmt::join(priv, ", ")));
  // With size 1 and both kinds of target the two pools come to 2 slots, more than was asked for,
  // so the user is told.
  if (r.Size < publicSize + privateSize) {
    (void)writeAll(out, fmt::format("Note: --size {} is below one slot per pool; using {} slots in "
                                    "total.\n",
                                    r.Size, publicSize + privateSize));
  }

  config::Pool privatePool;
  privatePool.Targets = priv;
  privatePool.Size = privateSize;
  privatePool.Labels = labelList(r.Labels);
  // The private pool comes first whatever order the targets were given in.
  return {privatePool, publicPool};
}

// Runs the guard over a config that setup has put together. A failure that may pass, such as an
// unreadable visibility, stops setup just like a refusal.
base::Status checkPublicTargetsCtx(const base::Context& ctx, std::shared_ptr<publicguard::API> api,
                                   const config::Config& cfg) {
  auto guard = newPublicGuard(std::move(api), cfg, [] { return tokenHome(setupSecrets()); });
  publicCheck r = checkPublic(ctx, *guard, cfg);
  // Refusals come first in the joined message, the transient failures after them.
  std::vector<base::Error> all = std::move(r.Refused);
  all.insert(all.end(), r.Transient.begin(), r.Transient.end());
  base::Error joined = base::Join(std::move(all));
  if (joined) return base::Fail(joined);
  return {};
}

}  // namespace skeldrin::cmd
