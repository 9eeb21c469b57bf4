/*
 * Tests the process table reader first against the real /proc, with this process and a child that
 * has ended, and then against a made-up table in a temporary folder. The made-up one holds what a
 * live system cannot be relied on to show: a name with a parenthesis, empty arguments, and files
 * that are cut short or absent.
 */
#include "internal/base/proc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace skeldrin::base::proc {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(List, FindsThisProcessWithItsStatArgsAndOwner) {
  auto procs = List();
  ASSERT_TRUE(procs) << procs.error();
  // Points into the vector in procs, which must stay alive and unchanged while it is used.
  const Process* self = nullptr;
  pid_t last = 0;
  for (const Process& p : *procs) {
    EXPECT_GT(p.PID(), last);  // ascending, each once
    last = p.PID();
    if (p.PID() == ::getpid()) self = &p;
  }
  ASSERT_NE(self, nullptr);

  auto st = self->ReadStat();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->ppid, ::getppid());
  EXPECT_EQ(st->pgid, ::getpgrp());
  // The process is running at the moment it reads its own stat.
  EXPECT_EQ(st->state, 'R');
  // Linux keeps at most 15 bytes of a process's name.
  EXPECT_EQ(st->comm, std::string(program_invocation_short_name).substr(0, 15));

  auto args = self->Args();
  ASSERT_TRUE(args) << args.error();
  ASSERT_FALSE(args->empty());
  EXPECT_EQ(fs::path(args->front()).filename(), program_invocation_short_name);

  auto uid = self->RealUID();
  ASSERT_TRUE(uid) << uid.error();
  EXPECT_EQ(*uid, ::getuid());
}

TEST(Process, AnEndedProcessReadsAsAFailure) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves the child at once, without running the exit handlers or flushing the buffers it
  // copied from the test program.
  if (child == 0) ::_exit(0);
  int status = 0;
  // Until it is collected, the child is a zombie and keeps its folder in /proc, so the reads below
  // could still succeed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  Process gone(child);
  EXPECT_FALSE(gone.ReadStat());
  EXPECT_FALSE(gone.Args());
  EXPECT_FALSE(gone.RealUID());
}

class FakeTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test programs running at the same time apart. The folder is cleared but not
    // created: write makes it when needed, and the missing-table test depends on its absence.
    root_ = fs::temp_directory_path() / ("proc-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  fs::path root_;
};

TEST_F(FakeTable, ReadsOddNamesArgumentsAndOwners) {
  write("7/stat", "7 (odd) name) Z 1 300 300 0\n");
  // The length is given because the text contains NULs, at the first of which a plain C string
  // would end.
  write("7/cmdline", std::string("/bin/sh\0-c\0\0echo hi\0\0", 21));
  write("7/status", "Name:\todd\nUmask:\t0022\nUid:\t1000\t1001\t1001\t1001\nGid:\t5\n");
  write("30/stat", "30 (kworker/0:1) I 2 0 0 0\n");
  write("30/cmdline", "");
  write("30/status", "Name:\tkworker\n");
  write("200/stat", "200 (short) S 1\n");
  // This folder and the next must not be listed: one name is not a number, and 0 is not a process
  // id.
  write("self/stat", "not a process folder");
  write("0/stat", "0 (none) S 0 0 0 0\n");

  auto procs = List(root_);
  ASSERT_TRUE(procs) << procs.error();
  std::vector<pid_t> pids;
  for (const Process& p : *procs)
    pids.push_back(p.PID());
  // Ordered as numbers; as text, 200 would come before 30.
  EXPECT_THAT(pids, ElementsAre(7, 30, 200));

  const Process& odd = (*procs)[0];
  auto st = odd.ReadStat();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->comm, "odd) name");
  EXPECT_EQ(st->state, 'Z');
  EXPECT_EQ(st->ppid, 1);
  EXPECT_EQ(st->pgid, 300);
  auto args = odd.Args();
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ElementsAre("/bin/sh", "-c", "", "echo hi"));
  // The empty third argument leaves two blanks in a row.
  EXPECT_EQ(odd.CommandLine().value_or("?"), "/bin/sh -c  echo hi");
  auto uid = odd.RealUID();
  ASSERT_TRUE(uid);
  // The first of the four ids is the real one; the others are 1001 here so that a mix-up would
  // show.
  EXPECT_EQ(*uid, 1000u);

  const Process& kernel = (*procs)[1];
  auto kst = kernel.ReadStat();
  ASSERT_TRUE(kst);
  EXPECT_EQ(kst->comm, "kworker/0:1");
  EXPECT_EQ(kst->ppid, 2);
  auto none = kernel.Args();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(kernel.CommandLine().value_or("?"), "");
  auto noUID = kernel.RealUID();
  ASSERT_FALSE(noUID);
  EXPECT_EQ(noUID.error().Text(), "parse " + (root_ / "30/status").string() + ": malformed");

  // Too few fields after the name; no files at all.
  const Process& cut = (*procs)[2];
  EXPECT_FALSE(cut.ReadStat());
  EXPECT_FALSE(cut.Args());
}

TEST_F(FakeTable, AMissingTableSaysWhichFolder) {
  auto procs = List(root_);
  ASSERT_FALSE(procs);
  EXPECT_EQ(procs.error().Text(), "open " + root_.string() + ": no such file or directory");
}

}  // namespace
}  // namespace skeldrin::base::proc
