// serve changes no folder it did not make: a data folder is judged by who can change it and by
// whose entries it holds, and is used as it is or refused and left as it is.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/skeldrin/testutil.h"
#include "internal/base/file.h"
#include "internal/base/testutil.h"
#include "internal/config/config.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/childrun.h"
#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::cmd {
namespace {

namespace fs = std::filesystem;
namespace process = testsupport::process;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Apart from the helpers of the other tests built in the same unit.
namespace datadir {

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The names in a folder, sorted; a folder's with a trailing "/".
std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The built program where World's users reach it, wherever the build lies (World's own /tmp
// hides a build below /tmp).
constexpr const char* kWorldBinary = "/tmp/.world-skeldrin";
// Set inside World, where the program is run from kWorldBinary.
bool inWorldNow = false;

// serve with the data folder dir (none: the default), against a GitHub it never reaches before the
// folder is judged. With user, it runs as that user (only root can), who owns the home.
class DataDir {
 public:
  explicit DataDir(const std::optional<fs::path>& dir, std::optional<uid_t> user = std::nullopt,
                   const std::string& homeName = "")
      : user_(user) {
    if (!homeName.empty()) {
      home_ = home_ / homeName;
      fs::create_directory(home_);
    }
    nlohmann::json doc = {{"listen", "127.0.0.1:" + std::to_string(process::UnusedPort())},
                          {"pools", {{{"targets", {"acme/web"}}, {"size", 1}}}}};
    if (dir) doc["dataDir"] = dir->string();
    EXPECT_TRUE(base::WriteFileAtomic(config(), doc.dump()));
    if (user_) {
      for (const auto& p : {home_, config()})
        EXPECT_EQ(::chown(p.c_str(), *user_, *user_), 0) << p;
    }
  }

  std::unique_ptr<process::Child> serve(bool logFiles = false) const {
    std::vector<std::string> args = {"serve", "--config", config().string()};
    if (logFiles) args.push_back("--log-files");
    fs::path program = inWorldNow ? kWorldBinary : SKELDRIN_BINARY;
    if (user_) {
      const std::string id = std::to_string(*user_);
      args.insert(args.begin(), {"--reuid=" + id, "--regid=" + id, "--init-groups", kWorldBinary});
      program = process::FindProgram("setpriv").value_or("setpriv");
    }
    return std::make_unique<process::Child>(
        program, args,
        process::Options{
            .env = {"HOME=" + home_.string(), "SKELDRIN_ISOLATED_STORE=1",
                    "SKELDRIN_GITHUB_TOKEN=tok",
                    "SKELDRIN_GITHUB_API=http://127.0.0.1:" + std::to_string(process::UnusedPort()),
                    "SKELDRIN_DNSSD=" + (home_ / "no-dns-sd").string()}});
  }

  // serve's error output when it refuses the folder at once; fails the test when it starts.
  std::string refusal(bool logFiles = false) const {
    auto d = serve(logFiles);
    auto code = d->Wait(60s);
    EXPECT_TRUE(code) << "serve started:\n" << d->Err();
    if (code) {
      EXPECT_EQ(*code, 1) << d->Err();
    }
    return d->Err();
  }

  // serve run until it has started and then stopped: empty; or its error output when it refused
  // to start.
  std::string outcome(bool logFiles = false) const {
    auto d = serve(logFiles);
    const fs::path errLog = home_ / ".skeldrin" / "logs" / "skeldrin.err.log";
    const auto started = [&] {
      if (d->Err().find("skeldrin starting") != std::string::npos) return true;
      auto log = logFiles ? base::ReadFile(errLog, base::FileBytes(64 << 20))
                          : base::Result<std::string>(std::string());
      return log && log->find("skeldrin starting") != std::string::npos;
    };
    EXPECT_TRUE(process::Eventually([&] { return started() || process::Ended(d->PID()); }, 60s));
    if (!started()) {
      auto code = d->Wait(60s);
      EXPECT_EQ(code, std::optional(1)) << d->Err();
      return d->Err().empty() ? "ended without a word" : d->Err();
    }
    d->Signal(SIGTERM);
    EXPECT_TRUE(d->Wait(60s));
    return "";
  }

  const fs::path& home() const { return home_; }
  fs::path config() const { return home_ / "config.json"; }

 private:
  testing::TempHome tmp_;
  fs::path home_ = tmp_.Dir();
  std::optional<uid_t> user_;
};

using base::testutil::Premade;

// A data folder made by hand, or by an earlier version that left it open, is used as it is when it
// holds only what the daemon and its commands keep there; one holding anything else, or open for
// others to write, is refused. Either way it keeps its mode and entries.
TEST(DataDirRule, ServeKeepsAFolderItDidNotMakeAsItIs) {
  testsupport::TempDir tmp("skeldrin-datadir");
  const std::vector<std::string> own = {
      "downloads/", "dist/",      "slots/",      ".slots-removing/", ".slots-copying/",
      "logs/",      "state.json", "config.json", "config.json.lock", ".state.json.tmp-1a2b",
      "serve.lock",
  };
  std::vector<std::string> withForeign = own;
  withForeign.push_back("notes.txt");
  const std::string advice =
      "; name a folder that holds only the daemon's data, or one that does not exist yet";
  struct Case {
    std::string name;
    fs::path dir;
    std::string refusal;  // empty: served
  };
  const std::vector<Case> cases = {
      {"missing", tmp / "new" / "data", ""},
      {"empty", Premade(tmp / "empty", 0755, {}), ""},
      {"holding what the daemon keeps", Premade(tmp / "ours", 0755, own), ""},
      {"private, holding a file of the user's", Premade(tmp / "private", 0700, {"notes.txt"}), ""},
      {"holding a file of someone else's", Premade(tmp / "foreign", 0755, withForeign),
       "holds \"notes.txt\", which the daemon did not make" + advice},
      {"writable by everyone", Premade(tmp / "shared", 01777, {}),
       "is open for other users to write (mode 1777)" + advice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool existed = fs::exists(c.dir);
    const mode_t before = existed ? modeOf(c.dir) : 0700;
    auto entries = existed ? entriesOf(c.dir) : std::vector<std::string>{};
    const std::string got = DataDir(c.dir).outcome();
    // A daemon that served leaves the file it held its lock on.
    if (c.refusal.empty() && std::ranges::find(entries, "serve.lock") == entries.end()) {
      entries.insert(std::ranges::upper_bound(entries, std::string("serve.lock")), "serve.lock");
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_THAT(got, HasSubstr("create data dir: " + c.dir.string() + " " + c.refusal));
    }
    if (existed || c.refusal.empty()) {
      EXPECT_EQ(modeOf(c.dir), before);
      EXPECT_EQ(entriesOf(c.dir), entries);
    }
  }
}

// The log folder of the app's service follows the same rule.
TEST(DataDirRule, ServeKeepsALogFolderItDidNotMakeAsItIs) {
  testsupport::TempDir tmp("skeldrin-logdir");
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    bool missing;
    std::string refusal;  // empty: served
  };
  const std::vector<Case> cases = {
      {"missing", {}, true, ""},
      {"holding the daemon's logs",
       {"skeldrin.out.log", "skeldrin.err.log", "skeldrin.err.log.1"},
       false,
       ""},
      {"holding a file of someone else's",
       {"skeldrin.err.log", "notes.txt"},
       false,
       "holds \"notes.txt\", which the daemon did not make"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir data(tmp / c.name / "data");
    const fs::path logs = data.home() / ".skeldrin" / "logs";
    if (!c.missing) Premade(logs, 0755, c.entries);
    const auto entries = c.missing ? std::vector<std::string>{} : entriesOf(logs);
    const std::string got = data.outcome(true);
    if (c.refusal.empty()) {
      EXPECT_EQ(got, "");
      EXPECT_EQ(modeOf(logs), c.missing ? 0700u : 0755u);
      continue;
    }
    EXPECT_THAT(got, HasSubstr("create log dir: " + logs.string() + " " + c.refusal));
    // No flag names the log folder: the fix is said for the folder itself.
    EXPECT_THAT(got, HasSubstr("; keep only the daemon's logs in it and make it yours alone with "
                               "`chmod 700 " +
                               logs.string() + "`, or move it aside so that a new one is made"));
    EXPECT_EQ(modeOf(logs), 0755u);
    EXPECT_EQ(entriesOf(logs), entries);
  }
}

// The folder at path made a private copy of itself in this mount namespace: a file system of its
// own with the original's owner, mode and names. A missing path is made as a mounted EFI system
// partition would show it, in a copy of its parent.
void privateCopy(const fs::path& path) {
  if (!fs::exists(path)) {
    privateCopy(path.parent_path());
    fs::create_directory(path);
    fs::create_directory(path / "EFI");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    return;
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  const auto entries = entriesOf(path);
  ASSERT_EQ(::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0)
      << path << ": " << base::ErrnoText(errno);
  ASSERT_EQ(::chown(path.c_str(), st.st_uid, st.st_gid), 0);
  Premade(path, st.st_mode & 07777, entries);
}

// The system's own folders, one level below those a list of names once held, are refused and keep
// their mode. Each is probed on a private copy in a mount namespace of the test's own, never on
// the system itself.
TEST(DataDirRule, SystemFoldersAreRefusedAsTheyAre) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of the test's own needs root";
  const std::vector<std::string> folders = {"/usr/local/bin", "/etc/ssl",  "/etc/systemd/system",
                                            "/var/lib/dpkg",  "/boot/efi", "/dev/shm"};
  if (!process::ChildRun()) {
    // The one test runs there whatever shard this one is.
    process::ExpectChildRunPasses("probe", {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"});
    return;
  }
  // Nothing mounted here reaches the system's namespace.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << base::ErrnoText(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << base::ErrnoText(errno);
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    privateCopy(folder);
    if (::testing::Test::HasFatalFailure()) return;
    const mode_t before = modeOf(folder);
    const auto entries = entriesOf(folder);
    const std::string err = DataDir(folder).refusal();
    EXPECT_THAT(err, HasSubstr("create data dir: " + folder));
    EXPECT_THAT(err, HasSubstr("name a folder that holds only the daemon's data"));
    EXPECT_EQ(modeOf(folder), before);
    EXPECT_EQ(entriesOf(folder), entries);
  }
}

using World = base::testutil::World;
using Entry = base::testutil::OwnedEntry;

// A data folder's layout in World: its parent (as ~/ci would be) and the folder itself, missing or
// with its entries; the folder has its parent's group.
struct Layout {
  std::string name;
  uid_t parentOwner;
  gid_t group;
  mode_t parentMode;
  bool existing;
  mode_t mode;
  std::vector<Entry> entries;
  std::string refusal;  // empty: served

  std::string Text() const {
    std::string s = fmt::format("parent {}:{} {:04o}", parentOwner, group, parentMode);
    if (!existing) return s + ", data folder missing";
    s += fmt::format(", data folder {:04o}", mode);
    for (const auto& e : entries)
      s += fmt::format(" {}({} {:04o})", e.name, e.uid, e.mode);
    return s;
  }
};

// What the daemon keeps in its data folder under its own names.
bool daemonName(std::string name) {
  if (name.ends_with('/')) name.pop_back();
  for (std::string_view own :
       {"downloads", "dist", "slots", ".slots-removing", ".slots-copying", "logs", "state.json"}) {
    if (name == own) return true;
  }
  return name.starts_with("config.json") || name.starts_with(".state.json.tmp-");
}

// serve's outcome (empty: it served) and what it changed that it must not have: whether it serves
// or refuses, the parent, a data folder that was there and every entry that is not the daemon's
// (another user's, or under a name not the daemon's) keep owner, mode and contents.
struct Served {
  std::string outcome;
  std::string changed;
};

// The layout made below root, then serve run on it as ann.
Served serveOn(const Layout& l, const fs::path& root) {
  const fs::path parent = root / "ci";
  const fs::path data = parent / "skeldrin-data";
  base::testutil::MakeOwned(root, World::kAnn, World::kAnnGroup, 0755);
  base::testutil::MakeOwned(parent, l.parentOwner, l.group, l.parentMode);
  std::vector<fs::path> kept = {root, parent};
  if (l.existing) {
    base::testutil::MakeOwned(data, World::kAnn, l.group, l.mode, l.entries);
    kept.push_back(data);
    for (const auto& e : l.entries) {
      if (!daemonName(e.name) || e.uid != World::kAnn) {
        kept.push_back(data /
                       (e.name.ends_with('/') ? e.name.substr(0, e.name.size() - 1) : e.name));
      }
    }
  }
  if (::testing::Test::HasFatalFailure()) return {"", "the layout could not be made"};
  const std::string before = base::testutil::StateOf(kept);
  Served s{.outcome = DataDir(data, World::kAnn).outcome(), .changed = ""};
  if (std::string after = base::testutil::StateOf(kept); after != before) {
    s.changed = before + "->\n" + after;
  }
  if (!l.existing && s.outcome.empty() && modeOf(data) != 0700) {
    s.changed += "the folder made is not 0700";
  }
  return s;
}

// Runs the test body in a child run inside World; false here, where it only waits for that run.
bool inWorld() {
  if (!testing::EnterWorld(kWorldBinary)) return false;
  inWorldNow = true;
  return true;
}

// A data folder is judged by who besides its user and root can change it, and an entry is the
// daemon's only when its user owns it; serve, run as ann, changes no folder it did not make.
TEST(DataDirRule, ServeJudgesAFolderByWhoCanChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "other users and a mount namespace need root";
  if (!inWorld()) return;
  const uid_t ann = World::kAnn, bob = World::kBob;
  const std::string advice =
      "; name a folder that holds only the daemon's data, or one that does not exist yet";
  const std::vector<Layout> layouts = {
      {"made in ~/ci of a user private group, umask 002",
       ann,
       World::kAnnGroup,
       0775,
       false,
       0,
       {},
       ""},
      {"made by an earlier version in that ~/ci",
       ann,
       World::kAnnGroup,
       0775,
       true,
       0700,
       {{"state.json", ann, 0600}, {"slots/", ann, 0700}, {"dist/", ann, 0700}},
       ""},
      {"in ~/ci of a group that holds bob",
       ann,
       World::kTeam,
       0775,
       false,
       0,
       {},
       "lies in {ci}, which other users can change; name a folder of your own"},
      {"in ~/ci of staff, whose number bob's staff-alias shares",
       ann,
       World::kStaff,
       0775,
       false,
       0,
       {},
       "lies in {ci}, which other users can change; name a folder of your own"},
      {"in ~/ci of carl's own group",
       ann,
       World::kShared,
       0775,
       false,
       0,
       {},
       "lies in {ci}, which other users can change; name a folder of your own"},
      {"1700, holding ann's notes",
       ann,
       World::kAnnGroup,
       0755,
       true,
       01700,
       {{"notes.txt", ann, 0600}},
       ""},
      {"2700, holding ann's notes",
       ann,
       World::kAnnGroup,
       0755,
       true,
       02700,
       {{"notes.txt", ann, 0600}},
       ""},
      {"0500, holding ann's notes",
       ann,
       World::kAnnGroup,
       0755,
       true,
       0500,
       {{"notes.txt", ann, 0600}},
       "cannot be written by this user (mode 0500)" + advice},
      {"0755, holding bob's temporary state file",
       ann,
       World::kAnnGroup,
       0755,
       true,
       0755,
       {{".state.json.tmp-evil", bob, 0644}},
       "holds \".state.json.tmp-evil\", which belongs to another user (uid 4343)" + advice},
      {"0755, holding bob's dist",
       ann,
       World::kAnnGroup,
       0755,
       true,
       0755,
       {{"dist/", bob, 0755}},
       "holds \"dist\", which belongs to another user (uid 4343)" + advice},
      {"0755, holding ann's notes",
       ann,
       World::kAnnGroup,
       0755,
       true,
       0755,
       {{"notes.txt", ann, 0644}},
       "holds \"notes.txt\", which the daemon did not make" + advice},
      {"0775 of a group that holds bob",
       ann,
       World::kTeam,
       0755,
       true,
       0775,
       {},
       "is open for other users to write (mode 0775)" + advice},
  };
  int n = 0;
  for (Layout l : layouts) {
    SCOPED_TRACE(l.name);
    const fs::path root = fs::path("/tmp") / fmt::format("layout{}", n++);
    if (auto at = l.refusal.find("{ci}"); at != std::string::npos) {
      l.refusal.replace(at, 4, (root / "ci").string());
    }
    const Served s = serveOn(l, root);
    if (l.refusal.empty()) {
      EXPECT_EQ(s.outcome, "");
    } else {
      EXPECT_THAT(s.outcome, HasSubstr(l.refusal));
    }
    EXPECT_EQ(s.changed, "");
  }

  // As root, an empty /srv of root's is served as it is.
  ASSERT_EQ(::mount("tmpfs", "/srv", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755"), 0)
      << base::ErrnoText(errno);
  EXPECT_EQ(DataDir(fs::path("/srv")).outcome(), "");
  EXPECT_EQ(modeOf("/srv"), 0755u);
}

// Over generated layouts, serve either serves or refuses, and in both cases changes no folder it
// did not make and touches no entry that is not its own.
TEST(DataDirRule, GeneratedLayoutsKeepWhatServeDidNotMake) {
  if (::geteuid() != 0) GTEST_SKIP() << "other users and a mount namespace need root";
  if (!inWorld()) return;
  const uint64_t seed = 8503;
  std::mt19937_64 rng(seed);
  const auto pick = [&](const auto& from) { return from[rng() % std::size(from)]; };
  const uid_t owners[] = {World::kAnn, World::kAnn, 0, World::kBob};
  const gid_t groups[] = {World::kAnnGroup, World::kAnnOnly, World::kTeam, World::kShared};
  const mode_t parentModes[] = {0700, 0755, 0775, 0750, 01777};
  const mode_t modes[] = {0700, 0755, 0775, 0777, 01777, 01700, 02700, 0500, 02770};
  const std::vector<std::string> names = {"notes.txt", "dist/", "slots/", "state.json",
                                          ".state.json.tmp-evil"};
  for (int i = 0; i < 16; ++i) {
    Layout l{.name = "generated",
             .parentOwner = pick(owners),
             .group = pick(groups),
             .parentMode = pick(parentModes),
             .existing = rng() % 3 != 0,
             .mode = pick(modes),
             .entries = {},
             .refusal = {}};
    if (l.existing) {
      for (const auto& name : names) {
        if (rng() % 3 == 0) {
          l.entries.push_back({name, rng() % 3 == 0 ? World::kBob : World::kAnn,
                               static_cast<mode_t>(name.ends_with('/') ? 0755 : 0644)});
        }
      }
    }
    // Served or refused, both are fine here: only what changed is a failure.
    const Served s = serveOn(l, fs::path("/tmp") / fmt::format("gen{}", i));
    if (!s.changed.empty()) {
      FAIL() << "seed " << seed << ", layout " << l.Text() << " ("
             << (s.outcome.empty() ? "served" : s.outcome) << ") changed:\n"
             << s.changed;
    }
  }
}

// Under a home whose name holds a joiner or a direction override, which the user did not write,
// the default data folder serves, and setup keeps the targets the config holds.
TEST(DataDirRule, AHomeOfAnyNameServesAndSetsUp) {
  const std::string token = "ghp_homeOfAnyName42";
  for (const std::string name :
       {"\u0633\u0627\u0631\u0627\u200c\u062c\u0627\u0646", "ann\u202ehome"}) {
    SCOPED_TRACE(base::Quote(name));
    DataDir data(std::nullopt, std::nullopt, name);
    EXPECT_EQ(data.outcome(), "");
    EXPECT_EQ(modeOf(data.home() / ".skeldrin"), 0700u);

    testsupport::FakeGitHub gh;
    ASSERT_TRUE(gh.Start());
    gh.SetRepo("acme/web", {.isPrivate = true});
    gh.SetAcceptedTokens({token});
    auto o = process::Run(
        SKELDRIN_BINARY,
        {"setup", "--config", data.config().string(), "--force", "--size", "1", "--token-stdin"},
        {.env = {"HOME=" + data.home().string(), "SKELDRIN_ISOLATED_STORE=1",
                 "SKELDRIN_GITHUB_API=" + gh.URL()},
         .input = token + "\n"});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_THAT(o.out + o.err, Not(HasSubstr("pools[0].targets")));
    EXPECT_THAT(o.out + o.err, Not(HasSubstr("--target is required")));
    auto cfg = config::Load(data.config());
    ASSERT_TRUE(cfg) << cfg.error();
    ASSERT_EQ(cfg->Pools.size(), 1u);
    EXPECT_EQ(cfg->Pools[0].Targets, std::vector<std::string>{"acme/web"});
  }
}

}  // namespace datadir
}  // namespace
}  // namespace skeldrin::cmd
