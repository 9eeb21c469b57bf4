// The public-repository rules of a pool and the lookups that the public-repository guard uses.

#include <set>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/internal.h"
#include "internal/fleet/fleet.h"

namespace skeldrin::config {
namespace {

bool holds(const std::vector<fleet::Target>& targets, const fleet::Target& t) {
  std::string key = base::ASCIILower(t.String());
  for (const fleet::Target& x : targets) {
    if (base::ASCIILower(x.String()) == key) return true;
  }
  return false;
}

}  // namespace

namespace detail {

// Explicit entries stay first and in order, and repository targets they lack are appended. Targets
// a/x and A/y with the explicit entry a/y give a/y, a/x. Organisation targets and those that do
// not parse add nothing and raise no error here.
std::vector<std::string> legacyPublicTargets(const std::vector<std::string>& targets,
                                             const std::vector<std::string>& publicTargets) {
  std::vector<std::string> out = publicTargets;
  std::set<std::string> seen;
  // The trimmed text is compared, not a parsed target, so an entry that does not parse stays in
  // the list for validatePublic to report.
  for (const std::string& p : publicTargets)
    seen.insert(base::ASCIILower(fleet::TrimSpace(p)));
  for (const std::string& entry : targets) {
    auto t = fleet::ParseTarget(entry);
    if (!t || t->Kind != fleet::TargetKind::Repo) continue;
    std::string text = t->String();
    if (seen.insert(base::ASCIILower(text)).second) out.push_back(text);
  }
  return out;
}

// Each accepted entry is rewritten in place. The accepted set must be complete and hold lower-case
// keys, which is why validatePublic calls this after its own loop.
void validateRisky(size_t i, Pool& p, const std::set<std::string>& accepted,
                   std::vector<base::Error>& errs) {
  for (std::string& entry : p.AllowRiskyTriggers) {
    auto t = fleet::ParseTarget(entry);
    if (!t || t->Kind == fleet::TargetKind::Org) {
      errs.push_back(poolError(
          i, base::Errorf("allowRiskyTriggers entry {} must be owner/repo", base::Quote(entry))));
      continue;
    }
    if (!accepted.contains(base::ASCIILower(t->String()))) {
      errs.push_back(poolError(
          i, base::Errorf("allowRiskyTriggers entry {} is not covered by the pool's publicTargets",
                          *t)));
      continue;
    }
    // RiskyTriggersAllowed folds case but trims nothing, so the parsed form has to be stored: "
    // A/X " becomes "A/X".
    entry = t->String();
  }
}

}  // namespace detail

// Needs p.ParsedTargets filled beforehand. Failures are collected in errs without stopping, and
// the pool passed in is changed although the method is const.
void Config::validatePublic(size_t i, Pool& p, std::vector<base::Error>& errs) const {
  // This comes before the loop so that the entries it adds go through the same checks as the
  // explicit ones.
  if (AllowPublicRepos) p.PublicTargets = detail::legacyPublicTargets(p.Targets, p.PublicTargets);

  std::set<std::string> keys;
  for (const fleet::Target& t : p.ParsedTargets)
    keys.insert(base::ASCIILower(t.String()));

  // Cleared first, so that validating the same pool again does not double the list.
  p.ParsedPublic.clear();
  std::set<std::string> accepted;
  for (std::string& entry : p.PublicTargets) {
    auto t = fleet::ParseTarget(entry);
    if (!t) {
      errs.push_back(detail::poolError(i, base::Errorf("publicTargets: {}", t.error())));
      continue;
    }
    if (t->Kind == fleet::TargetKind::Org) {
      errs.push_back(
          detail::poolError(i, base::Errorf("publicTargets entry {}: {}", *t, detail::kOrgNote)));
      continue;
    }
    std::string key = base::ASCIILower(t->String());
    if (!keys.contains(key)) {
      errs.push_back(detail::poolError(
          i, base::Errorf("publicTargets entry {} is not one of the pool's targets", *t)));
      continue;
    }
    if (accepted.contains(key)) {
      errs.push_back(
          detail::poolError(i, base::Errorf("publicTargets entry {} is listed twice", *t)));
      continue;
    }
    accepted.insert(key);
    entry = t->String();
    p.ParsedPublic.push_back(*t);
  }

  // A pool counts as public once one entry is accepted. If every entry was rejected, only those
  // errors are reported and none about mixing.
  if (!accepted.empty()) {
    for (const fleet::Target& t : p.ParsedTargets) {
      if (t.Kind == fleet::TargetKind::Org) {
        errs.push_back(base::Errorf("pools[{}] is a public pool and cannot hold org target {}: {}",
                                    i, t, detail::kOrgNote));
      }
    }
    // Each accepted key is also in keys, so comparing sizes is enough: targets a/x and a/y with
    // only a/x accepted give 2 > 1. An organisation is never accepted and so counts as private.
    if (keys.size() > accepted.size()) {
      std::vector<std::string> privateTargets;
      for (const fleet::Target& t : p.ParsedTargets) {
        if (!accepted.contains(base::ASCIILower(t.String()))) privateTargets.push_back(t.String());
      }
      errs.push_back(base::Errorf(
          "pools[{}] mixes public targets ({}) with private targets ({}): a runner slot must never "
          "serve both, so split them into two pools, one whose publicTargets lists all of its "
          "targets",
          i, detail::join(p.PublicTargets, ", "), detail::join(privateTargets, ", ")));
    }
  }

  detail::validateRisky(i, p, accepted, errs);

  for (const std::string& label : p.Labels) {
    // The whole trimmed label has to match: " Public " is refused, "publicity" passes.
    if (base::ASCIILower(fleet::TrimSpace(label)) == "public") {
      errs.push_back(detail::poolError(
          i,
          base::Errorf("label {} is reserved: Skeldrin adds it to runners of public targets only",
                       base::Quote(label))));
    }
  }
}

// Reads ParsedPublic, which validatePublic fills.
bool Config::PublicOptedIn(const fleet::Target& t) const {
  for (const Pool& p : Pools) {
    if (holds(p.ParsedPublic, t)) return true;
  }
  return false;
}

bool Config::RiskyTriggersAllowed(std::string_view fullName) const {
  std::string key = base::ASCIILower(fullName);
  for (const Pool& p : Pools) {
    for (const std::string& entry : p.AllowRiskyTriggers) {
      if (base::ASCIILower(entry) == key) return true;
    }
  }
  return false;
}

// The span points into the first matching pool's Labels, so it must not outlive that list or a
// change to it. An unknown target gives an empty span.
std::span<const std::string> Config::LabelsFor(const fleet::Target& t) const {
  for (const Pool& p : Pools) {
    if (holds(p.ParsedTargets, t)) return p.Labels;
  }
  return {};
}

}  // namespace skeldrin::config
