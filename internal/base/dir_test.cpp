#include "internal/base/dir.h"
#include "internal/base/testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <grp.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "tests/support/process/childrun.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::base {
namespace {

// What the daemon's data folder advises after a refusal.
const std::string kAdvice =
    "name a folder that holds only the daemon's data, or one that does not exist yet";

namespace fs = std::filesystem;

class MkdirAllTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  testsupport::TempDir tmp_{"skeldrin-dir"};
  fs::path dir_ = tmp_.path();
  mode_t oldMask_ = 0;
};

TEST_F(MkdirAllTest, MakesMissingParentsAndLeavesExistingFoldersAlone) {
  fs::create_directory(dir_ / "old");
  fs::permissions(dir_ / "old", fs::perms(0755));
  const fs::path leaf = dir_ / "old" / "a" / "b";
  ASSERT_TRUE(MkdirAll(leaf, 0700));
  EXPECT_EQ(modeOf(dir_ / "old"), 0755u);
  EXPECT_EQ(modeOf(dir_ / "old" / "a"), 0700u);
  EXPECT_EQ(modeOf(leaf), 0700u);

  // The umask still applies, and a folder that is there already is fine.
  ASSERT_TRUE(MkdirAll(dir_ / "masked", 0777));
  EXPECT_EQ(modeOf(dir_ / "masked"), 0755u);
  EXPECT_TRUE(MkdirAll(leaf, 0777));
  EXPECT_EQ(modeOf(leaf), 0700u);

  // A trailing separator names the same folder.
  ASSERT_TRUE(MkdirAll(dir_.string() + "/c/d/", 0700));
  EXPECT_TRUE(fs::is_directory(dir_ / "c" / "d"));
}

TEST_F(MkdirAllTest, WhatStandsInTheWayIsNamed) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  struct Case {
    std::string name;
    fs::path path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a file", dir_ / "file", "mkdir " + (dir_ / "file").string() + ": not a directory"},
      {"a file as a parent", dir_ / "file" / "sub" / "leaf",
       "mkdir " + (dir_ / "file").string() + ": not a directory"},
      {"a dangling link", dir_ / "dangling",
       "mkdir " + (dir_ / "dangling").string() + ": file exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = MkdirAll(c.path, 0700);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
  EXPECT_TRUE(Is(MkdirAll(dir_ / "dangling", 0700).error(), ErrExist));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(MkdirAllTest, PrivateFoldersAreTheUsersAlone) {
  // Made by hand beforehand, as a folder on a larger disk would be.
  auto premade = [&](const std::string& name, mode_t mode) {
    fs::create_directory(dir_ / name);
    EXPECT_EQ(::chmod((dir_ / name).c_str(), mode), 0);
    return dir_ / name;
  };
  struct Case {
    std::string name;
    fs::path path;
  };
  const std::vector<Case> cases = {
      {"missing, with a missing parent", dir_ / "new" / "data"},
      {"open to everyone", premade("wide", 0755)},
      {"writable by the group, set-gid", premade("group", 02770)},
      {"already private", premade("private", 0700)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(MkdirPrivate(c.path));
    EXPECT_EQ(modeOf(c.path), 0700u);
  }
  EXPECT_EQ(modeOf(dir_ / "new"), 0700u);
}

TEST_F(MkdirAllTest, PrivateFolderRefusesLinksAndOtherUsersFolders) {
  const fs::path target = dir_ / "target";
  fs::create_directory(target);
  fs::permissions(target, fs::perms(0755));
  fs::create_directory_symlink(target, dir_ / "link");
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    std::string name;
    fs::path path;
    std::string want;
  };
  std::vector<Case> cases = {
      {"a link to a folder", dir_ / "link",
       (dir_ / "link").string() + " is a symbolic link; name the folder itself"},
      {"a file", dir_ / "file", "mkdir " + (dir_ / "file").string() + ": not a directory"},
  };
  if (::geteuid() == 0) {
    // Only root can hand a folder to another user.
    const fs::path theirs = dir_ / "theirs";
    fs::create_directory(theirs);
    fs::permissions(theirs, fs::perms(0755));
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({"another user's folder", theirs,
                     theirs.string() + " belongs to another user (uid 65534); use a folder of "
                                       "your own"});
  } else {
    // Whoever runs the test does not own the root folder.
    cases.push_back({"another user's folder", "/",
                     "/ belongs to another user (uid 0); use a folder of your own"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = MkdirPrivate(c.path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
  EXPECT_EQ(modeOf(target), 0755u) << "a link is not followed";
  if (::geteuid() == 0) {
    EXPECT_EQ(modeOf(dir_ / "theirs"), 0755u);
  }
}

// What a test daemon makes in its folder.
bool daemonEntry(std::string_view name) {
  return name == "state.json" || name == "slots";
}

// The daemon changes no folder it did not make: one that was there is used as it is, or refused
// and left as it is.
TEST_F(MkdirAllTest, TheDaemonChangesNoFolderItDidNotMake) {
  const fs::path tmp = testutil::Premade(dir_ / "tmp", 01777);
  const fs::path open = testutil::Premade(dir_ / "open", 0777);
  const fs::path real = testutil::Premade(dir_ / "real", 0755);
  fs::create_directory_symlink(real, tmp / "data");
  testutil::Premade(open / "data", 0755);
  std::ofstream(dir_ / "file") << "x";
  const std::string advice = "; " + kAdvice;
  struct Case {
    std::string name;
    fs::path path;
    std::string refusal;  // empty: made the daemon's
    mode_t before;        // the mode of the folder judged; 0: missing
    mode_t after;
    fs::path judged = {};  // the folder whose mode is checked, when not path
  };
  std::vector<Case> cases = {
      {"missing, with a missing parent", dir_ / "new" / "data", "", 0, 0700},
      {"empty, made by hand", testutil::Premade(dir_ / "empty", 0755), "", 0755, 0755},
      {"holding only what the daemon makes",
       testutil::Premade(dir_ / "ours", 0755, {"state.json", "slots/"}), "", 0755, 0755},
      {"private, whatever it holds", testutil::Premade(dir_ / "private", 0700, {"notes.txt"}), "",
       0700, 0700},
      {"private with the sticky bit", testutil::Premade(dir_ / "sticky", 01700, {"notes.txt"}), "",
       01700, 01700},
      {"private with the set-gid bit", testutil::Premade(dir_ / "setgid", 02700, {"notes.txt"}), "",
       02700, 02700},
      {"holding a file of someone else's",
       testutil::Premade(dir_ / "foreign", 0755, {"state.json", "notes.txt"}),
       (dir_ / "foreign").string() + " holds \"notes.txt\", which the daemon did not make" + advice,
       0755, 0755},
      {"readable by the group, holding a folder of someone else's",
       testutil::Premade(dir_ / "group", 0750, {"bin/"}),
       (dir_ / "group").string() + " holds \"bin\", which the daemon did not make" + advice, 0750,
       0750},
      {"empty and writable by everyone", testutil::Premade(dir_ / "shared", 0777),
       (dir_ / "shared").string() + " is open for other users to write (mode 0777)" + advice, 0777,
       0777},
      {"empty, writable by everyone, with the sticky bit", testutil::Premade(dir_ / "shm", 01777),
       (dir_ / "shm").string() + " is open for other users to write (mode 1777)" + advice, 01777,
       01777},
      {"through a link in a folder everyone may change, even with the sticky bit", tmp / "data",
       (tmp / "data").string() + " is a symbolic link in " + tmp.string() +
           ", which other users can change; name the folder itself",
       0755, 0755, real},
      {"below such a link", tmp / "data" / "sub",
       (tmp / "data").string() + " is a symbolic link in " + tmp.string() +
           ", which other users can change; name the folder itself",
       0755, 0755, real},
      {"in a folder everyone may change", open / "data",
       (open / "data").string() + " lies in " + open.string() +
           ", which other users can change; name a folder of your own",
       0755, 0755},
      {"missing, in a folder everyone may change", open / "new",
       (open / "new").string() + " lies in " + open.string() +
           ", which other users can change; name a folder of your own",
       0, 0},
      {"a file", dir_ / "file", "mkdir " + (dir_ / "file").string() + ": not a directory", 0644,
       0644},
  };
  const fs::path readonly = testutil::Premade(dir_ / "readonly", 0500, {"notes.txt"});
  if (::geteuid() == 0) {
    // Root writes wherever it likes.
    cases.push_back({"not writable by its owner", readonly, "", 0500, 0500});
  } else {
    cases.push_back({"not writable by its owner", readonly,
                     readonly.string() + " cannot be written by this user (mode 0500)" + advice,
                     0500, 0500});
  }
  if (::geteuid() == 0) {
    // Only root can hand a folder to another user.
    const fs::path theirs = testutil::Premade(dir_ / "theirs", 0755);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({"another user's folder", theirs,
                     theirs.string() + " belongs to another user (uid 65534); use a folder of "
                                       "your own",
                     0755, 0755});
    const fs::path inside = testutil::Premade(dir_ / "lent" / "data", 0755);
    ASSERT_EQ(::chown((dir_ / "lent").c_str(), 65534, 65534), 0);
    cases.push_back({"in a folder of another user", inside,
                     inside.string() + " lies in " + (dir_ / "lent").string() +
                         ", which belongs to another user (uid 65534); name a folder of your own",
                     0755, 0755});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path judged = c.judged.empty() ? c.path : c.judged;
    if (c.before != 0) {
      EXPECT_EQ(modeOf(judged), c.before);
    }
    auto st = MkdirOwn(c.path, daemonEntry, kAdvice);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.refusal);
    }
    if (c.after == 0) {
      EXPECT_FALSE(fs::exists(judged)) << "nothing is made";
    } else {
      EXPECT_EQ(modeOf(judged), c.after);
    }
  }
  EXPECT_EQ(modeOf(tmp), 01777u);
  EXPECT_EQ(modeOf(open), 0777u);
}

// A data folder moved to another disk leaves a link of the user's own behind: it is followed
// where nobody else can change it.
TEST_F(MkdirAllTest, FollowsOnlyLinksNoOtherUserCanChange) {
  const fs::path target = dir_ / "disk" / "data";
  fs::create_directories(target);
  fs::create_directory(dir_ / "mine");
  fs::permissions(dir_ / "mine", fs::perms(0700));
  fs::create_directory_symlink(target, dir_ / "mine" / "data");
  fs::create_directory_symlink("../disk/data", dir_ / "mine" / "relative");
  fs::create_directory_symlink(dir_ / "mine" / "data", dir_ / "mine" / "chain");
  fs::create_directory_symlink("..", dir_ / "mine" / "up");
  fs::create_directory_symlink("loop", dir_ / "mine" / "loop");
  fs::create_directory_symlink(target, dir_ / "mine" / "dangling-parent");
  fs::create_directory_symlink(dir_ / "disk" / "later", dir_ / "mine" / "dangling");
  struct Case {
    std::string name;
    fs::path path;
    std::string want;  // the folder taken, or the refusal
    bool ok;
  };
  std::vector<Case> cases = {
      {"a folder", target, target.string(), true},
      {"a link of the user's own", dir_ / "mine" / "data", target.string(), true},
      {"a relative link", dir_ / "mine" / "relative", target.string(), true},
      {"a link to a link", dir_ / "mine" / "chain", target.string(), true},
      {"a link to its own folder's parent", dir_ / "mine" / "up" / "disk" / "data", target.string(),
       true},
      {"a link to a missing folder", dir_ / "mine" / "dangling", (dir_ / "disk" / "later").string(),
       true},
      {"a link that leads to itself", dir_ / "mine" / "loop",
       "open " + (dir_ / "mine" / "loop").string() + ": too many levels of symbolic links", false},
  };
  if (::geteuid() == 0) {
    // Only root can hand a link to another user.
    fs::create_directory_symlink(target, dir_ / "mine" / "theirs");
    ASSERT_EQ(::lchown((dir_ / "mine" / "theirs").c_str(), 65534, 65534), 0);
    cases.push_back({"a link of another user", dir_ / "mine" / "theirs",
                     (dir_ / "mine" / "theirs").string() +
                         " is a symbolic link of another user (uid 65534); name the folder itself",
                     false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(target, fs::perms(0755));
    auto got = MkdirOwn(c.path, daemonEntry, kAdvice);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error();
      // Taken as it is; a missing one is made.
      EXPECT_EQ(modeOf(c.want), c.want == target.string() ? 0755u : 0700u);
      EXPECT_TRUE(fs::is_symlink(dir_ / "mine" / "data"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_EQ(modeOf(target), 0755u);
    }
  }
}

// A folder of the user's settings is judged as a data folder is for who can change it, and for
// whose entries it holds under the settings' names only; it is never changed: a reader finds a
// missing one missing and makes nothing, a writer makes it 0700. A refusal ends with its fix.
TEST_F(MkdirAllTest, ASettingsFolderIsJudgedAndLeftAsItIs) {
  const OwnEntry ours = [](std::string_view name) { return name.starts_with("config.json"); };
  fs::create_directory(dir_ / "open");
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "linked");
  fs::create_directory(dir_ / "shared");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "shared" / "linked");
  const auto fix = [&](const std::string& name) {
    return "; make it yours alone with `chmod 700 " + (dir_ / name).string() +
           "`, or use a folder of your own";
  };
  struct Case {
    std::string name;
    fs::path path;
    mode_t mode;  // of the folder, when there; of the folder it lies in for "a link in"
    bool make;
    std::string refusal;  // empty: taken
  };
  std::vector<Case> cases = {
      {"missing, read", dir_ / "new" / "a", 0, false,
       "stat " + (dir_ / "new").string() + ": no such file or directory"},
      {"missing, written", dir_ / "new" / "a", 0, true, ""},
      {"open to read", dir_ / "open", 0755, false, ""},
      {"open to write", dir_ / "open", 0777, true,
       (dir_ / "open").string() + " is open for other users to write (mode 0777)" + fix("open")},
      {"open to write, sticky", dir_ / "open", 01777, false,
       (dir_ / "open").string() + " is open for other users to write (mode 1777)" + fix("open")},
      {"open to write by others alone", dir_ / "open", 0502, false,
       (dir_ / "open").string() + " is open for other users to write (mode 0502)" + fix("open")},
      {"a link of the user's own", dir_ / "linked", 0700, false, ""},
      {"a link in a folder others can change", dir_ / "shared" / "linked", 0777, false,
       (dir_ / "shared" / "linked").string() + " is a symbolic link in " +
           (dir_ / "shared").string() + ", which other users can change; name the folder itself"},
  };
  if (::geteuid() == 0) {
    // Only root can hand an entry to another user.
    for (const char* name : {"notes", "config.json.lock"}) {
      const fs::path folder = dir_ / (std::string("holding ") + name);
      fs::create_directory(folder);
      std::ofstream(folder / name) << "theirs";
      ASSERT_EQ(::chown((folder / name).c_str(), 65534, 65534), 0);
    }
    cases.push_back({"open to read, holding another user's other file", dir_ / "holding notes",
                     0750, false, ""});
    cases.push_back({"holding another user's lock", dir_ / "holding config.json.lock", 0700, false,
                     (dir_ / "holding config.json.lock").string() +
                         " holds \"config.json.lock\", which belongs to another user (uid 65534); "
                         "remove it, or use a folder of your own"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path judged = c.name.starts_with("a link in") ? dir_ / "shared" : c.path;
    const bool there = c.mode != 0;
    if (there) {
      ASSERT_EQ(::chmod(judged.c_str(), c.mode), 0);
    }
    auto got = CheckSettingsFolder(c.path, ours, c.make);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.refusal);
    }
    if (there) {
      EXPECT_EQ(modeOf(judged), c.mode) << "changed";
      ASSERT_EQ(::chmod(judged.c_str(), 0700), 0);
    } else if (c.make) {
      EXPECT_EQ(modeOf(c.path), 0700u);
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "new")) << "a reader made it";
      EXPECT_TRUE(Is(got.error(), ErrNotExist)) << got.error();
    }
  }
}

// In a world of the test's own (a mount namespace over tmpfs, users and groups of its own), ann's
// data folders are judged by who besides ann and root can change them. Only root can set up such
// a world, in a child run.
class OwnersWorld : public ::testing::Test {
 protected:
  // Whether the test goes on here: in the child run, inside the world. Root only.
  static bool Enter(const char* nsswitch = nullptr) {
    if (!testsupport::process::ChildRun()) {
      testsupport::process::ExpectChildRunPasses("world",
                                                 {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"});
      return false;
    }
    testutil::EnterPrivateWorld(nsswitch);
    return !::testing::Test::HasFatalFailure();
  }

  using Entry = testutil::OwnedEntry;
  static void Make(const fs::path& path, uid_t uid, gid_t gid, mode_t mode,
                   const std::vector<Entry>& entries = {}) {
    testutil::MakeOwned(path, uid, gid, mode, entries);
  }

  // What the daemon of these tests keeps in its folder.
  static bool Ours(std::string_view name) {
    return name == "state.json" || name == "slots" || name == "dist" || name == "logs" ||
           name.starts_with(".state.json.tmp-");
  }

  // MkdirOwn as ann, in ann's groups.
  static Status AsAnn(const fs::path& path) {
    using W = testutil::World;
    const gid_t groups[] = {W::kAnnGroup, W::kTeam,    W::kAnnOnly,
                            W::kShared,   W::kRootish, W::kStaff};
    EXPECT_EQ(::setgroups(std::size(groups), groups), 0);
    EXPECT_EQ(::setegid(W::kAnnGroup), 0);
    EXPECT_EQ(::seteuid(W::kAnn), 0);
    Status st = MkdirOwn(path, Ours, kAdvice);
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
    EXPECT_EQ(::setgroups(0, nullptr), 0);
    return st;
  }

  // Owner, group, mode and contents of everything below dir.
  static std::string Snapshot(const fs::path& dir) {
    std::vector<fs::path> paths(fs::recursive_directory_iterator(dir), {});
    std::sort(paths.begin(), paths.end());
    return testutil::StateOf(paths);
  }
};

using World = testutil::World;

// The examples of a folder others cannot change, and of one they can, as user private groups
// and shared groups make them.
TEST_F(OwnersWorld, AFolderIsJudgedByWhoCanChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "other users and a mount namespace need root";
  if (!Enter()) return;
  const uid_t ann = World::kAnn, bob = World::kBob;
  struct Case {
    std::string name;
    gid_t parentGroup;
    mode_t parentMode;
    uid_t parentOwner;
    std::vector<Entry> entries;  // of the data folder; none: it is made
    bool existing;               // in the parent's group
    mode_t mode;                 // the data folder's, when existing
    std::string refusal;         // empty: accepted
    bool bobListed = false;      // the parent's access list lets bob write
  };
  const std::string advice = "; " + kAdvice;
  const std::vector<Case> cases = {
      {"made in ~/ci of a private group, umask 002", World::kAnnGroup, 0775, ann, {}, false, 0, ""},
      {"made in ~/ci of a private group whose access list lets bob write",
       World::kAnnGroup,
       0775,
       ann,
       {},
       false,
       0,
       "lies in {parent}, which other users can change; name a folder of your own",
       true},
      {"made by an earlier version in ~/ci of a private group",
       World::kAnnGroup,
       0775,
       ann,
       {{"state.json", ann, 0600}, {"slots/", ann, 0700}, {"dist/", ann, 0700}},
       true,
       0700,
       ""},
      {"in a folder of a group that holds only ann", World::kAnnOnly, 02775, ann, {}, false, 0, ""},
      {"in a folder of a group of root and ann", World::kRootish, 0775, ann, {}, false, 0, ""},
      {"in a folder of a group that holds bob",
       World::kTeam,
       0775,
       ann,
       {},
       false,
       0,
       "lies in {parent}, which other users can change; name a folder of your own"},
      {"in a folder of carl's own group, ann a member",
       World::kShared,
       0775,
       ann,
       {},
       false,
       0,
       "lies in {parent}, which other users can change; name a folder of your own"},
      {"in a folder of staff, whose number bob's staff-alias shares",
       World::kStaff,
       0775,
       ann,
       {},
       false,
       0,
       "lies in {parent}, which other users can change; name a folder of your own"},
      {"0775 of staff, whose number bob's staff-alias shares",
       World::kStaff,
       0755,
       ann,
       {},
       true,
       0775,
       "is open for other users to write (mode 0775)" + advice},
      {"in a folder of a group without a name",
       World::kUnnamedGroup,
       0775,
       ann,
       {},
       false,
       0,
       "lies in {parent}, which other users can change; name a folder of your own"},
      {"in a folder of bob's",
       World::kBobGroup,
       0755,
       bob,
       {},
       false,
       0,
       "lies in {parent}, which belongs to another user (uid 4343); name a folder of your own"},
      {"1700, holding ann's notes",
       World::kAnnGroup,
       0755,
       ann,
       {{"notes.txt", ann, 0600}},
       true,
       01700,
       ""},
      {"2700, holding ann's notes",
       World::kAnnGroup,
       0755,
       ann,
       {{"notes.txt", ann, 0600}},
       true,
       02700,
       ""},
      {"0500, holding ann's notes",
       World::kAnnGroup,
       0755,
       ann,
       {{"notes.txt", ann, 0600}},
       true,
       0500,
       "cannot be written by this user (mode 0500)" + advice},
      {"0755, holding bob's temporary state file",
       World::kAnnGroup,
       0755,
       ann,
       {{".state.json.tmp-evil", bob, 0644}},
       true,
       0755,
       "holds \".state.json.tmp-evil\", which belongs to another user (uid 4343)" + advice},
      {"0700, holding bob's dist",
       World::kAnnGroup,
       0755,
       ann,
       {{"dist/", bob, 0755}},
       true,
       0700,
       "holds \"dist\", which belongs to another user (uid 4343)" + advice},
      {"0755, holding ann's own data",
       World::kAnnGroup,
       0755,
       ann,
       {{"state.json", ann, 0600}, {"slots/", ann, 0700}},
       true,
       0755,
       ""},
      {"0775 of ann's own group",
       World::kAnnGroup,
       0755,
       ann,
       {{"slots/", ann, 0700}},
       true,
       0775,
       ""},
      {"0775 of a group that holds bob",
       World::kTeam,
       0755,
       ann,
       {},
       true,
       0775,
       "is open for other users to write (mode 0775)" + advice},
  };
  // Where the homes are, as /home is.
  Make("/tmp/home", 0, 0, 0755);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path parent = fs::path("/tmp/home") / fmt::format("{}", n++);
    Make(parent, c.parentOwner, c.parentGroup, c.parentMode);
    if (c.bobListed) {
      // user::rwx user:bob:rwx group::rwx mask::rwx other::r-x, as the kernel stores them.
      const auto entry = [](uint16_t tag, uint16_t perm, uint32_t id) {
        std::string e(8, '\0');
        std::memcpy(e.data(), &tag, 2);
        std::memcpy(e.data() + 2, &perm, 2);
        std::memcpy(e.data() + 4, &id, 4);
        return e;
      };
      const uint32_t version = 2, none = 0xFFFFFFFF;
      std::string acl(reinterpret_cast<const char*>(&version), 4);
      acl += entry(0x01, 7, none) + entry(0x02, 7, bob) + entry(0x04, 7, none) +
             entry(0x10, 7, none) + entry(0x20, 5, none);
      ASSERT_EQ(::setxattr(parent.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
          << ErrnoText(errno);
    }
    const fs::path data = parent / "skeldrin-data";
    if (c.existing) Make(data, ann, c.parentGroup, c.mode, c.entries);
    const std::string before = Snapshot(parent);
    auto st = AsAnn(data);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      std::string want = c.refusal;
      if (auto at = want.find("{parent}"); at != std::string::npos) {
        want.replace(at, 8, parent.string());
        want = data.string() + " " + want;
      } else {
        want = data.string() + " " + want;
      }
      EXPECT_EQ(st.error().Text(), want);
    }
    if (c.existing || !st) {
      EXPECT_EQ(Snapshot(parent), before) << "nothing changes";
    } else {
      struct stat made {};
      ASSERT_EQ(::stat(data.c_str(), &made), 0);
      EXPECT_EQ(made.st_mode & 07777, 0700u);
      EXPECT_EQ(made.st_uid, ann);
    }
  }
}

// Where a directory service may hold users and groups that the databases do not list, a folder
// that its group can write is taken only when the group is ann's own.
TEST_F(OwnersWorld, WhereGroupsCannotBeListedOnlyTheUsersOwnGroupMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "other users and a mount namespace need root";
  if (!Enter("passwd: files sss\ngroup: files [NOTFOUND=return] ldap\n")) return;
  struct Case {
    gid_t group;
    bool accepted;
  };
  Make("/tmp/home", 0, 0, 0755);
  for (const auto& [group, accepted] : std::vector<Case>{{World::kAnnGroup, true},
                                                         {World::kAnnOnly, false},
                                                         {World::kRootish, false},
                                                         {World::kTeam, false},
                                                         {World::kStaff, false}}) {
    SCOPED_TRACE(group);
    const fs::path parent = fs::path("/tmp/home") / fmt::format("{}", group);
    Make(parent, World::kAnn, group, 0775);
    auto st = AsAnn(parent / "skeldrin-data");
    if (accepted) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), (parent / "skeldrin-data").string() + " lies in " +
                                       parent.string() +
                                       ", which other users can change; name a folder of your own");
    }
  }
}

// Where ann cannot read the user database (an /etc/passwd of mode 0600), who has a group as their
// own is not known: bob's own group, named in /etc/group with no members, may hold bob, and even
// ann's own cannot be told from another's. A folder its group can write is refused.
TEST_F(OwnersWorld, WhereTheUserDatabaseCannotBeReadNoGroupMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "other users and a mount namespace need root";
  if (!Enter()) return;
  ASSERT_EQ(::chmod("/etc/passwd", 0600), 0);
  Make("/tmp/home", 0, 0, 0755);
  for (const gid_t group : {World::kBobGroup, World::kAnnGroup, World::kAnnOnly}) {
    SCOPED_TRACE(group);
    const fs::path parent = fs::path("/tmp/home") / fmt::format("{}", group);
    Make(parent, World::kAnn, group, 0775);
    auto st = AsAnn(parent / "skeldrin-data");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), (parent / "skeldrin-data").string() + " lies in " +
                                     parent.string() +
                                     ", which other users can change; name a folder of your own");
  }
  // A folder its group cannot write is ann's whatever the group.
  const fs::path closed = "/tmp/home/closed";
  Make(closed, World::kAnn, World::kBobGroup, 0755);
  auto st = AsAnn(closed / "skeldrin-data");
  EXPECT_TRUE(st) << st.error();
}

// Over generated trees (owner, group and mode of each folder on the path, the data folder's
// entries): MkdirOwn accepts exactly where nobody but ann and root can change the path and the
// data folder holds nothing of another user's under a name of the daemon's, and in either case it
// changes no folder it did not make and touches no entry.
TEST_F(OwnersWorld, GeneratedTreesKeepTheirModes) {
  if (::geteuid() != 0) GTEST_SKIP() << "other users and a mount namespace need root";
  if (!Enter()) return;
  struct Level {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  struct Tree {
    std::vector<Level> levels;  // the last is the data folder
    bool dataMissing;
    std::vector<Entry> entries;
    std::string Text() const {
      std::string s;
      for (const auto& l : levels)
        s += fmt::format("/[{}:{} {:04o}]", l.uid, l.gid, l.mode);
      if (dataMissing) s += " (data folder missing)";
      for (const auto& e : entries)
        s += fmt::format(" {}({} {:04o})", e.name, e.uid, e.mode);
      return s;
    }
  };
  const uid_t owners[] = {World::kAnn, World::kAnn, 0, World::kBob};
  const gid_t groups[] = {World::kAnnGroup, World::kAnnOnly, World::kRootish, 0,
                          World::kTeam,     World::kShared,  World::kStaff,   World::kUnnamedGroup};
  const mode_t modes[] = {0700,  0755, 0775, 0770,  0777, 01777, 01775, 01700,
                          02700, 0500, 0750, 02770, 0711, 0705,  0300,  0757};
  const std::vector<std::string> names = {
      "notes.txt", "bin/", "dist/", "slots/", "state.json", ".state.json.tmp-evil", "logs/"};
  // The rule, told independently of the code: who can change a folder, who can enter it.
  const auto othersWrite = [](const Level& l) {
    return (l.mode & 02) != 0 || ((l.mode & 020) != 0 && World::HoldsOthers(l.gid));
  };
  const auto annsGroup = [](gid_t gid) {
    return gid == World::kAnnGroup || gid == World::kTeam || gid == World::kAnnOnly ||
           gid == World::kShared || gid == World::kRootish || gid == World::kStaff;
  };
  const auto annMay = [&](const Level& l, mode_t bits) {  // bits of the owner's triple
    if (l.uid == World::kAnn) return (l.mode & bits) == bits;
    if (annsGroup(l.gid)) return (l.mode & (bits >> 3)) == (bits >> 3);
    return (l.mode & (bits >> 6)) == (bits >> 6);
  };
  const auto mineOrRoot = [](uid_t u) { return u == World::kAnn || u == 0; };
  const auto accepts = [&](const Tree& t) {
    const size_t last = t.levels.size() - 1;
    for (size_t i = 0; i < last; ++i) {
      const Level& l = t.levels[i];
      if (!mineOrRoot(l.uid) || !annMay(l, 0100)) return false;
      const bool nextMine = i + 1 == last && t.dataMissing ? true : mineOrRoot(t.levels[i + 1].uid);
      if (othersWrite(l) && !((l.mode & 01000) != 0 && nextMine)) return false;
      if (i + 1 == last && t.dataMissing && !annMay(l, 0300)) return false;
    }
    if (t.dataMissing) return true;
    const Level& d = t.levels[last];
    if (d.uid != World::kAnn || othersWrite(d) || !annMay(d, 0700)) return false;
    for (const auto& e : t.entries) {
      const std::string name = e.name.ends_with('/') ? e.name.substr(0, e.name.size() - 1) : e.name;
      if (Ours(name)) {
        if (e.uid != World::kAnn) return false;
      } else if ((d.mode & 077) != 0) {
        return false;
      }
    }
    return true;
  };
  const auto run = [&](const Tree& t, int index) -> std::string {
    // The tree lies in ann's home.
    fs::path root = fs::path("/tmp") / fmt::format("tree{}", index);
    Make(root, World::kAnn, World::kAnnGroup, 0755);
    fs::path path = root;
    for (size_t i = 0; i < t.levels.size(); ++i) {
      path /= fmt::format("l{}", i);
      const bool last = i + 1 == t.levels.size();
      if (last && t.dataMissing) break;
      const Level& l = t.levels[i];
      Make(path, l.uid, l.gid, l.mode, last ? t.entries : std::vector<Entry>{});
    }
    const std::string before = Snapshot(root);
    auto st = AsAnn(path);
    const bool want = accepts(t);
    std::string why;
    if (bool(st) != want) {
      why = fmt::format("{} where the rule {}: {}", st ? "accepted" : "refused",
                        want ? "accepts" : "refuses", st ? "" : st.error().Text());
    }
    std::string after = Snapshot(root);
    if (st && t.dataMissing) {
      struct stat made {};
      if (::stat(path.c_str(), &made) != 0 || (made.st_mode & 07777) != 0700) {
        why += "; the folder made is not 0700";
      }
      // The one line the new folder adds.
      if (size_t at = after.find(path.string() + " "); at != std::string::npos) {
        after.erase(at, after.find('\n', at) + 1 - at);
      }
    }
    if (after != before) why += "; changed:\n" + before + "->\n" + after;
    return why;
  };
  const uint64_t seed = 20261217;
  std::mt19937_64 rng(seed);
  const auto pick = [&](const auto& from) { return from[rng() % std::size(from)]; };
  std::vector<Tree> trees;
  for (int i = 0; i < 600; ++i) {
    Tree t;
    const size_t depth = 1 + rng() % 3;
    for (size_t k = 0; k < depth; ++k)
      t.levels.push_back({pick(owners), pick(groups), pick(modes)});
    t.dataMissing = rng() % 4 == 0;
    if (!t.dataMissing) {
      for (const auto& name : names) {
        if (rng() % 3 == 0) {
          t.entries.push_back({name, rng() % 3 == 0 ? World::kBob : World::kAnn,
                               static_cast<mode_t>(name.ends_with('/') ? 0755 : 0644)});
        }
      }
    }
    trees.push_back(std::move(t));
  }
  // Smaller trees first, so that the first failure shown is among the smallest.
  std::stable_sort(trees.begin(), trees.end(), [](const Tree& a, const Tree& b) {
    return a.levels.size() + a.entries.size() < b.levels.size() + b.entries.size();
  });
  int index = 0;
  for (const Tree& t : trees) {
    std::string why = run(t, index++);
    if (why.empty()) continue;
    // Fewer entries while it still fails.
    Tree small = t;
    for (size_t k = 0; k < small.entries.size();) {
      Tree fewer = small;
      fewer.entries.erase(fewer.entries.begin() + static_cast<std::ptrdiff_t>(k));
      if (std::string w = run(fewer, index++); !w.empty()) {
        small = std::move(fewer);
        why = std::move(w);
      } else {
        ++k;
      }
    }
    FAIL() << "seed " << seed << ", smallest failing tree " << small.Text() << ": " << why;
  }
}

}  // namespace
}  // namespace skeldrin::base
