#include "internal/base/dir.h"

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
  for (const char* open : {"open", "sticky"}) {
    fs::create_directory(dir_ / open);
    fs::create_directory_symlink(target, dir_ / open / "data");
  }
  fs::permissions(dir_ / "open", fs::perms(0777));
  fs::permissions(dir_ / "sticky", fs::perms(01777));
  struct Case {
    std::string name;
    fs::path path;
    std::string want;  // the folder followed to, or the refusal
    bool ok;
  };
  std::vector<Case> cases = {
      {"a folder", target, target.string(), true},
      {"missing", dir_ / "missing", (dir_ / "missing").string(), true},
      {"a link of the user's own", dir_ / "mine" / "data", target.string(), true},
      {"a relative link", dir_ / "mine" / "relative", target.string(), true},
      {"a link to a link", dir_ / "mine" / "chain", target.string(), true},
      {"a link in a folder with the sticky bit", dir_ / "sticky" / "data", target.string(), true},
      {"a link in a folder everyone may change", dir_ / "open" / "data",
       (dir_ / "open" / "data").string() + " is a symbolic link in " + (dir_ / "open").string() +
           ", which other users can change; name the folder itself",
       false},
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
    auto got = FollowOwnLink(c.path);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->string(), c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace skeldrin::base
