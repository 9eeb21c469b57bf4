#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/capacity/types.h"
#include "internal/fleet/fleet.h"

namespace skeldrin::config {

inline constexpr int64_t MaxTargets = 10;     // in all pools together
inline constexpr int64_t MaxWatchRepos = 50;  // watchRepos entries in all pools together
inline constexpr int64_t MinAdminTokenLen = 32;

// A list whose file form tells "never set" (null) from "set and empty" ([]). An empty List is
// null until it is given a list, even an empty one; Empty() makes the set-and-empty form.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)), set_(true) {}  // NOLINT: implicit

  static List Empty() { return List(std::vector<T>{}); }
  bool IsNull() const { return this->empty() && !set_; }

  friend bool operator==(const List& a, const List& b) {
    return a.IsNull() == b.IsNull() &&
           static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool set_ = false;
};

// The "capacity" object: each present key overrides one default of the budget.
struct Capacity {
  std::optional<double> MemoryPerSlotGB{};   // GiB
  std::optional<double> ReservedMemoryGB{};  // GiB
  std::optional<double> DiskPerSlotGB{};     // 10^9 bytes
  std::optional<double> ReservedDiskGB{};    // 10^9 bytes
  std::optional<int64_t> PerfCoresPerSlot{};
  bool Overcommit = false;
  bool operator==(const Capacity&) const = default;
};

struct Pool {
  std::string Target{};  // legacy single target; folded into Targets
  std::vector<std::string> Targets{};
  int64_t Size = 0;
  List<std::string> Labels{};
  int64_t RunnerGroupID = 0;
  List<std::string> WatchRepos{};
  std::vector<std::string> PublicTargets{};
  std::vector<std::string> AllowRiskyTriggers{};

  // Filled by validation; never read from or written to the file.
  std::vector<fleet::Target> ParsedTargets{};  // the targets that parsed, without duplicates
  std::vector<fleet::Target> ParsedPublic{};   // the accepted public targets

  // "public" when the pool has accepted public targets, else "private".
  std::string_view Trust() const;

  bool operator==(const Pool&) const = default;
};

// The daemon's configuration file, config.json. After Load it is only read, from any thread.
struct Config {
  std::string Listen{};
  std::string DataDir{};
  std::string NamePrefix{};
  std::string AdminToken{};
  int64_t PollSeconds = 0;
  int64_t OfflineGrace = 0;
  List<Pool> Pools{};
  bool AllowPublicRepos = false;  // legacy: read, folded into the pools, never written
  std::vector<std::string> AllowedHosts{};
  std::optional<bool> LANDashboard{};  // absent means on
  std::optional<config::Capacity> Capacity{};
  std::optional<bool> Bonjour{};  // absent means on
  std::string BonjourName{};

  // Runs every check and returns all failures joined, one per line. Fills the pools' parsed
  // lists and normalises their target lists; running it again gives the same result.
  base::Status Validate();

  // "<namePrefix>-<pool name>-<i+1>" for seat index i of pool p.
  std::string SlotName(const Pool& p, int64_t i) const;
  // The byte budget: the capacity plan's defaults overridden by the capacity keys.
  capacity::Budget Budget() const;

  // Lookups for the public-repository guard; all ignore case.
  bool PublicOptedIn(const fleet::Target& t) const;
  bool RiskyTriggersAllowed(std::string_view fullName) const;
  // The labels of the first pool that holds t; empty when none does.
  std::span<const std::string> LabelsFor(const fleet::Target& t) const;

  base::Duration PollInterval() const;
  base::Duration OfflineGraceDuration() const;
  bool LANDashboardEnabled() const;
  bool BonjourEnabled() const;
  std::string BonjourBaseName() const;
  bool Overcommit() const;
  // Every pool's parsed targets, pools in file order.
  std::vector<fleet::Target> AllTargets() const;

  bool operator==(const Config&) const = default;

 private:
  void validatePools(std::vector<base::Error>& errs);
  void validatePublic(size_t i, Pool& p, std::vector<base::Error>& errs) const;
  void validateSlotNames(std::vector<base::Error>& errs) const;
};

// The home directory joined with ".skeldrin".
base::Result<std::string> DefaultDir();
// DefaultDir joined with "config.json".
base::Result<std::string> DefaultPath();
// DefaultDir joined with "logs": where serve --log-files (the app's service) writes its logs.
base::Result<std::string> DefaultLogDir();

// The largest configuration file that is read; a real one is a few kilobytes.
inline constexpr size_t MaxFileSize = size_t{4} << 20;
// Arrays and objects inside one another: the file needs four levels. A deeper document is refused
// before it is built, since copying or printing one recurses once per level.
inline constexpr size_t MaxNesting = base::kMaxJSONNesting;

// The folder of the config at path (as named, where its lock lies) and, when the config is a
// link, the folder the file lies in, each judged by base::CheckSettingsFolder: one another user
// could change, or that holds another user's entry under the file's name, its lock's or its
// temporary copies', is refused. Every reader and writer of the config passes it first. With
// make (a writer), a missing folder is made 0700; without (a reader), a missing one passes: it
// holds no config to read.
base::Status CheckDir(const std::filesystem::path& path, bool make);

// Reads, decodes strictly, fills defaults and validates the file. Only a regular file (a link is
// followed) of at most MaxFileSize bytes is read; a group- or world-accessible one is first
// restricted to 0600.
base::Result<Config> Load(const std::filesystem::path& path);
// What Load does after reading: data as the content of the file at path, which names it in the
// errors.
base::Result<Config> Parse(std::string_view data, const std::filesystem::path& path);
// Parse's first step: data decoded strictly (one JSON value and nothing after it, nested at most
// MaxNesting deep, every key known, every value of its type), without defaults or validation.
base::Result<Config> Decode(std::string_view data, const std::filesystem::path& path);
// What of a config file that does not load can still be kept: every setting that reads and
// passes on its own (a pool's beside the pool's targets, any other beside a valid pool), as a
// config document, and each other setting with why it fails, told without the file or the
// pool's place. Fails when data is not one JSON object.
struct Salvage {
  std::string Kept;
  std::vector<std::pair<std::string, std::string>> Reset;  // setting, why
};
base::Result<Salvage> SalvageSettings(std::string_view data);
// A JSON parser's failure over data, the bytes of a config file, told by where it is (line,
// column and the key whose value holds it) and what is wrong there, never by the bytes read
// there: they may be a secret's. whole: the parse wanted nothing after the first value.
base::Error SyntaxError(std::string_view data, std::string_view parserMessage, bool whole);
// The failure to read the config at path, whose cause names the path: a missing file names the
// setup command that writes it.
base::Error ReadError(const std::filesystem::path& path, const base::Error& cause);
// The bytes of the file at path, under Load's rules of what is read, without changing its mode.
base::Result<std::string> ReadFile(const std::filesystem::path& path);
// The text Save writes for cfg.
base::Result<std::string> Encode(const Config& cfg);

// The file as a document of settings, for a command that changes one setting and keeps every
// other value (nested key order included) as it was written; path names the file in the errors.
// The adminToken of the file's bytes data, as written: empty when absent or null.
base::Result<std::string> AdminTokenIn(std::string_view data, const std::filesystem::path& path);
// data with adminToken set to token, the keys sorted by byte order, indented by two spaces.
base::Result<std::string> WithAdminToken(std::string_view data, const std::filesystem::path& path,
                                         std::string_view token);
// Where a write of the config at path lands, so that a link stays a link: path with every
// symbolic link followed, also a link whose file is not there yet (a dotfiles checkout that
// holds the config). Fails on a loop of links, and on a link into a folder that is not there:
// making that folder would stand in the way of what the link waits for.
base::Result<std::filesystem::path> WrittenFile(const std::filesystem::path& path);
// Writes cfg in its current form (no legacy keys) to WrittenFile(path). The file is replaced
// atomically; an existing file keeps its mode, a new one gets 0600.
base::Status Save(const std::filesystem::path& path, const Config& cfg);

// Taken by every command that changes the file at path, before it reads the file and until it
// has written it, so that two changes never interleave and each keeps what the other wrote: an
// exclusive lock on the file path + ".lock" beside the path as named (a link's target may be
// the user's own folder), which is made with mode 0600, as is a missing folder with 0700. The
// lock lasts as long as the descriptor; it waits for one that another command holds.
base::Result<base::UniqueFd> LockForChange(const std::filesystem::path& path);

// 32 random bytes as unpadded URL-safe Base64 (43 characters).
base::Result<std::string> NewAdminToken();

// GitHub's longest runner label.
inline constexpr size_t MaxLabelLen = 256;

// Checks of single settings, which setup also makes before it writes anything; each error names
// the setting. An empty listen or dataDir passes: Load fills in the default.
// listen: "host:port" or "[v6]:port", the host empty, an IP address or a host name (no NUL, which
// would end it early for the system), the port a number up to 65535.
base::Status CheckListen(std::string_view listen);
// A runner label: no comma (the runner takes its labels as one comma-separated list), no
// control character and no character that shows as nothing (base::Invisible) inside, at most
// MaxLabelLen characters.
base::Status CheckLabel(std::string_view label);
// adminToken, when set: no white space, no control character (admin-token prints it), at least
// MinAdminTokenLen characters.
base::Status CheckAdminToken(std::string_view token);
// dataDir, after "~/" was expanded: absolute, so that it does not move with the daemon's working
// folder, without a NUL, and without a character that cannot be typed back (base::Steering) in
// what follows the home folder; and neither the root nor the home folder (or one that holds it),
// nor a link to one of them, since serve fills it. Validate leaves the default folder, which the
// user did not write, unjudged.
base::Status CheckDataDir(std::string_view dataDir);

// The folder serve keeps its data in for dataDir as the file holds it: the default folder for
// none, "~/" taken from the home folder. Setup and capacity measure the disk there.
base::Result<std::string> ServedDataDir(std::string_view dataDir);

// The address serve listens on when the file names none.
inline constexpr std::string_view DefaultListen = "0.0.0.0:8825";

// The address serve listens on for listen and lanDashboard as the file holds them: the default
// when listen is empty, confined to 127.0.0.1 on its port when the LAN dashboard is off.
base::Result<std::string> ServedListen(std::string_view listen, std::optional<bool> lanDashboard);

// Where a client on this computer reaches the daemon that serves listen and lanDashboard, as
// "http://host:port": ServedListen's address, a wildcard host taken over loopback of its family
// (127.0.0.1 for an empty host or 0.0.0.0, ::1 for ::). None when no client could know it: an
// address CheckListen refuses, or port 0, which the system picks.
std::optional<std::string> LocalURL(std::string_view listen, std::optional<bool> lanDashboard);
// LocalURL of DefaultListen: where a client looks without a config to read.
std::string DefaultLocalURL();
// The port of ServedListen's address; the default's when that cannot be read.
std::string ServedPort(std::string_view listen, std::optional<bool> lanDashboard);

// The labels a comma-separated text names, as setup takes them and the app sends them: each
// piece trimmed of Unicode white space (fleet::TrimSpace), empty ones dropped; "a, b,,c" gives
// [a b c].
std::vector<std::string> SplitLabels(std::string_view text);

// The label of a pool that lists none.
inline constexpr std::string_view DefaultLabel = "skeldrin";
// What a workflow job names in runs-on to run on the runners of a pool with these labels (empty:
// the default label): self-hosted, then the pool's labels, leaving out those that every
// self-hosted runner here carries anyway (the system and architecture labels) unless nothing
// else is left.
std::vector<std::string> RunsOnLabels(std::span<const std::string> labels);

// True when the listen address can only be reached from this machine.
bool ListenLoopbackOnly(std::string_view listen);

}  // namespace skeldrin::config
