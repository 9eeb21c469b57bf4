/*
 * Checks how slot folders are made from a distribution and cleaned again, and the tree copying and
 * removal underneath. The SlotTest cases go through a Workspace in a temporary folder, with a
 * small distribution of files, modes and links as the source. The CopyDist cases call the copy
 * functions directly, with one worker or several, and compare contents, modes and error texts.
 * Failures matter as much as success here: a refused or broken copy must not disturb what was
 * there before.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/runner/detail.h"
#include "internal/runner/testutil.h"
#include "internal/runner/workspace.h"
#include "tests/support/runner/fake_runner.h"

namespace skeldrin::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testutil;
using E = testsupport::runner::Entry;

class SlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entries differ in what a copy could lose: execute bits, a read-only file, a folder's own
    // mode, a link inside the tree, a link out of it and a folder with nothing in it. A failure
    // here is fatal, so the test body does not run without its source.
    ASSERT_TRUE(testsupport::runner::WriteTree(dist(),
                                               {
                                                   E::File("run.sh", "#!/bin/sh\n", 0755),
                                                   E::Dir("bin", 0750),
                                                   E::File("bin/tool", "tool", 0700),
                                                   E::File("bin/data", "data", 0444),
                                                   E::Symlink("bin/link", "tool"),
                                                   E::Symlink("outside", "/etc/hostname"),
                                                   E::Dir("empty", 0755),
                                               })
                    .has_value());
  }
  std::filesystem::path dist() const { return tmp_ / "dist-src"; }
  std::filesystem::path slots() const { return tmp_ / "data" / "slots"; }

  TempDir tmp_;
  // Declared after tmp_, whose path it is built from.
  std::shared_ptr<Workspace> ws_ =
      std::make_shared<Workspace>(tmp_ / "data", std::make_shared<FakeGitHub>());
};

TEST_F(SlotTest, PrepareMakesAFreshCopyWithModesAndLinks) {
  auto dir = ws_->PrepareSlot(dist().string(), "pool-1");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, (slots() / "pool-1").string());
  const std::filesystem::path s = *dir;
  EXPECT_EQ(readText(s / "bin/tool"), "tool");
  EXPECT_EQ(modeOf(s / "run.sh"), 0755u);
  EXPECT_EQ(modeOf(s / "bin/tool"), 0700u);
  EXPECT_EQ(modeOf(s / "bin/data"), 0444u);
  EXPECT_EQ(modeOf(s / "bin"), 0750u);
  EXPECT_EQ(std::filesystem::read_symlink(s / "bin/link"), "tool");
  EXPECT_EQ(std::filesystem::read_symlink(s / "outside"), "/etc/hostname")
      << "copied, not followed";
  EXPECT_TRUE(std::filesystem::is_directory(s / "empty"));
  // Compares device and inode, so a hard link would fail here too. Sharing a file would let a job
  // that writes in its slot change the distribution.
  EXPECT_FALSE(std::filesystem::equivalent(s / "bin/tool", dist() / "bin/tool"));

  // What a runner left behind is gone after the next preparation; the source is untouched.
  writeText(s / "_work/job/output", "x");
  writeText(s / "bin/tool", "changed by a job");
  // Preparing again renames the old folder aside and copies anew instead of updating in place, so
  // both the extra file and the changed one disappear.
  ASSERT_TRUE(ws_->PrepareSlot(dist().string(), "pool-1").has_value());
  EXPECT_FALSE(std::filesystem::exists(s / "_work"));
  EXPECT_EQ(readText(s / "bin/tool"), "tool");
  EXPECT_EQ(readText(dist() / "bin/tool"), "tool");
}

TEST_F(SlotTest, CleanRemovesTheSlotFolderOnly) {
  ASSERT_TRUE(ws_->PrepareSlot(dist().string(), "a").has_value());
  ASSERT_TRUE(ws_->PrepareSlot(dist().string(), "b").has_value());
  writeText(slots() / "a.pgid", "123\n");
  ASSERT_TRUE(ws_->CleanSlot("a").has_value());
  // The folder is gone from the listing as soon as CleanSlot returns, because it is renamed aside
  // first and deleted later. The record stays, since removing it belongs to reaping.
  EXPECT_THAT(listNames(slots()), ElementsAre("a.pgid", "b"));
  // With no folder to set aside there is nothing to queue, and that counts as success.
  EXPECT_TRUE(ws_->CleanSlot("never-prepared").has_value());
}

TEST_F(SlotTest, RefusesBadNamesAndSourcesBeforeTouchingAnything) {
  writeText(tmp_ / "a-file", "x");
  writeText(tmp_ / "data" / "keep", "x");
  struct Case {
    std::string distDir;
    std::string slot;
    std::string err;
  };
  // The name is checked before the source, and both before the first rename or mkdir. A slash or
  // ".." in a name would let the joined path leave the slots folder.
  const std::vector<Case> cases = {
      {dist().string(), "", R"(invalid slot name "": want [A-Za-z0-9_-]+)"},
      {dist().string(), "../data", R"(invalid slot name "../data": want [A-Za-z0-9_-]+)"},
      {dist().string(), "a/b", R"(invalid slot name "a/b": want [A-Za-z0-9_-]+)"},
      {dist().string(), "a b", R"(invalid slot name "a b": want [A-Za-z0-9_-]+)"},
      {(tmp_ / "a-file").string(), "s",
       "dist " + (tmp_ / "a-file").string() + " is not a directory"},
      {(tmp_ / "missing").string(), "s",
       "stat dist dir: stat " + (tmp_ / "missing").string() + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = ws_->PrepareSlot(c.distDir, c.slot);
    ASSERT_FALSE(got.has_value()) << c.slot;
    EXPECT_EQ(got.error().Text(), c.err);
    // A "slots" or copying folder made too early would show up beside "keep".
    EXPECT_THAT(listNames(tmp_ / "data"), ElementsAre("keep"));
  }
  // Joined to the slots folder, ".." is the data folder itself, so without the name check the
  // whole of it would be set aside.
  auto clean = ws_->CleanSlot("..");
  ASSERT_FALSE(clean.has_value());
  EXPECT_EQ(clean.error().Text(), R"(invalid slot name "..": want [A-Za-z0-9_-]+)");
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "data" / "keep"));
}

// The pipe passes PrepareSlot's own checks and is met during the copy, so the error has the copy's
// prefix and a path relative to the distribution.
TEST_F(SlotTest, SpecialFilesInTheDistributionFailTheCopy) {
  ASSERT_EQ(::mkfifo((dist() / "bin" / "pipe").c_str(), 0600), 0);
  auto got = ws_->PrepareSlot(dist().string(), "s");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "copy dist into slot s: unsupported file type at bin/pipe: named pipe");
}

// An existing destination is refused, not merged into. PrepareSlot meets this by setting old
// folders aside before it copies.
TEST(CopyDist, DestinationMustNotExist) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "src");
  writeText(tmp / "src" / "f", "x");
  writeText(tmp / "dst" / "mine", "not to be removed");
  auto got = detail::copyDist(tmp / "src", tmp / "dst");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr("file exists"));
  // Cleaning up after the failure must not touch a folder that the copy did not make.
  EXPECT_EQ(readText(tmp / "dst" / "mine"), "not to be removed");
}

// The copy made by several workers is the same tree; a failure in it still leaves nothing whole.
TEST(CopyDist, SpreadOverWorkers) {
  TempDir tmp;
  std::vector<std::string> want;
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 30; ++f) {
      // Each of the 1200 files contains its own relative path, such as "d07/sub/f01", so a file
      // that is missing or swapped with another is noticed.
      const std::string rel = fmt::format("d{:02}/sub/f{:02}", d, f);
      writeText(tmp / "src" / rel, rel);
      want.push_back(rel);
    }
    ::chmod((tmp / "src" / fmt::format("d{:02}/sub/f00", d)).c_str(), 0751);
  }
  ASSERT_TRUE(detail::copyDist(tmp / "src", tmp / "dst", 4).has_value());
  for (const std::string& rel : want)
    ASSERT_EQ(readText(tmp / "dst" / rel), rel);
  // f00 has a mode of its own and f01 the default one, which shows that modes are carried over per
  // file.
  EXPECT_EQ(modeOf(tmp / "dst" / "d07/sub/f00"), 0751u);
  EXPECT_EQ(modeOf(tmp / "dst" / "d07/sub/f01"), modeOf(tmp / "src" / "d07/sub/f01"));

  // The text must be the same whichever worker meets the pipe. A new destination is used because
  // "dst" already exists and would be refused for that reason.
  ASSERT_EQ(::mkfifo((tmp / "src" / "d20" / "pipe").c_str(), 0600), 0);
  auto got = detail::copyDist(tmp / "src", tmp / "failed", 4);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "unsupported file type at d20/pipe: named pipe");
}

TEST(CopyDist, LargeFilesArriveWhole) {
  TempDir tmp;
  // 3145745 bytes, 17 past a multiple of 1 MiB, so a copy in blocks ends with a short one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, a prime, so blocks whose size is a power of two differ
  // from their neighbours and a misplaced one shows.
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 131 % 251);
  writeText(tmp / "src" / "big.bin", big);
  ASSERT_TRUE(detail::copyDist(tmp / "src", tmp / "dst").has_value());
  EXPECT_EQ(readText(tmp / "dst" / "big.bin"), big);
  ASSERT_TRUE(detail::copyDist(tmp / "src", tmp / "spread", 4).has_value());
  EXPECT_EQ(readText(tmp / "spread" / "big.bin"), big);
  ASSERT_TRUE(detail::copyTree(tmp / "src", tmp / "plain").has_value());
  EXPECT_EQ(readText(tmp / "plain" / "big.bin"), big);
}

// Copies and removals hold a few descriptors whatever the tree's depth or breadth: a tree deeper
// than a service's descriptor limit, and past the longest path a system call takes, copies and
// goes like any other.
TEST(CopyDist, HoldsFewDescriptorsWhateverTheTree) {
  TempDir tmp;
  {
    // Written below the longest path a call takes, one level at a time.
    base::UniqueFd bottom = makeDeepTree(tmp / "deep", 500, "deepfolder");
    ASSERT_TRUE(bottom);
    // Made relative to the open descriptor, as no full path reaches this folder. The inner scope
    // closes the descriptor before the limit is set.
    ASSERT_EQ(::symlinkat("../deepfolder", bottom.Get(), "up"), 0);
  }
  writeText(tmp / "deep" / "f", "top");
  // Many folders of one file each, so that queued files could hold each folder open.
  for (int d = 0; d < 300; ++d)
    writeText(tmp / "wide" / fmt::format("d{:03}", d) / "f", "x");
  writeText(tmp / "wide" / "f", "wide");

  // Set after the trees are built. Both 500 levels and 300 folders exceed 64, so holding one
  // descriptor open for each would fail.
  FdLimit few(64);
  for (const std::string src : {"deep", "wide"}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(src + fmt::format(" with {} workers", threads));
      const auto dst = tmp / fmt::format("{}-{}", src, threads);
      auto copied = detail::copyDist(tmp / src, dst, threads);
      ASSERT_TRUE(copied.has_value()) << copied.error();
      EXPECT_EQ(readText(dst / "f"), readText(tmp / src / "f"));
      auto removed = detail::removeAll(dst);
      EXPECT_TRUE(removed.has_value()) << removed.error();
      EXPECT_FALSE(std::filesystem::exists(dst));
    }
  }
  // The limit is still in force, so the source tree must also go with few descriptors.
  auto removed = detail::removeAll(tmp / "deep");
  EXPECT_TRUE(removed.has_value()) << removed.error();
  EXPECT_FALSE(std::filesystem::exists(tmp / "deep"));
}

}  // namespace
}  // namespace skeldrin::runner
