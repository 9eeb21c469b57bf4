// setup's flags: the command line read into setupOpts, with the checks that need no file.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "cmd/skeldrin/setup.h"

namespace skeldrin::cmd {

namespace {

// setup's switches; every other flag takes a value.
const std::set<std::string, std::less<>> kSwitches = {
    "token-from-gh", "token-stdin", "force", "allow-public-repos", "localhost-only", "overcommit"};

// The --target values and the pieces of the --targets values in command-line order. The flag
// set keeps each flag's values apart, so walk the already parsed arguments once more to
// interleave them the way they were given.
std::vector<std::string> rawTargets(const Args& args) {
  // Collects raw pieces only: blanks, duplicates and bad names stay in and are left to
  // normalizeTargets. "--target a --targets b,c --target d" gives a, b, c, d.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The first argument that is no flag ends the walk: a plain word, a lone "-" (shorter than two
    // characters) or "--". Nothing after it is read as a target.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    ++i;
    // One dash or two name the same flag, so "-target" and "--target" both give "target".
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // A switch never consumes the argument after it; in "--force --target a" the walk must go on
    // at "--target". A switch missing from kSwitches would swallow the next flag as its value and
    // lose a target. "--force=false" ends here too, its value being part of the same argument.
    if (kSwitches.contains(name)) continue;
    if (!hasValue) {
      // A flag at the very end with neither "=value" nor a next argument has nothing to read, so
      // the walk stops rather than index past the arguments.
      if (i >= args.size()) break;
      value = args[i++];
    }
    if (name == "target") {
      // A --target value is taken whole; only --targets is cut at commas.
      out.emplace_back(value);
    } else if (name == "targets") {
      size_t start = 0;
      while (true) {
        size_t comma = value.find(',', start);
        // For the last piece comma is npos, and substr cuts the huge length down to what remains.
        // With "a,b" the first round takes "a" and moves start to 2, the second takes "b" and
        // leaves the loop. "a,,b" also yields an empty piece, which normalizeTargets skips.
        out.emplace_back(value.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  }
  return out;
}

// The flags as given, before any check.
base::Result<setupOpts> readFlags(const Args& args, std::ostream& err) {
  // The flags are registered first, and the pointers this gives back are filled in by parseFlags.
  // They point at defaults until then, so they are read only below that call, and copied into
  // setupOpts before fs goes away.
  FlagSet fs("setup", err);
  auto cfgPath = configFlag(fs);
  if (!cfgPath) return base::Fail(cfgPath.error());
  fs.Strings(
      "target",
      fmt::format("owner/repo or org:name to serve (repeat for several, at most {}); required "
                  "unless --force keeps the configured ones",
                  config::MaxTargets));
  fs.Strings("targets", "comma-separated targets (alias for repeating --target)");
  // The default 0 stands for "no size given"; SizeGiven below records whether the flag was there.
  int64_t* size = fs.Int(
      "size", 0,
      fmt::format("number of concurrent runner slots, 1-{} (default: what this computer supports)",
                  capacity::MaxSlots));
  std::string* labels = fs.String(
      "labels", "", "comma-separated runner labels, which replace the default (default skeldrin)");
  std::string* listen = fs.String("listen", std::string(defaultListen), "dashboard listen address");
  bool* fromGH = fs.Switch("token-from-gh", "store the token from `gh auth token`");
  bool* fromStdin = fs.Switch("token-stdin", "read the token from stdin");
  bool* force = fs.Switch("force",
                          "over an existing config file: change what the given flags name and "
                          "keep the rest, the targets too when no --target is given; of several "
                          "pools, change the one whose targets --target names");
  const publicFlagValues pub = publicFlags(fs);
  bool* localOnly = fs.Switch("localhost-only",
                              "keep the dashboard on this computer (config \"lanDashboard\": "
                              "false); =false opens it to the LAN again");
  bool* overcommit = fs.Switch("overcommit",
                               "allow --size above what this computer supports (writes "
                               "capacity.overcommit); =false turns it off");
  if (auto ok = parseFlags(fs, args); !ok) return base::Fail(ok.error());

  setupOpts o;
  // Runs only after parseFlags has accepted the same arguments, because the walk has no error of
  // its own to report.
  o.Targets = rawTargets(args);
  o.Size = *size;
  o.Labels = config::SplitLabels(*labels);
  o.Listen = *listen;
  o.ConfigPath = **cfgPath;
  o.TokenFromGH = *fromGH;
  o.TokenStdin = *fromStdin;
  o.Force = *force;
  o.Overcommit = *overcommit;
  o.LocalOnly = *localOnly;
  // The Given fields tell a flag passed with its default value from one left out. With --force
  // that decides between changing a setting and keeping the configured one: an explicit empty
  // --labels resets the labels, a missing --labels keeps them.
  o.SizeGiven = fs.Given("size");
  o.LabelsGiven = fs.Given("labels");
  o.ListenGiven = fs.Given("listen");
  o.OvercommitGiven = fs.Given("overcommit");
  o.LocalOnlyGiven = fs.Given("localhost-only");
  // One of the three public flags is enough to count as given, even "--allow-public-repos=false",
  // since Given asks about the flag and not its value.
  o.PublicGiven = fs.Given("allow-public") || fs.Given("allow-risky-triggers") ||
                  fs.Given("allow-public-repos");
  if (pub.Public) o.Public = *pub.Public;
  if (pub.Risky) o.Risky = *pub.Risky;
  if (pub.AllowPublic) o.AllowPublic = *pub.AllowPublic;
  return o;
}

}  // namespace

// Puts the usage marker and the command's name before a check's own message, so that errors from
// the helpers read like the ones built in parseSetupArgs.
base::Error setupUsage(const base::Error& err) {
  return base::Errorf("{}: setup: {}", errUsage, err.Text());
}

// Stops at the first check that fails. The order matters: the targets are normalized before the
// public flags, which are matched against them.
base::Result<setupOpts> parseSetupArgs(const Args& args, std::ostream& err) {
  auto read = readFlags(args, err);
  if (!read) return base::Fail(read.error());
  setupOpts o = std::move(*read);
  if (o.Size < 0) return base::Fail(base::Errorf("{}: setup: --size must be >= 1", errUsage));
  if (o.TokenFromGH && o.TokenStdin) {
    return base::Fail(base::Errorf(
        "{}: setup: --token-from-gh and --token-stdin are mutually exclusive", errUsage));
  }
  // Over an existing config, --force without a target keeps the configured ones; setup fills
  // them in and judges the public flags against them.
  const bool keepTargets = o.Force && std::ranges::all_of(o.Targets, [](const std::string& t) {
                             return fleet::TrimSpace(t).empty();
                           });
  if (keepTargets) {
    // Drops the blank entries, so an empty Targets is the sign that the configured ones are to be
    // kept. Public, Risky and AllowPublic stay as given here, there being no targets to check them
    // against yet.
    o.Targets.clear();
  } else {
    // Without --force an empty list comes here too and fails with "--target is required".
    auto targets = normalizeTargets(o.Targets);
    if (!targets) return base::Fail(setupUsage(targets.error()));
    o.Targets = std::move(*targets);
    auto pub = normalizePublic(o.Targets, o.Public, o.Risky, o.AllowPublic);
    if (!pub) return base::Fail(setupUsage(pub.error()));
    // From here on Public holds the opted-in targets in the spelling of Targets, with those that
    // --allow-public-repos added.
    o.Public = std::move(pub->Public);
    o.Risky = std::move(pub->Risky);
  }
  // The file's own checks, made here so that nothing is written that would not load.
  for (const auto& label : o.Labels) {
    if (auto ok = config::CheckLabel(label); !ok) return base::Fail(setupUsage(ok.error()));
  }
  if (auto ok = config::CheckListen(o.Listen); !ok) return base::Fail(setupUsage(ok.error()));
  return o;
}

// Goes through the whole list before failing, so that one run names every bad target. The result
// keeps the order given and holds no two entries with the same targetKey.
base::Result<std::vector<std::string>> normalizeTargets(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  std::vector<std::string> invalid;
  std::set<std::string> seen;
  for (const auto& text : raw) {
    std::string_view trimmed = fleet::TrimSpace(text);
    if (trimmed.empty()) continue;
    auto t = fleet::ParseTarget(trimmed);
    if (!t) {
      invalid.push_back(t.error().Text());
      continue;
    }
    std::string form = t->String();
    // insert reports false for a key seen before, so a repeat is dropped quietly and the first
    // spelling stays.
    if (!seen.insert(targetKey(form)).second) continue;
    out.push_back(std::move(form));
  }
  // Bad targets are reported before the empty check; otherwise a list of nothing but bad ones
  // would be answered with "--target is required".
  if (!invalid.empty()) {
    return base::Fail(base::Error(
        fmt::format("{} invalid target(s):\n  {}", invalid.size(), fmt::join(invalid, "\n  "))));
  }
  if (out.empty()) return base::Fail(base::Error("--target is required"));
  // Counted after blanks and duplicates are gone, so repeating a target does not use up the limit.
  if (std::ssize(out) > config::MaxTargets) {
    return base::Fail(base::Error(
        fmt::format("{} targets given; at most {} are supported", out.size(), config::MaxTargets)));
  }
  return out;
}

}  // namespace skeldrin::cmd
