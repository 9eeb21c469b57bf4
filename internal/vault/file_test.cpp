/*
 * Runs the file and memory backends on real files in a temporary folder and checks permission
 * bits, replacement, links, the size limit and which error comes back. The fixture gives each of
 * its tests a folder of its own, with helpers for mode bits and entry counts. Tests call Store or
 * Load and then look at the disk with plain file calls, so the result is not judged by the backend
 * alone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/vault/backend.h"
#include "internal/vault/errors.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::vault {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  // The mask drops the file type bits, so a regular file's 0100600 compares as 0600.
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Counts direct children only, which is enough to notice a temporary file left beside the
  // target.
  static int Entries(const fs::path& d) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d))
      n++;
    return n;
  }

  // Must stay ahead of dir, which is initialised from it.
  testsupport::TempDir tmp_{"vault-file"};
  fs::path dir = tmp_.path();
};

TEST_F(FileTest, StoreMakesPrivateFolderAndFile) {
  // Two levels are missing here, so the test also covers parents that Store has to create.
  fs::path path = dir / "share" / "com.skeldrin.cli" / "vault.json";
  File f(path);
  EXPECT_TRUE(base::Is(f.Load().error(), ErrNotFound));

  ASSERT_TRUE(f.Store(R"({"v":1})"));
  EXPECT_EQ(Mode(path.parent_path()), 0700u);
  EXPECT_EQ(Mode(dir / "share"), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(f.Load().value(), R"({"v":1})");

  ASSERT_TRUE(f.Store(R"({"githubToken":"t","v":1})"));
  EXPECT_EQ(f.Load().value(), R"({"githubToken":"t","v":1})");
  EXPECT_EQ(Entries(path.parent_path()), 1) << "no temporary file is left behind";
}

TEST_F(FileTest, StoreNarrowsAnExistingFolder) {
  fs::path folder = dir / "wide";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // The umask may take bits from mkdir's mode; chmod makes the folder exactly 0755.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  File f(folder / "vault.json");
  ASSERT_TRUE(f.Store("{}"));
  EXPECT_EQ(Mode(folder), 0700u);
}

TEST_F(FileTest, ReaderOfTheOldFileKeepsTheOldBytes) {
  File f(dir / "vault.json");
  ASSERT_TRUE(f.Store("old"));
  // Opened before the second Store. A rename gives the name to a new file, while this stream keeps
  // the old one open; writing in place would let it see new bytes.
  std::ifstream reader(dir / "vault.json");
  ASSERT_TRUE(f.Store("new contents"));
  std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(f.Load().value(), "new contents");
}

TEST_F(FileTest, FailedReplaceKeepsTheTargetAndRemovesTheTemporaryFile) {
  fs::path path = dir / "vault.json";
  // A file cannot be renamed over a folder, so this makes the last step of Store fail after the
  // temporary file was written.
  ASSERT_TRUE(fs::create_directory(path));
  ASSERT_TRUE(fs::create_directory(path / "keep"));
  File f(path);
  auto st = f.Store(R"({"v":1})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().Text().starts_with("replace the vault file: rename " + path.string() + ": "))
      << st.error();
  EXPECT_TRUE(fs::is_directory(path / "keep"));
  // One entry is the folder vault.json itself; a second would be the temporary file.
  EXPECT_EQ(Entries(dir), 1);
}

TEST_F(FileTest, OtherReadErrorsAreNotNotFound) {
  // Something is there but cannot be read as a vault, which must stay distinct from a vault that
  // does not exist.
  ASSERT_TRUE(fs::create_directory(dir / "vault.json"));
  auto r = File(dir / "vault.json").Load();
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Is(r.error(), ErrNotFound)) << r.error();
}

TEST_F(FileTest, OnlyARegularFileOfAtMost4MiBIsRead) {
  using namespace std::chrono_literals;
  const fs::path path = dir / "vault.json";
  const fs::path target = dir / "elsewhere";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       path.string() + " is a named pipe, not a regular file"},
      {"a link to a named pipe",
       [&] {
         ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
         fs::create_symlink(target, path);
       },
       path.string() + " is a named pipe, not a regular file"},
      {"a folder", [&] { fs::create_directory(path); },
       path.string() + " is a directory, not a regular file"},
      {"one byte past 4 MiB",
       [&] { std::ofstream(path) << std::string(File::MaxFileSize + 1, ' '); },
       path.string() + " is larger than 4 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    // Removing path takes away only the link, so the pipe it led to is removed separately before
    // the next case.
    fs::remove_all(target);
    c.make();
    File f(path);
    // Load runs on another thread so that an open blocked on a pipe shows up as a failure after 60
    // seconds and does not hang the test.
    auto load = std::async(std::launch::async, [&] { return f.Load(); });
    if (load.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the load waits on the file";
      // A writer that comes and goes lets the waiting open and read go on.
      int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
    auto got = load.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.wantErr);
    EXPECT_FALSE(base::Is(got.error(), ErrNotFound));
  }
  // Exactly 4 MiB is read.
  fs::remove_all(path);
  // The limit is inclusive: MaxFileSize bytes load, and the case above with one more is refused.
  std::ofstream(path) << std::string(File::MaxFileSize, ' ');
  EXPECT_EQ(File(path).Load().value().size(), File::MaxFileSize);
}

TEST_F(FileTest, LoadTightensAFileOthersMayRead) {
  const fs::path path = dir / "vault.json";
  { std::ofstream(path) << R"({"githubToken":"t","v":1})"; }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(File(path).Load().value(), R"({"githubToken":"t","v":1})");
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(FileTest, StoreWritesThroughALinkAndKeepsIt) {
  const fs::path target = dir / "dotfiles" / "vault.json";
  fs::create_directories(target.parent_path());
  { std::ofstream(target) << R"({"githubToken":"old","v":1})"; }
  const fs::path path = dir / "share" / "vault.json";
  fs::create_directories(path.parent_path());
  // A relative target is resolved from the link's own folder, so share/../dotfiles/vault.json is
  // the file reached.
  fs::create_symlink("../dotfiles/vault.json", path);

  File f(path);
  ASSERT_TRUE(f.Store(R"({"githubToken":"new","v":1})"));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(fs::read_symlink(path), "../dotfiles/vault.json");
  std::ifstream in(target);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, R"({"githubToken":"new","v":1})") << "no old token stays behind the link";
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_EQ(f.Load().value(), R"({"githubToken":"new","v":1})");
}

TEST_F(FileTest, FolderErrorsAreReturned) {
  // A file where the folder should be.
  { std::ofstream(dir / "blocker") << "x"; }
  // Making blocker reports EEXIST, which is accepted; making blocker/sub then fails because its
  // parent is not a folder.
  auto st = File(dir / "blocker" / "sub" / "vault.json").Store("{}");
  ASSERT_FALSE(st);
  EXPECT_FALSE(base::Is(st.error(), ErrNotFound));
}

TEST(File, WithoutAPathEveryAccessFails) {
  // Braces are needed: with parentheses this line would declare a function.
  File f{fs::path()};
  EXPECT_FALSE(f.Load());
  EXPECT_FALSE(base::Is(f.Load().error(), ErrNotFound));
  EXPECT_FALSE(f.Store("{}"));
}

TEST(Memory, KeepsWhatWasStored) {
  Memory m;
  // Nothing stored yet is reported as not found, just as a missing file is.
  EXPECT_TRUE(base::Is(m.Load().error(), ErrNotFound));
  ASSERT_TRUE(m.Store(R"({"v":1})"));
  EXPECT_EQ(m.Load().value(), R"({"v":1})");
  EXPECT_EQ(m.Name(), "memory");
}

}  // namespace
}  // namespace skeldrin::vault
