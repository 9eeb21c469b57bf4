#pragma once

// The setup command: flags to a validated config.json, the token in the vault, and a check of
// the token and of public targets against GitHub.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/skeldrin/access.h"
#include "cmd/skeldrin/commands.h"
#include "cmd/skeldrin/flags.h"
#include "cmd/skeldrin/lan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/capacity/capacity.h"
#include "internal/config/config.h"
#include "internal/fleet/interfaces.h"
#include "internal/publicguard/publicguard.h"
#include "internal/secrets/secrets.h"

namespace skeldrin::cmd {

inline constexpr std::string_view defaultListen = config::DefaultListen;
// How long the token and public checks of setup may take together.
inline constexpr base::Duration setupCheckTimeout = std::chrono::seconds(30);
// A token line, line break included, must fit in this many bytes.
inline constexpr size_t maxTokenLine = 64 * 1024;

// The note on organisation targets, shared with the configuration's public checks.
inline constexpr std::string_view orgPublicNote =
    "Public repositories are supported per repository (owner/repo). Organization-wide runners "
    "can't be limited to public repos yet.";

// Targets compare by their text form lower-cased in ASCII, as the configuration compares them.
inline std::string targetKey(std::string_view text) {
  return base::ASCIILower(text);
}

// The parsed setup flags.
struct setupOpts {
  std::vector<std::string> Targets{};  // normalised: text forms, no duplicates
  int64_t Size = 0;                    // 0: what this machine supports (planSize fills it in)
  std::vector<std::string> Labels{};
  std::string Listen{defaultListen};
  std::string ConfigPath{};
  bool TokenFromGH = false;
  bool TokenStdin = false;
  bool Force = false;
  bool AllowPublic = false;           // --allow-public-repos (deprecated)
  std::vector<std::string> Public{};  // --allow-public; normalised: accepted public targets
  std::vector<std::string> Risky{};   // --allow-risky-triggers; normalised
  bool Overcommit = false;
  bool LocalOnly = false;
  // Which of the settings with a default were given; over an existing configuration the others
  // keep what it says.
  bool SizeGiven = false;
  bool LabelsGiven = false;
  bool ListenGiven = false;
  bool PublicGiven = false;  // any of the public opt-in flags
  // A switch given as =false turns its setting off; not given, the configuration's stands.
  bool OvercommitGiven = false;
  bool LocalOnlyGiven = false;
};

// Where the public flags land in a flag set; copied into the options after parsing.
struct publicFlagValues {
  std::vector<std::string>* Public = nullptr;
  std::vector<std::string>* Risky = nullptr;
  bool* AllowPublic = nullptr;
  void apply(setupOpts& o) const;
};

// Defines --allow-public, --allow-risky-triggers and --allow-public-repos.
publicFlagValues publicFlags(FlagSet& fs);

// Parses setup's arguments; flag-set diagnostics go to err. Every refusal wraps errUsage.
base::Result<setupOpts> parseSetupArgs(const Args& args, std::ostream& err);

// Trims, drops empty texts and case-insensitive duplicates (the first spelling wins), and checks
// the count.
base::Result<std::vector<std::string>> normalizeTargets(const std::vector<std::string>& raw);

// Checks the public flags against the targets and rewrites Public and Risky to accepted targets.
base::Status normalizePublic(setupOpts& o);

// One pool for all targets, or a private and a public pool so that a slot never serves both.
// Prints notes about the split to out. was: the pools these replace, whose split of the slots
// stays where no --size is given.
std::vector<config::Pool> setupPools(const setupOpts& o, std::ostream& out,
                                     std::span<const config::Pool> was = {});

// Measures the machine at dir, prints what it supports under budget and settles Size.
base::Status planSize(setupOpts& o, capacity::Probe& probe, const std::filesystem::path& dir,
                      std::ostream& out,
                      const capacity::Budget& budget = capacity::DefaultBudget());

// What setup keeps of the configuration at path, as written (empty values stay empty, so their
// defaults keep following the machine): all of it when it loads; otherwise every setting that
// reads and passes on its own, the others named on out. Fails, with what to fix, when the file
// cannot be read at all or a setting that keeps the dashboard closed (and that o does not name)
// cannot be kept.
base::Result<config::Config> keptConfig(const std::string& path, const setupOpts& o,
                                        std::ostream& out);

// The pools of an existing configuration that setup's flags change, pools[First, First + Count):
// one pool, or the private and the public pool that one setup made of its targets. With Rebuild
// false no flag names a setting of a pool, and every pool is kept as it is.
struct poolChoice {
  size_t First = 0;
  size_t Count = 0;
  bool Rebuild = false;
};

// Which pools of existing (the config at path) the flags of o change, o.Targets being what
// --target gave. Fails, saying how to go on, where a flag could only apply by merging pools or
// by choosing between them.
base::Result<poolChoice> choosePools(const setupOpts& o, const config::Config& existing,
                                     std::string_view path);

// Over an existing configuration: the size, listen address and overcommit that no flag gave come
// from it, the size and labels from the chosen pools (setupConfig takes each pool's own labels).
void keepUnnamed(setupOpts& o, const config::Config& existing, const poolChoice& chosen);

// The configuration setup writes: existing's settings (or none), with what the flags name
// replaced. pools take the place of the chosen ones, the others stay as they are. New pools take
// labels (unless given), runner group and, for the same targets, watched repositories from the
// chosen pool of their kind.
config::Config setupConfig(const setupOpts& o, std::vector<config::Pool> pools,
                           const std::optional<config::Config>& existing,
                           const poolChoice& chosen = {});

// The token and whether it is new (to be stored): from gh, from standard input, or the stored one.
base::Result<std::pair<std::string, bool>> obtainToken(const setupOpts& o, std::istream& in);

// The first line of in that is not blank, trimmed, which must be one word. The rest of the input
// must be blank, so that a paste of two lines is refused, not cut; from a terminal
// (firstLineOnly) nothing after the token's line is read.
base::Result<std::string> readTokenLine(std::istream& in, bool firstLineOnly = false);

// The token's access to every target and watched repository, then the public-repository check,
// both under one deadline.
base::Status verifyToken(const config::Config& cfg, const std::string& token, std::ostream& out);

// setup's reading of checkAccess's report: any failure fails ("verify token: ..."); otherwise
// one "Token OK: ...." line per successful call.
base::Status verifySetupAccess(const accessReport& r, std::ostream& out);

// The guard over cfg run once over every target; refusals and then transient failures joined.
base::Status checkPublicTargetsCtx(const base::Context& ctx, std::shared_ptr<publicguard::API> api,
                                   const config::Config& cfg);

// What to do next: inside an app bundle, that the app runs the service; otherwise the next steps.
// Both name what workflows put in runs-on to reach the pools' runners, the public ones apart
// (no pools: the default label).
void printNextSteps(std::ostream& out, std::string_view configPath, std::string_view listen,
                    std::span<const config::Pool> pools = {});

// Process-wide collaborators, replaceable in tests.
// The machine setup measures.
extern capacity::Probe* hostProbe;
// The token access (secrets::Default()).
extern std::function<secrets::Secrets&()> setupSecrets;
// The running executable's absolute path with links resolved.
extern std::function<base::Result<std::string>()> serviceBinary;

}  // namespace skeldrin::cmd
