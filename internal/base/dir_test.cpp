#include "internal/base/dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace skeldrin::base
