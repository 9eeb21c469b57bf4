// setup over a configuration that is already there: what it keeps of it, which of its pools the
// flags change, and the configuration written in its place. A file that loads is
// kept whole; one that does not keeps every setting that reads and passes on its own, and names
// the others. A setting that keeps the dashboard closed is never put back to a default that may
// open it: the file is refused with what to fix.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <span>

#include "cmd/skeldrin/output.h"
#include "cmd/skeldrin/setup.h"

namespace skeldrin::cmd {

namespace {

// The settings whose default may open what the file closed, and the flag that names each.
struct guarded {
  std::string_view key;
  std::string_view flag;  // empty: only the file can say it
};
constexpr guarded kGuarded[] = {
    {"listen", "--listen"},
    {"lanDashboard", "--localhost-only"},
    {"bonjour", ""},
    {"adminToken", ""},
};

base::Error unreadable(const std::string& path, const base::Error& why) {
  return base::Errorf(
      "config {} cannot be read, so setup cannot keep its settings: {}\nFix the file, or move it "
      "away to set up anew, then run setup again",
      path, why);
}

std::vector<std::string> poolTargets(const config::Pool& p) {
  if (p.Targets.empty() && !fleet::TrimSpace(p.Target).empty())
    return {std::string(fleet::TrimSpace(p.Target))};
  return p.Targets;
}

std::set<std::string> targetKeys(const std::vector<std::string>& targets) {
  std::set<std::string> keys;
  for (const auto& t : targets)
    keys.insert(targetKey(t));
  return keys;
}

// The existing pool a new one takes its unnamed settings from: the first of the same kind
// (public or private), else the first.
const config::Pool* counterpart(const config::Pool& p, const std::vector<config::Pool>& existing) {
  for (const auto& e : existing) {
    if (e.PublicTargets.empty() == p.PublicTargets.empty()) return &e;
  }
  return existing.empty() ? nullptr : &existing.front();
}

// The existing pools of chosen.
std::span<const config::Pool> chosenPools(const config::Config& existing, const poolChoice& c) {
  return std::span(existing.Pools).subspan(c.First, c.Count);
}

// A target's key, also for a text that does not parse.
std::string keyOf(std::string_view text) {
  const std::string_view trimmed = fleet::TrimSpace(text);
  auto t = fleet::ParseTarget(trimmed);
  return targetKey(t ? t->String() : trimmed);
}

// Whether a and b are the private and the public pool one setup makes of its targets.
bool setupSplit(const config::Pool& a, const config::Pool& b) {
  const auto allPublic = [](const config::Pool& p) {
    std::set<std::string> all, pub;
    for (const auto& t : poolTargets(p))
      all.insert(keyOf(t));
    for (const auto& t : p.PublicTargets)
      pub.insert(keyOf(t));
    return !pub.empty() && pub == all;
  };
  const config::Pool& pub = allPublic(a) ? a : b;
  const config::Pool& priv = &pub == &a ? b : a;
  return allPublic(pub) && priv.PublicTargets.empty() && pub.Labels == priv.Labels &&
         pub.RunnerGroupID == priv.RunnerGroupID;
}

// "pools[0]: acme/web; pools[1]: acme/api, acme/ops" for the pools of each choice.
std::string poolNames(const config::Config& existing, std::span<const poolChoice> choices) {
  std::vector<std::string> names;
  for (const auto& c : choices) {
    for (size_t i = c.First; i < c.First + c.Count; ++i) {
      names.push_back(
          fmt::format("pools[{}]: {}", i, fmt::join(poolTargets(existing.Pools[i]), ", ")));
    }
  }
  return fmt::format("{}", fmt::join(names, "; "));
}

// Every target of the chosen pools in file order, each once.
std::vector<std::string> configuredTargets(const config::Config& cfg, const poolChoice& chosen) {
  std::vector<std::string> all;
  for (const auto& p : chosenPools(cfg, chosen)) {
    for (const auto& t : poolTargets(p))
      all.push_back(t);
  }
  auto normal = normalizeTargets(all);
  return normal ? std::move(*normal) : std::vector<std::string>{};
}

}  // namespace

base::Result<config::Config> keptConfig(const std::string& path, const setupOpts& o,
                                        std::ostream& out) {
  // Load restricts a readable file to 0600 before anything else.
  if (config::Load(path)) {
    auto data = config::ReadFile(path);
    if (!data) return base::Fail(unreadable(path, data.error()));
    auto cfg = config::Decode(*data, path);
    if (!cfg) return base::Fail(unreadable(path, cfg.error()));
    return std::move(*cfg);
  }
  auto data = config::ReadFile(path);
  if (!data) return base::Fail(unreadable(path, data.error()));
  auto s = config::SalvageSettings(*data);
  if (!s) return base::Fail(unreadable(path, s.error()));
  std::vector<std::string> closed;
  for (const auto& [key, why] : s->Reset) {
    for (const guarded& g : kGuarded) {
      if (key != g.key) continue;
      const bool named =
          (g.key == "listen" && o.ListenGiven) || (g.key == "lanDashboard" && o.LocalOnlyGiven);
      if (named) continue;
      closed.push_back(g.flag.empty() ? fmt::format("{}: {}", key, why)
                                      : fmt::format("{}: {} (or pass {})", key, why, g.flag));
    }
  }
  if (!closed.empty()) {
    return base::Fail(base::Error(fmt::format(
        "config {} holds settings that setup cannot read and will not put back to a default "
        "that may open the dashboard:\n  {}\nFix them in the file, then run setup again",
        path, fmt::join(closed, "\n  "))));
  }
  auto cfg = config::Decode(s->Kept, path);
  if (!cfg) return base::Fail(unreadable(path, cfg.error()));
  if (!s->Reset.empty()) {
    std::string lines;
    for (const auto& [key, why] : s->Reset)
      lines += fmt::format("  {}: {}\n", key, why);
    (void)writeAll(out, fmt::format("Config {} does not load; setup keeps every setting that "
                                    "does and puts these back to their defaults:\n{}",
                                    path, lines));
  }
  return std::move(*cfg);
}

base::Result<poolChoice> choosePools(const setupOpts& o, const config::Config& existing,
                                     std::string_view path) {
  const size_t n = existing.Pools.size();
  const bool targets = !o.Targets.empty();
  if (!targets && !o.SizeGiven && !o.LabelsGiven && !o.PublicGiven) return poolChoice{0, n, false};
  // What setup changes at a time: one pool, or the two that one setup made.
  std::vector<poolChoice> units;
  if (n == 2 && setupSplit(existing.Pools[0], existing.Pools[1])) {
    units.push_back({0, 2, true});
  } else {
    for (size_t i = 0; i < n; ++i)
      units.push_back({i, 1, true});
  }
  if (units.size() <= 1) return poolChoice{0, n, true};
  std::vector<poolChoice> touched;
  if (targets) {
    std::set<std::string> named;
    for (const auto& t : o.Targets)
      named.insert(keyOf(t));
    for (const auto& u : units) {
      const auto pools = chosenPools(existing, u);
      if (std::ranges::any_of(pools, [&](const config::Pool& p) {
            return std::ranges::any_of(poolTargets(p),
                                       [&](const auto& t) { return named.contains(keyOf(t)); });
          })) {
        touched.push_back(u);
      }
    }
    if (touched.size() == 1) return touched.front();
  }
  if (touched.size() > 1) {
    return base::Fail(base::Error(fmt::format(
        "--target names targets of {} pools of config {} ({}), and setup does not merge pools: "
        "name the targets of one pool to change it, or edit the file",
        touched.size(), path, poolNames(existing, touched))));
  }
  if (targets) {
    return base::Fail(base::Error(fmt::format(
        "--target names no target of config {}, which has {} pools ({}), and setup does not "
        "choose the pool for new targets: name them together with the targets of the pool they "
        "join, or edit the file",
        path, n, poolNames(existing, units))));
  }
  std::vector<std::string_view> flags;
  if (o.SizeGiven) flags.emplace_back("--size");
  if (o.LabelsGiven) flags.emplace_back("--labels");
  if (o.PublicGiven) flags.emplace_back("the public-repository flags");
  return base::Fail(base::Error(fmt::format(
      "config {} has {} pools ({}), and {} would make them one: name the targets of the pool to "
      "change with --target, or edit the file",
      path, n, poolNames(existing, units), fmt::join(flags, " and "))));
}

int64_t keptSeats(const config::Config& existing, const poolChoice& chosen) {
  int64_t seats = 0;
  for (size_t i = 0; i < existing.Pools.size(); ++i) {
    if (i < chosen.First || i >= chosen.First + chosen.Count) seats += existing.Pools[i].Size;
  }
  return seats;
}

base::Result<setupChoice> chooseSettings(const setupOpts& o, const config::Config* existing,
                                         const poolChoice& chosen) {
  setupChoice c{.Pools = {.Targets = o.Targets,
                          .Public = o.Public,
                          .Risky = o.Risky,
                          .Labels = o.Labels,
                          .KeepLabels = !o.LabelsGiven,
                          .Size = o.Size,
                          .KeepSplit = !o.SizeGiven},
                .Listen = o.Listen,
                .Overcommit = o.Overcommit};
  if (o.LocalOnlyGiven) c.LocalOnly = o.LocalOnly;
  poolRequest& r = c.Pools;
  if (r.Targets.empty()) {
    if (existing) r.Targets = configuredTargets(*existing, chosen);
    if (r.Targets.empty()) {
      return base::Fail(setupUsage(
          base::Error(existing ? "--target is required: the config names no target that can be kept"
                               : "--target is required")));
    }
    auto pub = normalizePublic(r.Targets, o.Public, o.Risky, o.AllowPublic);
    if (!pub) return base::Fail(setupUsage(pub.error()));
    r.Public = std::move(pub->Public);
    r.Risky = std::move(pub->Risky);
  }
  if (!existing) return c;

  const auto pools = chosenPools(*existing, chosen);
  if (!o.SizeGiven) {
    r.Size = 0;
    for (const auto& p : pools)
      r.Size += p.Size;
  }
  if (!o.ListenGiven) c.Listen = existing->Listen;
  // The labels a public pool keeps, which the note on public targets names.
  if (!o.LabelsGiven && !pools.empty()) {
    const auto isPublic = [](const config::Pool& p) { return !p.PublicTargets.empty(); };
    const auto pub = std::ranges::find_if(pools, isPublic);
    const config::Pool& kept = pub != pools.end() ? *pub : pools.front();
    r.Labels = kept.Labels;
  }
  // The public opt-ins of the targets that stay, so the public check still lets them through.
  if (!o.PublicGiven) {
    const auto kept = [&](const std::vector<std::string>& from, std::vector<std::string>& into) {
      for (const auto& was : from) {
        for (const auto& target : r.Targets) {
          if (base::ASCIILower(was) == base::ASCIILower(target)) into.push_back(target);
        }
      }
    };
    for (const auto& p : pools) {
      kept(p.PublicTargets, r.Public);
      kept(p.AllowRiskyTriggers, r.Risky);
    }
  }
  // Without the flag the earlier choice stands, so a kept size stays allowed.
  if (!o.OvercommitGiven) c.Overcommit = existing->Overcommit();
  return c;
}

namespace {

// The chosen pools of existing, replaced by pools; each new one takes what no flag named from
// the pool of its kind it replaces.
std::vector<config::Pool> replacePools(const poolRequest& r, std::vector<config::Pool> pools,
                                       const config::Config& existing, const poolChoice& chosen) {
  const auto span = chosenPools(existing, chosen);
  const std::vector<config::Pool> was(span.begin(), span.end());
  for (auto& p : pools) {
    const config::Pool* e = counterpart(p, was);
    if (!e) continue;
    if (r.KeepLabels) p.Labels = e->Labels;
    p.RunnerGroupID = e->RunnerGroupID;
    if (targetKeys(p.Targets) == targetKeys(poolTargets(*e))) p.WatchRepos = e->WatchRepos;
  }
  pools.insert(pools.begin(), existing.Pools.begin(),
               existing.Pools.begin() + static_cast<std::ptrdiff_t>(chosen.First));
  pools.insert(pools.end(),
               existing.Pools.begin() + static_cast<std::ptrdiff_t>(chosen.First + chosen.Count),
               existing.Pools.end());
  return pools;
}

}  // namespace

config::Config setupConfig(const setupChoice& c, const std::optional<config::Config>& existing,
                           const poolChoice& chosen, std::ostream& out) {
  config::Config cfg = existing.value_or(config::Config{});
  // The pools say which targets are public now; the legacy switch would open the others too.
  cfg.AllowPublicRepos = false;
  if (!existing) {
    cfg.Pools = setupPools(c.Pools, out);
  } else if (chosen.Rebuild) {
    cfg.Pools = replacePools(c.Pools, setupPools(c.Pools, out, chosenPools(*existing, chosen)),
                             *existing, chosen);
  }
  cfg.Listen = c.Listen;
  if (c.LocalOnly) cfg.LANDashboard = *c.LocalOnly ? std::optional(false) : std::nullopt;
  if (c.Overcommit) {
    if (!cfg.Capacity) cfg.Capacity = config::Capacity{};
    cfg.Capacity->Overcommit = true;
  } else if (cfg.Capacity) {
    cfg.Capacity->Overcommit = false;
  }
  return cfg;
}

}  // namespace skeldrin::cmd
