#include "internal/base/dir.h"
#include "internal/base/testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::base {
namespace {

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

// The daemon makes private only a folder of its own; any other is refused and keeps its mode.
TEST_F(MkdirAllTest, TheDaemonChangesNoFolderItDidNotMake) {
  const fs::path tmp = testutil::Premade(dir_ / "tmp", 01777);
  const fs::path open = testutil::Premade(dir_ / "open", 0777);
  const fs::path real = testutil::Premade(dir_ / "real", 0755);
  fs::create_directory_symlink(real, tmp / "data");
  testutil::Premade(open / "data", 0755);
  std::ofstream(dir_ / "file") << "x";
  const std::string advice =
      "; the daemon makes private only a folder of its own: name a folder that does not exist yet";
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
      {"empty, made by hand", testutil::Premade(dir_ / "empty", 0755), "", 0755, 0700},
      {"holding only what the daemon makes",
       testutil::Premade(dir_ / "ours", 0755, {"state.json", "slots/"}), "", 0755, 0700},
      {"private, whatever it holds", testutil::Premade(dir_ / "private", 0700, {"notes.txt"}), "",
       0700, 0700},
      {"private to the owner but not writable", testutil::Premade(dir_ / "readonly", 0500), "",
       0500, 0700},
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
      {"empty and writable by a set-gid group", testutil::Premade(dir_ / "team", 02770),
       (dir_ / "team").string() + " is open for other users to write (mode 2770)" + advice, 02770,
       02770},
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
    auto st = MkdirOwn(c.path, daemonEntry);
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
    std::string want;  // the folder made the daemon's, or the refusal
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
    auto got = MkdirOwn(c.path, daemonEntry);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(modeOf(c.want), 0700u);
      EXPECT_TRUE(fs::is_symlink(dir_ / "mine" / "data"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_EQ(modeOf(target), 0755u);
    }
  }
}

}  // namespace
}  // namespace skeldrin::base
