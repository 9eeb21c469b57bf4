/*
 * Exercises the atomic writer and the bounded reader on real files, and checks the random hex
 * generator. The fixture tests work inside a temporary directory, so counting its entries after a
 * write shows whether a temporary file stayed behind. Failures are judged both by their text and
 * by the sentinel error they carry.
 */
#include "internal/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/random.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  // Masking with 07777 drops the file type that st_mode also holds, so the result compares
  // directly with an octal mode.
  mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  size_t Entries() { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  // Must stay declared before dir_, which is initialised from its path.
  testsupport::TempDir tmp_{"skeldrin-file"};
  fs::path dir_ = tmp_.path();
};

TEST_F(FileTest, AtomicWriteSetsModeDespiteUmask) {
  // Under this umask a file created with 0644 comes out as 0600, so finding 0644 below proves the
  // writer sets the mode itself.
  mode_t old = umask(0077);
  fs::path p = dir_ / "state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "{}\n", {.mode = 0644}));
  umask(old);
  EXPECT_EQ(ModeOf(p), 0644u);
  EXPECT_EQ(ReadFile(p, FileBytes(64 << 20)).value(), "{}\n");
  EXPECT_EQ(Entries(), 1u) << "no temporary file is left behind";
}

TEST_F(FileTest, AtomicWriteKeepsAnExistingModeOrSetsTheDefault) {
  fs::path p = dir_ / "config.json";
  // There is no existing mode to keep on the first write, so the given one applies.
  ASSERT_TRUE(WriteFileAtomic(p, "one", {.mode = 0600, .keepExistingMode = true}));
  EXPECT_EQ(ModeOf(p), 0600u);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "two", {.mode = 0600, .keepExistingMode = true}));
  EXPECT_EQ(ModeOf(p), 0640u);
  EXPECT_EQ(ReadFile(p, FileBytes(64 << 20)).value(), "two");
  ASSERT_TRUE(WriteFileAtomic(p, "three", {.mode = 0600}));
  EXPECT_EQ(ModeOf(p), 0600u);
}

TEST_F(FileTest, AtomicWriteFailureLeavesTheOldFile) {
  fs::path p = dir_ / "x";
  ASSERT_TRUE(WriteFileAtomic(p, "old"));
  // A directory in the way of the rename makes the write fail.
  fs::path blocked = dir_ / "sub";
  // rename cannot put a plain file over a directory, so the write fails at its last step, when the
  // temporary file already exists.
  fs::create_directories(blocked / "inner");
  auto r = WriteFileAtomic(blocked, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("rename"), std::string::npos) << r.error();
  EXPECT_EQ(ReadFile(p, FileBytes(64 << 20)).value(), "old");
  // The two entries are x and sub.
  EXPECT_EQ(Entries(), 2u) << "the temporary file is removed";

  auto missing = WriteFileAtomic(dir_ / "no" / "such" / "dir", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

TEST_F(FileTest, ReadFileErrorsNameThePathAndCause) {
  auto r = ReadFile(dir_ / "absent", FileBytes(64 << 20));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_EQ(r.error().Text(), "open " + (dir_ / "absent").string() + ": no such file or directory");
}

TEST_F(FileTest, ReadFileTakesOnlyARegularFileWithinItsBound) {
  const fs::path at = dir_ / "at", past = dir_ / "past", fifo = dir_ / "fifo", zero = dir_ / "zero";
  std::ofstream(at) << std::string(4096, 'a');
  std::ofstream(past) << std::string(4097, 'a');
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link is followed, so the refusal names the type of its target.
  fs::create_symlink("/dev/zero", zero);
  struct Case {
    fs::path path;
    std::string want;  // empty: read whole
  };
  const std::vector<Case> cases = {
      {at, ""},
      {past, past.string() + " is larger than 4 KiB"},
      // Neither may hold the reader: a FIFO nobody writes, a device without end.
      {fifo, fifo.string() + " is a named pipe, not a regular file"},
      {zero, zero.string() + " is a character device, not a regular file"},
      {dir_, dir_.string() + " is a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = ReadFile(c.path, FileBytes(4096));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size(), 4096u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    // Of the refusals, the one about size alone carries the sentinel; a wrong file type does not.
    EXPECT_EQ(Is(r.error(), ErrTooLarge), c.path == past);
  }
}

TEST(RandomHex, LengthAndAlphabet) {
  auto a = RandomHex(8), b = RandomHex(8);
  ASSERT_TRUE(a && b);
  // Two digits per byte: 8 bytes make 16 digits.
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  // The fallback text tells a failure apart from a successful empty result.
  EXPECT_EQ(RandomHex(0).value_or("failed"), "");
}

}  // namespace
}  // namespace skeldrin::base
