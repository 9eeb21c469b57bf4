#pragma once

// The setup command: flags to a validated config.json, the token in the vault, and a check of
// the token and of public targets against GitHub. Each step takes what it needs and returns
// what it decided: the parsed flags (setup_flags.cpp), the settings kept of an existing
// configuration and the pools the flags change (setup_existing.cpp), the slot count
// (setup_size.cpp), the pools and the public checks (setup_public.cpp), the token
// (setup_token.cpp) and its check (setup_verify.cpp), and the writing of config then token
// (setup_write.cpp); setup.cpp runs them in order.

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

// The parsed setup flags, as the command line gave them; only parseSetupArgs makes them.
struct setupOpts {
  std::vector<std::string> Targets{};  // normalised: text forms, no duplicates; empty: keep
  int64_t Size = 0;                    // 0: what this machine supports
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

// Where the public flags land in a flag set.
struct publicFlagValues {
  std::vector<std::string>* Public = nullptr;
  std::vector<std::string>* Risky = nullptr;
  bool* AllowPublic = nullptr;
};

// Defines --allow-public, --allow-risky-triggers and --allow-public-repos.
publicFlagValues publicFlags(FlagSet& fs);

// Parses setup's arguments; flag-set diagnostics go to err. Every refusal wraps errUsage.
base::Result<setupOpts> parseSetupArgs(const Args& args, std::ostream& err);

// err as a usage error of setup.
base::Error setupUsage(const base::Error& err);

// Trims, drops empty texts and case-insensitive duplicates (the first spelling wins), and checks
// the count.
base::Result<std::vector<std::string>> normalizeTargets(const std::vector<std::string>& raw);

// The public opt-ins, checked against the targets and spelled as they are.
struct publicOptIns {
  std::vector<std::string> Public{};
  std::vector<std::string> Risky{};
};

// The --allow-public and --allow-risky-triggers values (every repository target with
// allowAll, the deprecated switch) checked against targets.
base::Result<publicOptIns> normalizePublic(const std::vector<std::string>& targets,
                                           std::vector<std::string> wanted,
                                           const std::vector<std::string>& risky, bool allowAll);

// The pools' part of what one setup writes.
struct poolRequest {
  std::vector<std::string> Targets{};  // normalised
  std::vector<std::string> Public{};   // accepted public targets, as Targets spells them
  std::vector<std::string> Risky{};
  std::vector<std::string> Labels{};
  bool KeepLabels = false;  // no --labels: new pools take those of the pools they replace
  int64_t Size = 0;         // the slots of the pools together; 0: what this machine supports
  bool KeepSplit = false;   // no --size: a public and private split stays as the file has it
};

// What one setup writes: the flags, with what an existing configuration keeps where no flag
// names it.
struct setupChoice {
  poolRequest Pools{};
  std::string Listen{};
  bool Overcommit = false;
  std::optional<bool> LocalOnly{};  // none: the configuration's lanDashboard stays
};

// One pool for all targets, or a private and a public pool so that a slot never serves both.
// Prints notes about the split to out. was: the pools these replace, whose split of the slots
// stays with KeepSplit.
std::vector<config::Pool> setupPools(const poolRequest& r, std::ostream& out,
                                     std::span<const config::Pool> was = {});

// Measures the machine at dir, prints what it supports under budget, and returns the slots of
// the pools c asks for: c's size, or what the machine supports beside the kept seats of the
// pools setup leaves as they are. Fails where that does not fit.
base::Result<int64_t> planSize(const setupChoice& c, int64_t keptSeats, capacity::Probe& probe,
                               const std::filesystem::path& dir, std::ostream& out,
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

// The seats of the pools that chosen leaves as they are, which the machine runs too.
int64_t keptSeats(const config::Config& existing, const poolChoice& chosen);

// What the flags of o ask for. Over an existing configuration (chosen: its pools they change),
// the targets, size, labels and public opt-ins that no flag gave come from the chosen pools, the
// listen address and overcommit from the file. Fails when no target is left.
base::Result<setupChoice> chooseSettings(const setupOpts& o, const config::Config* existing,
                                         const poolChoice& chosen);

// The configuration setup writes: existing's settings (or none), with what c names replaced. The
// pools of c take the place of the chosen ones (notes on them go to out), the others stay as
// they are. New pools take labels (with KeepLabels), runner group and, for the same targets,
// watched repositories from the chosen pool of their kind.
config::Config setupConfig(const setupChoice& c, const std::optional<config::Config>& existing,
                           const poolChoice& chosen, std::ostream& out);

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

// An error that quotes the token keeps its text with the token masked, and nothing else.
base::Error scrubToken(const base::Error& err, std::string_view token);

// err, then what the failed setup left ("No config was written", ...).
base::Error leaving(const base::Error& err, std::string_view left);

// What taking the lock of the config at path makes (the lock file beside it and the folders
// above it) goes again unless Keep is called, so that a setup that fails leaves the home as it
// found it. It is removed while the lock is still held; a folder goes only when nothing else is
// in it.
class LockLeftovers {
 public:
  explicit LockLeftovers(const std::string& configPath);
  ~LockLeftovers();
  LockLeftovers(const LockLeftovers&) = delete;
  LockLeftovers& operator=(const LockLeftovers&) = delete;
  void Keep() { kept_ = true; }

 private:
  std::filesystem::path lock_;
  bool madeLock_ = false;
  std::vector<std::filesystem::path> madeDirs_;  // deepest first
  bool kept_ = false;
};

// Writes cfg to path, then stores newToken (when there is one) and says where. A token that
// cannot be stored puts the config back as it was (existed: there was one); the failure ends
// with left.
base::Status commitSetup(const std::string& path, const config::Config& cfg, bool existed,
                         const std::optional<std::string>& newToken, std::string_view left,
                         std::ostream& out);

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
