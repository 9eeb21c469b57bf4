/*
 * Loads, completes, checks and saves the configuration, and answers questions derived from it.
 * Load opens the file, tightens its mode and passes the text to Parse, which decodes it, fills in
 * defaults and runs Validate, in that order, because Validate refuses the zero and empty values
 * that defaults replace. Validate also settles the pools' parsed targets, which SlotName and
 * AllTargets read, so those expect a validated Config. A change to the file takes LockForChange
 * first and ends in Save, which replaces the file in one step. The listen helpers at the end work
 * from the address as served, not as written.
 */
#include "internal/config/config.h"
#include "internal/base/strings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "internal/base/dir.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/host.h"
#include "internal/base/hostport.h"
#include "internal/base/utf8.h"
#include "internal/capacity/capacity.h"
#include "internal/config/internal.h"

namespace skeldrin::config {
namespace {

namespace fs = std::filesystem;

// Upper limits for Validate. Even at these values the byte counts from toBytes stay far below the
// range of uint64_t.
constexpr double maxMemoryGB = 1024;
constexpr double maxDiskGB = 100000;
constexpr int64_t maxCores = 64;
constexpr int64_t maxPollSeconds = 24 * 60 * 60;
// One to 40 characters, the first a letter or a digit.
constexpr std::string_view kNamePrefixPattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,39}$";
// Lets a hyphen stand at either end, which Validate refuses separately.
constexpr std::string_view kBonjourNamePattern = "^[a-z0-9-]{1,40}$";

const RE2& namePrefixRe() {
  // Compiled once, on first use, and shared by later calls.
  static const RE2 re(kNamePrefixPattern);
  return re;
}

const RE2& bonjourNameRe() {
  static const RE2 re(kBonjourNamePattern);
  return re;
}

base::Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; joined with ".skeldrin" it would otherwise give a folder
  // directly under the root.
  if (home == nullptr || *home == '\0') return base::Fail(base::Error("$HOME is not defined"));
  return std::string(home);
}

// dir joined with rest and cleaned ("a/./b/../c/" becomes "a/c").
std::string joinPath(const std::string& dir, std::string_view rest) {
  std::string joined = dir;
  if (!rest.empty()) joined += "/" + std::string(rest);
  std::string out = fs::path(joined).lexically_normal().string();
  // lexically_normal keeps a trailing slash, which would make two spellings of one folder compare
  // as different. The size test leaves the root folder as "/".
  while (out.size() > 1 && out.back() == '/')
    out.pop_back();
  return out.empty() ? "." : out;
}

// What dir, absolute and clean, is when it is a folder that others share: the root folder, the
// home folder or one that holds it. Any other folder is judged by serve, by what it holds.
std::optional<std::string> sharedFolder(const fs::path& dir) {
  // Both sides of the comparisons go through this, so a HOME written with a trailing slash still
  // matches.
  const auto clean = [](const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/')
      s.pop_back();
    return s;
  };
  const std::string d = clean(dir);
  if (d == "/") return "the root folder";
  // Without a home folder just the root can be recognised.
  if (auto home = homeDir()) {
    const std::string hs = clean(*home);
    if (d == hs) return "the home folder itself";
    // The added slash keeps /home/al from being taken for a parent of /home/alice.
    if (hs.starts_with(d + "/")) return "a folder that holds the home folder";
  }
  return std::nullopt;
}

// Replaces empty and zero settings with the values they stand for and expands the listen address
// and data folder to what is served. It changes c in place, so Validate sees the final values.
base::Status applyDefaults(Config& c) {
  auto listen = ServedListen(c.Listen, c.LANDashboard);
  if (!listen) return base::Fail(listen.error());
  c.Listen = std::move(*listen);
  auto dataDir = ServedDataDir(c.DataDir);
  if (!dataDir) return base::Fail(dataDir.error());
  c.DataDir = std::move(*dataDir);
  // The host name is looked up only when no prefix is given, so a config that names one does not
  // depend on that lookup.
  if (c.NamePrefix.empty()) {
    auto host = base::host::Name();
    if (!host) {
      return base::Fail(base::Errorf("resolve hostname for namePrefix: {}", host.error()));
    }
    c.NamePrefix = detail::namePrefixFromHost(*host);
  }
  // Zero counts as unset, so an explicit 0 becomes 15 instead of being refused as below 5.
  if (c.PollSeconds == 0) c.PollSeconds = 15;
  if (c.OfflineGrace == 0) c.OfflineGrace = 120;
  for (Pool& p : c.Pools) {
    if (p.RunnerGroupID == 0) p.RunnerGroupID = 1;
    if (p.Labels.empty()) p.Labels = std::vector<std::string>{std::string(DefaultLabel)};
  }
  return {};
}

// Seconds as a duration, held at the ends of the range instead of overflowing.
base::Duration seconds(int64_t s) {
  // The largest number of whole seconds whose nanoseconds fit an int64_t: 9223372036.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (s > limit) return base::Duration::max();
  if (s < -limit) return base::Duration::min();
  return std::chrono::seconds(s);
}

uint64_t toBytes(double amount, double unit) {
  double v = std::round(amount * unit);  // halves away from zero
  // Written as a negation so that NaN, for which the comparison is false, gives 0 as well.
  if (!(v > 0)) return 0;
  // As a double this literal rounds up to 2^64, the first value that no longer fits. Casting it or
  // anything larger would be undefined, so the result is held at the maximum.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace

// Gives the folder that will be used: the default for an empty setting, a "~/" path joined to the
// home folder, anything else as written. A relative path passes through and is left for
// CheckDataDir to refuse.
base::Result<std::string> ServedDataDir(std::string_view dataDir) {
  if (dataDir.empty()) return DefaultDir();
  if (!dataDir.starts_with("~/")) return std::string(dataDir);
  auto home = homeDir();
  if (!home) return base::Fail(base::Errorf("resolve home dir: {}", home.error()));
  return joinPath(*home, dataDir.substr(2));
}

// One public target is enough to make the whole pool public.
std::string_view Pool::Trust() const {
  return ParsedPublic.empty() ? "private" : "public";
}

// Gathers the faults instead of stopping at the first, so a user can mend them in one go. It is
// not const: validatePools also brings the pools into their final form.
base::Status Config::Validate() {
  std::vector<base::Error> errs;
  if (!RE2::FullMatch(NamePrefix, namePrefixRe())) {
    errs.push_back(
        base::Errorf("namePrefix {} must match {}", base::Quote(NamePrefix), kNamePrefixPattern));
  }
  if (PollSeconds < 5) {
    errs.push_back(base::Errorf("pollIntervalSeconds {} must be >= 5", PollSeconds));
  } else if (PollSeconds > maxPollSeconds) {
    errs.push_back(
        base::Errorf("pollIntervalSeconds {} must be <= {}", PollSeconds, maxPollSeconds));
  }
  if (OfflineGrace < 30) {
    errs.push_back(base::Errorf("offlineGraceSeconds {} must be >= 30", OfflineGrace));
  }
  if (Capacity) {
    struct Range {
      std::string_view key;
      // A reference into Capacity, which outlives this table.
      const std::optional<double>& value;
      double lo, hi;
    };
    const Range ranges[] = {
        {"memoryPerSlotGB", Capacity->MemoryPerSlotGB, 0.25, maxMemoryGB},
        {"reservedMemoryGB", Capacity->ReservedMemoryGB, 0, maxMemoryGB},
        {"diskPerSlotGB", Capacity->DiskPerSlotGB, 0.5, maxDiskGB},
        {"reservedDiskGB", Capacity->ReservedDiskGB, 0, maxDiskGB},
    };
    for (const Range& r : ranges) {
      // Asks whether the value is inside the range and negates that, so NaN, which fails both
      // comparisons, is refused too.
      if (r.value && !(*r.value >= r.lo && *r.value <= r.hi)) {
        errs.push_back(base::Errorf("capacity.{} {} must be between {} and {}", r.key,
                                    detail::formatFloat(*r.value), detail::formatFloat(r.lo),
                                    detail::formatFloat(r.hi)));
      }
    }
    if (const auto& cores = Capacity->PerfCoresPerSlot;
        cores && (*cores < 1 || *cores > maxCores)) {
      errs.push_back(
          base::Errorf("capacity.perfCoresPerSlot {} must be between 1 and {}", *cores, maxCores));
    }
  }
  // Checks the name that will be used, so the built-in one passes through the same rules.
  std::string bonjour = BonjourBaseName();
  // front() and back() are reached only after the pattern has matched, which guarantees at least
  // one character.
  if (!RE2::FullMatch(bonjour, bonjourNameRe()) || bonjour.front() == '-' ||
      bonjour.back() == '-') {
    errs.push_back(base::Errorf("bonjourName {} must match {} and not start or end with '-'",
                                base::Quote(bonjour), kBonjourNamePattern));
  }
  if (auto ok = CheckAdminToken(AdminToken); !ok) errs.push_back(ok.error());
  if (auto ok = CheckListen(Listen); !ok) errs.push_back(ok.error());
  // The default folder is the system's choice, not one the user wrote.
  if (auto def = DefaultDir(); !def || DataDir != *def) {
    if (auto ok = CheckDataDir(DataDir); !ok) errs.push_back(ok.error());
  }
  validatePools(errs);
  // The joined error keeps the single faults as its causes, which loadFaults lists one by one.
  base::Error joined = base::Join(std::move(errs));
  if (joined) return base::Fail(joined);
  return {};
}

// Checks the pools and settles what later code reads from them: the legacy target moves into
// Targets, ParsedTargets is filled, and an empty WatchRepos gets its default. Faults are added to
// errs with the index of their pool, and the walk goes on.
void Config::validatePools(std::vector<base::Error>& errs) {
  if (Pools.empty()) {
    errs.push_back(base::Error("at least one pool is required"));
    return;
  }
  // Counts entries as listed, including those that fail to parse or are doubled.
  size_t total = 0;
  size_t watched = 0;
  std::map<std::string, size_t> seen;  // target key to the pool that first listed it
  for (size_t i = 0; i < Pools.size(); ++i) {
    Pool& p = Pools[i];
    // A target of nothing but blanks counts as not set.
    if (std::string_view legacy = fleet::TrimSpace(p.Target); !legacy.empty()) {
      if (!p.Targets.empty()) {
        errs.push_back(detail::poolError(
            i, base::Error(R"(set "targets" only; "target" is the legacy single-target form)")));
      } else {
        p.Targets = {std::string(legacy)};
        p.Target.clear();
      }
    }
    if (p.Targets.empty()) {
      errs.push_back(detail::poolError(i, base::Error("at least one target is required")));
    }
    total += p.Targets.size();

    // Emptied first, so validating the same Config again does not double the list.
    p.ParsedTargets.clear();
    List<std::string> repos;
    for (const std::string& entry : p.Targets) {
      auto t = fleet::ParseTarget(entry);
      if (!t) {
        errs.push_back(detail::poolError(i, t.error()));
        continue;
      }
      // Lower-cased because GitHub treats owner and repository names without regard to case:
      // Acme/App and acme/app are one target.
      std::string key = base::ASCIILower(t->String());
      if (auto it = seen.find(key); it != seen.end()) {
        errs.push_back(detail::poolError(
            i, base::Errorf("target {} is listed twice (also in pools[{}])", *t, it->second)));
        // Skipping a failed or doubled entry leaves ParsedTargets shorter than Targets, which is
        // how validateSlotNames recognises a pool that has already failed.
        continue;
      }
      seen.emplace(key, i);
      p.ParsedTargets.push_back(*t);
      if (t->Kind == fleet::TargetKind::Repo) repos.push_back(t->String());
    }

    validatePublic(i, p, errs);
    for (const std::string& label : p.Labels) {
      if (auto ok = CheckLabel(label); !ok) errs.push_back(detail::poolError(i, ok.error()));
    }

    if (p.Size < 1 || p.Size > capacity::MaxSlots) {
      errs.push_back(detail::poolError(
          i, base::Errorf("size {} must be between 1 and {}", p.Size, capacity::MaxSlots)));
    }
    // An empty list means the pool's own repository targets; organisation targets add nothing to
    // it.
    if (p.WatchRepos.empty()) p.WatchRepos = repos;
    // Counted after the default is filled in, so repositories watched by default count toward the
    // limit as well.
    watched += p.WatchRepos.size();
    for (const std::string& w : p.WatchRepos) {
      auto t = fleet::ParseTarget(w);
      if (!t || t->Kind == fleet::TargetKind::Org) {
        errs.push_back(detail::poolError(
            i, base::Errorf("watchRepos entry {} must be owner/repo", base::Quote(w))));
      }
    }
  }
  // validatePublic has folded the legacy flag into every pool's public list.
  AllowPublicRepos = false;
  if (total > static_cast<size_t>(MaxTargets)) {
    errs.push_back(
        base::Errorf("{} targets configured; at most {} are supported", total, MaxTargets));
  }
  // Every watched repository costs GitHub calls at start and in every poll.
  if (watched > static_cast<size_t>(MaxWatchRepos)) {
    errs.push_back(base::Errorf("{} watchRepos entries configured; at most {} are supported",
                                watched, MaxWatchRepos));
  }
  // Runs after the loop because it compares the parsed targets of the pools with one another.
  validateSlotNames(errs);
}

// Compares the name of the first slot only. Names within a pool differ just in their closing
// number, so two pools that share the first name would share the following ones as well.
void Config::validateSlotNames(std::vector<base::Error>& errs) const {
  std::map<std::string, std::string> seen;  // first slot name to the targets of its pool
  for (size_t i = 0; i < Pools.size(); ++i) {
    const Pool& p = Pools[i];
    // A pool with a failed or doubled entry has failed already; its names mean nothing yet.
    if (p.ParsedTargets.empty() || p.ParsedTargets.size() != p.Targets.size()) continue;
    // A pool for a/app and another for b/app meet here, because a single repository target gives
    // its name without the owner.
    std::string name = SlotName(p, 0);
    std::string targets = detail::join(p.Targets, ",");
    if (auto it = seen.find(name); it != seen.end()) {
      errs.push_back(detail::poolError(
          i, base::Errorf("targets {} produce the same slot names as {}; use a distinct "
                          "namePrefix per daemon or merge the pools",
                          targets, it->second)));
    }
    // Holds the latest pool with that name, so a third one is reported against the second.
    seen[name] = targets;
  }
}

// i counts from zero and the name from one, so slot 0 ends in "-1". A pool with one parsed target
// is named after it; otherwise it is "public" or "fleet", which means two private pools with
// several targets each get the same names.
std::string Config::SlotName(const Pool& p, int64_t i) const {
  std::string pool;
  if (p.ParsedTargets.size() == 1) {
    const fleet::Target& t = p.ParsedTargets.front();
    pool = t.Kind == fleet::TargetKind::Org ? t.Owner : t.Repo;
  } else {
    pool = p.ParsedPublic.empty() ? "fleet" : "public";
  }
  return fmt::format("{}-{}-{}", NamePrefix, detail::sanitizeName(pool), i + 1);
}

// Starts from the default budget and overrides just the fields that are set. Being set is what
// counts, so reservedMemoryGB 0 does replace the default reserve.
capacity::Budget Config::Budget() const {
  capacity::Budget b = capacity::DefaultBudget();
  if (!Capacity) return b;
  const config::Capacity& c = *Capacity;
  // Memory is counted in binary units and disk in decimal ones: 4 for memoryPerSlotGB gives
  // 4294967296 bytes, 4 for diskPerSlotGB gives 4000000000.
  constexpr double gib = 1073741824.0, gb = 1e9;
  if (c.MemoryPerSlotGB) b.MemoryPerSlotBytes = toBytes(*c.MemoryPerSlotGB, gib);
  if (c.ReservedMemoryGB) b.ReservedMemoryBytes = toBytes(*c.ReservedMemoryGB, gib);
  if (c.DiskPerSlotGB) b.DiskPerSlotBytes = toBytes(*c.DiskPerSlotGB, gb);
  if (c.ReservedDiskGB) b.ReservedDiskBytes = toBytes(*c.ReservedDiskGB, gb);
  if (c.PerfCoresPerSlot) b.PerfCoresPerSlot = *c.PerfCoresPerSlot;
  return b;
}

// Repeats the default of applyDefaults, so a Config that has not been through it does not yield an
// interval of zero or less.
base::Duration Config::PollInterval() const {
  return PollSeconds <= 0 ? std::chrono::seconds(15) : seconds(PollSeconds);
}

base::Duration Config::OfflineGraceDuration() const {
  return seconds(OfflineGrace);
}

bool Config::LANDashboardEnabled() const {
  // Not set means on; turning it off takes an explicit false.
  return LANDashboard.value_or(true);
}

bool Config::BonjourEnabled() const {
  return Bonjour.value_or(true);
}

std::string Config::BonjourBaseName() const {
  return BonjourName.empty() ? "skeldrin" : BonjourName;
}

bool Config::Overcommit() const {
  // Off when there is no capacity section at all.
  return Capacity.has_value() && Capacity->Overcommit;
}

// Lists the targets in pool order. ParsedTargets is filled by Validate, so before that the result
// is empty.
std::vector<fleet::Target> Config::AllTargets() const {
  std::vector<fleet::Target> out;
  for (const Pool& p : Pools)
    out.insert(out.end(), p.ParsedTargets.begin(), p.ParsedTargets.end());
  return out;
}

base::Result<std::string> DefaultDir() {
  auto home = homeDir();
  if (!home) return base::Fail(home.error());
  return joinPath(*home, ".skeldrin");
}

base::Result<std::string> DefaultPath() {
  auto dir = DefaultDir();
  if (!dir) return base::Fail(dir.error());
  return joinPath(*dir, "config.json");
}

base::Result<std::string> DefaultLogDir() {
  auto dir = DefaultDir();
  if (!dir) return base::Fail(dir.error());
  return joinPath(*dir, "logs");
}

// Judges the folder that holds path and, when path is a link, also the folder of the file it leads
// to. make separates a writer from a reader: for a reader a folder that is not there is fine, for
// a writer it is an error.
base::Status CheckDir(const fs::path& path, bool make) {
  const auto judge = [make](const fs::path& file) -> base::Status {
    // What the commands keep beside the file: the file, its lock and its temporary copies.
    const std::string name = file.filename().string();
    // For config.json this is ".config.json.tmp-", the same form LockForChange looks for when it
    // clears leftovers.
    const std::string copy = "." + name + ".tmp-";
    const auto ours = [&](std::string_view entry) {
      return entry == name || entry == name + ".lock" || entry.starts_with(copy);
    };
    const fs::path dir = file.parent_path();
    // A bare file name has an empty parent, which stands for the current folder.
    auto ok = base::CheckSettingsFolder(dir.empty() ? fs::path(".") : dir, ours, make);
    // A reader finds no config in a folder that is not there.
    if (!ok && !make && base::Is(ok.error(), base::ErrNotExist)) return {};
    if (!ok) {
      return base::Fail(base::Errorf("{}config dir: {}", make ? "create " : "", ok.error()));
    }
    return {};
  };
  if (auto ok = judge(path); !ok) return ok;
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and hide that path is one. If nothing is
  // there, the first judgement is enough.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  // A link into a folder that is not there has no file to read, and no writer writes through it.
  auto target = WrittenFile(path);
  if (!target) return {};
  return judge(*target);
}

// Returns the raw text. Unlike Load it leaves the file's mode alone and does not parse.
base::Result<std::string> ReadFile(const fs::path& path) {
  if (auto ok = CheckDir(path, false); !ok) return base::Fail(ok.error());
  struct stat st {};
  auto fd = base::OpenRegular(path, st);
  if (!fd) return base::Fail(fd.error());
  return base::ReadBounded(fd->Get(), path, MaxFileSize);
}

// A missing file gets the command that would create it; other causes are passed on under a short
// heading.
base::Error ReadError(const fs::path& path, const base::Error& cause) {
  if (!base::Is(cause, base::ErrNotExist)) return base::Errorf("read config: {}", cause);
  std::string setup = "skeldrin setup";
  // Away from the default path the suggested command has to name the file, or it would write a
  // different one.
  if (auto def = DefaultPath(); !def || fs::path(*def) != path) {
    setup = base::ShellCommand({"skeldrin", "setup", {"--config", path.string()}});
  }
  // The cause stays attached, so a caller can still test for ErrNotExist.
  return base::Error::WithCauses(
      fmt::format("no config at {}: run `{}` to write one", path.string(), setup), {cause});
}

base::Result<Config> Load(const fs::path& path) {
  if (auto ok = CheckDir(path, false); !ok) return base::Fail(ok.error());
  // One descriptor is examined, tightened and read, so what is read is what was checked.
  struct stat st {};
  auto fd = base::OpenRegular(path, st);
  if (!fd) return base::Fail(ReadError(path, fd.error()));
  // 077 picks the bits for group and others. 0644 leaves 044, so the mode is set to 0600; a file
  // that is already 0600 is not touched.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd->Get(), 0600) != 0) {
    base::Error cause = base::PathError("chmod", path, errno);
    return base::Fail(
        base::Errorf("restrict config to 0600 (it may hold the admin token): {}", cause));
  }
  auto data = base::ReadBounded(fd->Get(), path, MaxFileSize);
  if (!data) return base::Fail(ReadError(path, data.error()));
  return Parse(*data, path);
}

// Gives the settings as the file states them, without defaults or validation. path serves only to
// name the file in the error.
base::Result<Config> Decode(std::string_view data, const fs::path& path) {
  auto cfg = detail::decode(data);
  if (!cfg) return base::Fail(detail::parseError(path, cfg.error()));
  return cfg;
}

// Opens nothing: path is there for the messages.
base::Result<Config> Parse(std::string_view data, const fs::path& path) {
  const std::string p = path.string();
  auto cfg = Decode(data, path);
  if (!cfg) return base::Fail(cfg.error());
  if (auto s = applyDefaults(*cfg); !s) return base::Fail(s.error());
  if (auto s = cfg->Validate(); !s) {
    return base::Fail(base::Errorf("invalid config {}: {}", p, s.error()));
  }
  return cfg;
}

namespace detail {

base::Error parseError(const fs::path& path, const base::Error& cause) {
  return base::Errorf("parse config {}: {}", path.string(), cause);
}

// Takes the same steps as Parse but returns the faults separately and without the file's name. A
// fault in decoding or in the defaults comes alone, since the later steps cannot run after it.
std::vector<base::Error> loadFaults(std::string_view data) {
  auto cfg = decode(data);
  if (!cfg) return {cfg.error()};
  if (auto s = applyDefaults(*cfg); !s) return {s.error()};
  if (auto s = cfg->Validate(); !s) {
    // Causes() gives a view into the error held by s, so the entries are copied out before s goes
    // out of scope.
    const std::span<const base::Error> each = s.error().Causes();
    return {each.begin(), each.end()};
  }
  return {};
}

// Produces text such as "pools[0]: at least one target is required". The payload marks it as a
// pool fault by type, and the cause stays attached beside it for code that looks for the original
// error.
base::Error poolError(size_t i, const base::Error& cause) {
  std::string text = fmt::format("pools[{}]: {}", i, cause.Text());
  base::Error place = base::Error::WithPayload(PoolSettingError{cause}, text);
  return base::Error::WithCauses(std::move(text), {place, cause});
}

}  // namespace detail

// Takes the same steps as Save, so this is the text Save would write.
base::Result<std::string> Encode(const Config& cfg) {
  return detail::encode(detail::forSave(cfg));
}

// Finds the file a write has to replace by following links from path one at a time. A path that is
// not a link comes back unchanged, whether or not the file exists.
base::Result<fs::path> WrittenFile(const fs::path& path) {
  // As many links as the kernel follows in one lookup.
  constexpr int kMaxLinks = 40;
  fs::path p = path;
  int links = 0;
  while (true) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // Not there: Save makes the folders of a path the user named.
      if (errno == ENOENT || errno == ENOTDIR) break;
      return base::Fail(base::PathError("lstat", p, errno));
    }
    if (!S_ISLNK(st.st_mode)) break;
    // The count stops links that lead back to themselves: 40 are followed, and one more gives
    // ELOOP.
    if (++links > kMaxLinks) return base::Fail(base::PathError("open", path, ELOOP));
    std::error_code ec;
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) return base::Fail(base::PathError("readlink", p, ec.value()));
    // A relative link is read from the folder that holds it: /a/config.json pointing to
    // ../b/c.json leads to /a/../b/c.json.
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  if (links == 0) return path;
  std::error_code ec;
  // Only the folder is resolved, because the file itself may not exist yet. A folder that is
  // missing is an error here, since it was named by the link and not by the user.
  const fs::path dir = fs::canonical(p.parent_path().empty() ? "." : p.parent_path(), ec);
  if (ec || !fs::is_directory(dir, ec)) {
    return base::Fail(base::Error(fmt::format(
        "{} is a link to {}, whose folder is not there: make the folder, or point the link "
        "elsewhere",
        path.string(), p.string())));
  }
  return dir / p.filename();
}

// Encodes before it touches the disk, so a Config that cannot be written as JSON leaves the old
// file in place. It takes no lock of its own; a writer holds the one from LockForChange around its
// read, change and save.
base::Status Save(const fs::path& path, const Config& cfg) {
  auto data = detail::encode(detail::forSave(cfg));
  if (!data) return base::Fail(base::Errorf("encode config: {}", data.error()));
  // A symbolic link is written through, as an in-place write would, and stays a link.
  auto target = WrittenFile(path);
  if (!target) return base::Fail(base::Errorf("write config: {}", target.error()));
  // Given path rather than *target, because CheckDir judges both the link's folder and the one it
  // leads to.
  if (auto s = CheckDir(path, true); !s) return s;
  // Replaced through a temporary file so that a crash mid-write cannot leave a truncated file
  // that no longer loads.
  auto written = base::WriteFileAtomic(*target, *data, {.mode = 0600, .keepExistingMode = true});
  // The cause names the file it failed on.
  if (!written) return base::Fail(base::Errorf("write config: {}", written.error()));
  return {};
}

// Waits until no other writer holds the lock and returns the open descriptor. The lock lasts as
// long as that descriptor stays open, so the caller has to keep it until the change is saved.
base::Result<base::UniqueFd> LockForChange(const fs::path& path) {
  if (auto s = CheckDir(path, true); !s) return base::Fail(s.error());
  // A file of its own, because Save puts a new file in place of the config, and a lock on the old
  // one would not hold back a writer that opens the new one.
  const fs::path lockPath = path.string() + ".lock";
  // O_NOFOLLOW makes the open fail when the lock path is a symbolic link. O_CLOEXEC keeps a
  // program started meanwhile from inheriting the descriptor and holding the lock on after this
  // one closes it.
  base::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return base::Fail(base::Errorf("lock config: {}", base::PathError("open", lockPath, errno)));
  while (::flock(fd.Get(), LOCK_EX) != 0) {
    // A signal can interrupt the wait, in which case it is simply resumed.
    if (errno != EINTR) {
      return base::Fail(base::Errorf("lock config: {}", base::PathError("flock", lockPath, errno)));
    }
  }
  // Every writer of the file holds this lock, so a temporary copy of it found now was left by
  // one that was killed mid-write.
  if (auto target = WrittenFile(path)) {
    const std::string prefix = "." + target->filename().string() + ".tmp-";
    // Errors in the clean-up are dropped: a leftover that stays does not prevent the change.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(
             target->parent_path().empty() ? fs::path(".") : target->parent_path(), ec)) {
      if (e.path().filename().string().starts_with(prefix) && e.is_regular_file(ec)) {
        fs::remove(e.path(), ec);
      }
    }
  }
  return fd;
}

// Encodes 32 random bytes as base64 in its URL form without padding, which gives 43 characters.
base::Result<std::string> NewAdminToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    char msg[256] = {};
    ERR_error_string_n(ERR_get_error(), msg, sizeof msg);
    return base::Fail(base::Errorf("generate admin token: {}", base::Error(msg)));
  }
  // Four characters for every three bytes begun, plus the closing NUL that EVP_EncodeBlock writes:
  // 4 * 11 + 1 = 45.
  unsigned char encoded[4 * ((sizeof raw + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, raw, sizeof raw);
  std::string token;
  for (int k = 0; k < n; ++k) {
    char c = static_cast<char>(encoded[k]);
    // Padding stands only at the end, so the first "=" ends the token.
    if (c == '=') break;
    // "+" and "/" have a meaning of their own in URLs, so the URL alphabet's "-" and "_" take
    // their place.
    token += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return token;
}

// Checks the form of the address, not whether it can be bound. Empty passes, because ServedListen
// puts the default in its place.
base::Status CheckListen(std::string_view listen) {
  if (listen.empty()) return {};
  auto bad = [&](const base::Error& why) {
    return base::Fail(base::Errorf("listen {} is not host:port: {}", base::Quote(listen), why));
  };
  auto hp = base::SplitHostPort(listen);
  if (!hp) return bad(hp.error());
  const auto& [host, port] = *hp;
  // The system would read the host only up to the NUL and bind another address than the one the
  // CLI then looks for.
  if (host.find('\0') != std::string::npos)
    return bad(base::Error("the host holds a NUL character"));
  // The limit of five digits keeps std::stoi below within its range: 99999 still converts and then
  // fails the comparison with 65535.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(port) > 65535) {
    return bad(base::Error("the port is not a number from 0 to 65535"));
  }
  in_addr v4{};
  in6_addr v6{};
  // An empty host passes, since all_of is true for no characters; ":8080" listens on every
  // interface.
  const bool name = std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
  // A colon fails the name test, so an IPv6 address such as ::1 is settled by inet_pton.
  if (!name && ::inet_pton(AF_INET6, host.c_str(), &v6) != 1 &&
      ::inet_pton(AF_INET, host.c_str(), &v4) != 1) {
    return bad(base::Error("the host is not a host name or an IP address"));
  }
  return {};
}

// An empty token means none is set and passes.
base::Status CheckAdminToken(std::string_view token) {
  if (token.empty()) return {};
  if (token.find_first_of(" \t\r\n") != std::string_view::npos) {
    return base::Fail(base::Error("adminToken must not contain whitespace"));
  }
  // Printed by admin-token and sent in a header: a control character would act on the terminal or
  // end the header early.
  for (size_t i = 0; i < token.size();) {
    auto [r, len] = base::DecodeRune(token, i);
    // Covers the control characters below the blank, DEL, and the second control block up to
    // U+009F.
    if ((r >= 0 && r < 0x20) || (r >= 0x7F && r <= 0x9F)) {
      return base::Fail(base::Error(
          "adminToken holds a control character (`skeldrin admin-token --rotate` replaces it)"));
    }
    i += len;
  }
  // Counts characters, not bytes, and comes last, so a short token with a control character is
  // told about that character first.
  if (size_t n = detail::runeCount(token); n < static_cast<size_t>(MinAdminTokenLen)) {
    return base::Fail(base::Errorf(
        "adminToken is {} characters; use at least {} random characters (`skeldrin admin-token "
        "--rotate` generates one)",
        n, MinAdminTokenLen));
  }
  return {};
}

base::Status CheckLabel(std::string_view label) {
  for (size_t i = 0; i < label.size();) {
    auto [r, len] = base::DecodeRune(label, i);
    if (r == ',' || (r >= 0 && r < 0x20) || (r >= 0x7F && r <= 0x9F)) {
      return base::Fail(
          base::Errorf("label {} holds a comma or a control character", base::Quote(label)));
    }
    // Gives the code point, because the quoted label alone may not show what is wrong with it.
    if (base::Invisible(r)) {
      return base::Fail(base::Errorf("label {} holds a character that shows as nothing (U+{:04X})",
                                     base::Quote(label), r));
    }
    i += len;
  }
  if (size_t n = detail::runeCount(label); n > MaxLabelLen) {
    return base::Fail(base::Errorf("label {} is {} characters; at most {} are allowed",
                                   base::Quote(label), n, MaxLabelLen));
  }
  return {};
}

// Expects the path after ServedDataDir has expanded "~/", as applyDefaults does before Validate;
// unexpanded it would be refused as relative. Empty passes and stands for the default folder.
base::Status CheckDataDir(std::string_view dataDir) {
  if (dataDir.empty()) return {};
  // The system's calls would read the path only up to the NUL.
  if (dataDir.find('\0') != std::string_view::npos) {
    return base::Fail(base::Errorf("dataDir {} holds a NUL character", base::Quote(dataDir)));
  }
  // A folder's name is what the user wrote: anything is refused only where it cannot be typed back
  // from what is shown. The home folder's name is the system's, not the user's to fix.
  std::string_view typed = dataDir;
  if (auto home = homeDir(); home && typed.starts_with(*home + "/")) {
    // Only the characters after the home folder are tested. The refusals further down still use
    // the whole path.
    typed.remove_prefix(home->size());
  }
  for (size_t i = 0; i < typed.size();) {
    auto [r, len] = base::DecodeRune(typed, i);
    if (base::Steering(r)) {
      return base::Fail(
          base::Errorf("dataDir {} holds U+{:04X}, a control character that cannot be typed back",
                       base::Quote(dataDir), r));
    }
    i += len;
  }
  if (!dataDir.starts_with('/')) {
    return base::Fail(
        base::Errorf("dataDir {} is a relative path; give an absolute one or one beginning with ~/",
                     base::Quote(dataDir)));
  }
  // serve fills the data folder: the root and home folders are refused here, also where a link
  // leads to one; serve refuses any other folder that is not its own.
  constexpr std::string_view advice = "name a folder of its own, such as ~/.skeldrin";
  // Judged twice: first as written, then with links resolved, so that a link to the home folder is
  // caught as well.
  const fs::path written = fs::path(dataDir).lexically_normal();
  if (auto what = sharedFolder(written)) {
    return base::Fail(base::Errorf("dataDir {} is {}; {}", base::Quote(dataDir), *what, advice));
  }
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and keeps the rest, so a folder
  // that has yet to be made can be judged too.
  const fs::path resolved = fs::weakly_canonical(written, ec);
  // If the path cannot be resolved, the check of the written form stands alone.
  if (auto what = ec ? std::nullopt : sharedFolder(resolved)) {
    return base::Fail(base::Errorf("dataDir {} leads to {}, {}; {}", base::Quote(dataDir),
                                   resolved.string(), *what, advice));
  }
  return {};
}

base::Result<std::string> ServedListen(std::string_view listen, std::optional<bool> lanDashboard) {
  std::string out(listen.empty() ? DefaultListen : listen);
  if (lanDashboard.has_value() && !*lanDashboard && !ListenLoopbackOnly(out)) {
    auto hp = base::SplitHostPort(out);
    if (!hp) return base::Fail(base::Errorf("listen {}: {}", base::Quote(out), hp.error()));
    out = "127.0.0.1:" + hp->port;
  }
  return out;
}

// Gives a URL that reaches the server from this computer, or nothing when the address does not
// pass CheckListen or has no fixed port.
std::optional<std::string> LocalURL(std::string_view listen, std::optional<bool> lanDashboard) {
  auto served = ServedListen(listen, lanDashboard);
  if (!served || !CheckListen(*served)) return std::nullopt;
  auto hp = base::SplitHostPort(*served);
  // Port 0, also written 000, lets the system pick a port, so no URL can be known beforehand.
  if (!hp || hp->port.find_first_not_of('0') == std::string::npos) return std::nullopt;
  std::string host = hp->host;
  in_addr v4{};
  in6_addr v6{};
  // Every address of this computer: its loopback of the same family answers.
  if (host.empty() || (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && v4.s_addr == INADDR_ANY)) {
    host = "127.0.0.1";
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6)) {
    host = "::1";
  }
  return "http://" + base::JoinHostPort(host, hp->port);
}

std::string DefaultLocalURL() {
  return LocalURL(DefaultListen, std::nullopt).value_or("");
}

// Falls back to the default port when the setting is unusable, so a caller gets a port in either
// case.
std::string ServedPort(std::string_view listen, std::optional<bool> lanDashboard) {
  auto served = ServedListen(listen, lanDashboard);
  if (served && CheckListen(*served)) {
    if (auto hp = base::SplitHostPort(*served)) return hp->port;
  }
  // Dereferenced without a test, so DefaultListen has to remain a well-formed host:port.
  return base::SplitHostPort(DefaultListen)->port;
}

// Answers false when in doubt, for instance for a host name other than localhost, which is not
// looked up. ServedListen then narrows the address when the LAN dashboard is off.
bool ListenLoopbackOnly(std::string_view listen) {
  auto hp = base::SplitHostPort(listen);
  if (!hp) return false;
  const std::string& host = hp->host;
  // The calls below stop at a NUL and would judge only the part before it.
  if (host.find('\0') != std::string::npos) return false;
  if (base::ASCIILower(host) == "localhost") return true;
  // Judged as the address the listener binds: its resolver reads "127.1" and "0x7f000001" as
  // 127.0.0.1 too, though not a number followed by a blank and more.
  in_addr v4{};
  if (host.find_first_of(" \t\n\v\f\r") == std::string::npos &&
      ::inet_aton(host.c_str(), &v4) != 0) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace skeldrin::config
