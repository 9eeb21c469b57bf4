/*
 * Runs the reaping of leftover runner groups against real processes. A test writes a ".pgid"
 * record into the slots folder, usually with a live group behind it, calls ReapOrphans, then
 * checks the notes, the errors, the records that remain and which processes ended. Groups must be
 * fully started before reaping, because a kill note quotes the number of members. The last test
 * feeds the process listing a made-up /proc tree, since reaping decides from that listing whether
 * a group still belongs to its slot.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/runner/detail.h"
#include "internal/runner/testutil.h"
#include "internal/runner/workspace.h"
#include "tests/support/process/process.h"
#include "tests/support/runner/fake_runner.h"

extern char** environ;

namespace skeldrin::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testutil;
namespace fake = testsupport::runner;

// The command lines of a process group's members in the /proc listing.
std::vector<std::string> groupCommands(int pgid) {
  // A listing that fails gives the same empty result as a group without members, so a caller that
  // polls just tries again.
  std::vector<std::string> out;
  auto listing = detail::execPS();
  if (!listing) return out;
  std::istringstream in(*listing);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string pid, group, command;
    f >> pid >> group;
    // Skipping the blanks first and then taking the rest of the line keeps the spaces inside a
    // command: "4000 4000 /bin/sh /d/run.sh" yields "/bin/sh /d/run.sh".
    std::getline(f >> std::ws, command);
    if (group == std::to_string(pgid)) out.push_back(command);
  }
  return out;
}

// A process group that an earlier daemon left behind: started here in a group of its own,
// collected here (leader and, through the subreaper, its children) once it dies.
class Leftover {
 public:
  Leftover(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
           const std::vector<std::string>& extraEnv = {}) {
    // The pointer arrays borrow from env and a, so each string vector is filled completely before
    // its pointers are taken; growing one later could move the strings and leave the pointers
    // dangling.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp, args;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = argv;
    for (auto& s : a)
      args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The folder changes in the child alone; the test's own working directory is shared by its
    // threads and stays as it is.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 asks for a new group numbered like the child's pid. That is why pid_ serves both as
    // the leader's pid and as the group number in records and in kill.
    posix_spawnattr_setpgroup(&attr, 0);
    // posix_spawn returns its error instead of setting errno. A pid_ of -1 keeps both the
    // collector and the destructor's kill from running.
    if (::posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (pid_ > 0) {
      // A killed child stays a zombie until its parent waits for it, and a group of zombies still
      // answers kill(-pgid, 0). Without this thread the reaper's waitGroupGone would use up its
      // two seconds.
      collector_ = std::thread([pgid = pid_] {
        siginfo_t info{};
        // Each round collects one dead child of the group; the loop ends with ECHILD once this
        // process has no child left in it.
        while (::waitid(P_PGID, static_cast<id_t>(pgid), &info, WEXITED) == 0 || errno == EINTR) {
        }
      });
    }
  }
  ~Leftover() {
    // The kill must precede the join: the collector returns after the group's children have died,
    // and an idling runner would hold it for an hour. If the reaper was first, the kill fails
    // harmlessly with ESRCH.
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    if (collector_.joinable()) collector_.join();
  }
  int pid() const { return pid_; }
  // Waits until a member of the group runs the command line; a fake runner that idles has
  // nothing else left to start once its "sleep 3600" runs.
  bool reached(const std::string& command) const {
    // The whole command line must match. The answer is false if a minute passes without one, which
    // also covers a spawn that failed.
    return testsupport::process::Eventually(
        [&] {
          for (const auto& c : groupCommands(pid_)) {
            if (c == command) return true;
          }
          return false;
        },
        std::chrono::seconds(60));
  }

 private:
  pid_t pid_ = -1;
  std::thread collector_;
};

class ReapTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals are destroyed, so its Leftovers have been killed and joined,
  // and before tmp_ goes.
  void TearDown() override { reapChildren(); }

  std::filesystem::path slots() const { return tmp_ / "data" / "slots"; }
  void record(const std::string& slot, const std::string& text) {
    writeText(slots() / (slot + ".pgid"), text);
  }
  // A fake runner from the slot's folder, as a daemon would have started it.
  std::unique_ptr<Leftover> runner(const std::string& slot, const std::string& script,
                                   const std::filesystem::path& slotsDir) {
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    const auto dir = slotsDir / slot;
    EXPECT_TRUE(fake::WriteTree(dir, fake::DistEntries()).has_value());
    // Started by its full path below the slot's folder: the reaper recognises a runner by that
    // path in a member's command line. The script travels in the environment, which the listing
    // does not show.
    auto l = std::make_unique<Leftover>(
        std::vector<std::string>{(dir / "run.sh").string()}, dir,
        std::vector<std::string>{"ACTIONS_RUNNER_INPUT_JITCONFIG=" + fake::EncodeScript(script)});
    record(slot, std::to_string(l->pid()) + "\n");
    return l;
  }

  TempDir tmp_;
  std::shared_ptr<Workspace> ws_ =
      std::make_shared<Workspace>(tmp_ / "data", std::make_shared<FakeGitHub>());
};

TEST_F(ReapTest, KillsRunnerGroupsOfAnEarlierDaemon) {
  auto a = runner("pool-1", "child 600 kid; idle", slots());
  auto b = runner("pool-2", "idle", slots());
  // pool-1: the runner, its job process and its idle sleep; pool-2: the runner and its sleep.
  ASSERT_TRUE(a->reached("sleep 3600"));
  // Both waits settle the counts before reaping. In pool-1 the script starts the child before it
  // idles, so a running sleep means all three members exist.
  ASSERT_TRUE(b->reached("sleep 3600"));
  // The child's pid is needed to show that the signal reaches the whole group, not just its
  // leader.
  const int kid = fake::Control(slots() / "pool-1").PID("kid").value_or(-1);

  auto reaped = ws_->ReapOrphans();
  EXPECT_FALSE(reaped.Err) << reaped.Err;
  EXPECT_THAT(reaped.Notes,
              ElementsAre(fmt::format("slot pool-1: killed orphaned runner process group {} (3 "
                                      "processes) left by a previous daemon",
                                      a->pid()),
                          fmt::format("slot pool-2: killed orphaned runner process group {} (2 "
                                      "processes) left by a previous daemon",
                                      b->pid())));
  EXPECT_TRUE(waitEnded(a->pid()));
  EXPECT_TRUE(waitEnded(kid));
  EXPECT_TRUE(waitEnded(b->pid()));
  EXPECT_THAT(listNames(slots()), ElementsAre("pool-1", "pool-2")) << "records removed";
}

// groupMembers looks for the slot's path as the workspace spells it and again with its parent
// resolved. Here the command line holds ".../real/slots/s/" and not ".../linked/slots/s/", so the
// match must come from the resolved one.
TEST_F(ReapTest, FindsRunnersThroughALinkedDataFolder) {
  // The daemon knows its data folder by a link; the runner's command line shows the real path.
  std::filesystem::create_directories(tmp_ / "real" / "slots");
  std::filesystem::create_symlink(tmp_ / "real", tmp_ / "linked");
  auto ws = std::make_shared<Workspace>(tmp_ / "linked", std::make_shared<FakeGitHub>());
  const auto realSlots = std::filesystem::canonical(tmp_ / "real" / "slots");
  const auto dir = realSlots / "s";
  ASSERT_TRUE(fake::WriteTree(dir, fake::DistEntries()).has_value());
  Leftover l({(dir / "run.sh").string()}, dir,
             {"ACTIONS_RUNNER_INPUT_JITCONFIG=" + fake::EncodeScript("idle")});
  // Written without a newline; the reaper trims the text before parsing, so both forms read alike.
  writeText(realSlots / "s.pgid", std::to_string(l.pid()));
  ASSERT_TRUE(l.reached("sleep 3600"));

  auto reaped = ws->ReapOrphans();
  EXPECT_FALSE(reaped.Err) << reaped.Err;
  ASSERT_EQ(reaped.Notes.size(), 1u);
  EXPECT_THAT(reaped.Notes[0], HasSubstr("killed orphaned runner process group"));
  EXPECT_TRUE(waitEnded(l.pid()));
}

// The group is alive, but "/bin/sleep 60" contains no slot path. Its number now means something
// else, so the reaper signals nothing and drops the record.
TEST_F(ReapTest, LeavesReusedGroupsAlone) {
  Leftover other({"/bin/sleep", "60"}, tmp_.path());
  ASSERT_TRUE(other.reached("/bin/sleep 60"));
  record("pool-3", std::to_string(other.pid()));
  auto reaped = ws_->ReapOrphans();
  EXPECT_FALSE(reaped.Err) << reaped.Err;
  EXPECT_THAT(reaped.Notes, ElementsAre(fmt::format(
                                "slot pool-3: process group {} is no longer a runner from this "
                                "slot (pgid reused); left alone",
                                other.pid())));
  EXPECT_FALSE(processEnded(other.pid())) << "nothing was signalled";
  EXPECT_THAT(listNames(slots()), ElementsAre());
}

// The "gone" record holds a valid number whose group has no members; it is removed without a note,
// so the expected notes begin with c0.
TEST_F(ReapTest, RecordsOfGoneOrCorruptGroupsAreRemoved) {
  pid_t gone = 0;
  char* args[] = {const_cast<char*>("/bin/true"), nullptr};
  ASSERT_EQ(::posix_spawn(&gone, "/bin/true", nullptr, nullptr, args, environ), 0);
  ::waitpid(gone, nullptr, 0);
  record("gone", std::to_string(gone) + "\n");
  // Text is trimmed, must parse to its end and must be at least 2: " 1\n" becomes 1 and is
  // refused, "12 34" stops at the blank. c6 has 101 characters, of which 64 are quoted and 37
  // counted. c7 exceeds the 4096 bytes read for a record, so its note names the file instead.
  const std::vector<std::pair<std::string, std::string>> corrupt = {
      {"c0", "0"},
      {"c1", " 1\n"},
      {"c2", "-5"},
      {"c3", "abc"},
      {"c4", ""},
      {"c5", "12 34"},
      // A note quotes a record's start only, and a record larger than any number is not read.
      {"c6", std::string(100, '7') + "x"},
      {"c7", std::string(300000, '1')},
  };
  for (const auto& [slot, text] : corrupt)
    record(slot, text);

  auto reaped = ws_->ReapOrphans();
  EXPECT_FALSE(reaped.Err) << reaped.Err;
  EXPECT_THAT(reaped.Notes,
              ElementsAre(R"(slot c0: ignoring corrupt pgid file "0")",
                          R"(slot c1: ignoring corrupt pgid file "1")",
                          R"(slot c2: ignoring corrupt pgid file "-5")",
                          R"(slot c3: ignoring corrupt pgid file "abc")",
                          R"(slot c4: ignoring corrupt pgid file "")",
                          R"(slot c5: ignoring corrupt pgid file "12 34")",
                          "slot c6: ignoring corrupt pgid file \"" + std::string(64, '7') +
                              "\"… (37 more bytes)",
                          "slot c7: ignoring corrupt pgid file: " + (slots() / "c7.pgid").string() +
                              " is larger than 4 KiB"));
  EXPECT_THAT(listNames(slots()), ElementsAre());
}

// "bad name" fails the name check and "listed" fails at the process listing, so both stay.
// "corrupt" is settled before the listing is asked for, so it is noted and removed in the first
// round, and the second has no notes.
TEST_F(ReapTest, FailuresKeepTheirRecordsForTheNextStart) {
  record("bad name", "1234");
  record("listed", "4321");
  record("corrupt", "x");
  ws_->ps = [] { return base::Result<std::string>(base::Fail(base::Error("ps broke"))); };
  for (int start = 0; start < 2; ++start) {
    auto reaped = ws_->ReapOrphans();
    ASSERT_TRUE(reaped.Err);
    EXPECT_EQ(reaped.Err.Text(),
              "slot bad name: invalid slot name \"bad name\": want [A-Za-z0-9_-]+\n"
              "slot listed: ps broke");
    if (start == 0) {
      EXPECT_THAT(reaped.Notes, ElementsAre(R"(slot corrupt: ignoring corrupt pgid file "x")"));
    } else {
      EXPECT_THAT(reaped.Notes, ElementsAre());
    }
    EXPECT_THAT(listNames(slots()), ElementsAre("bad name.pgid", "listed.pgid"));
  }
}

// A slots folder that does not exist counts as having no records, not as an error.
TEST_F(ReapTest, NothingToDoWithoutSlots) {
  auto reaped = ws_->ReapOrphans();
  EXPECT_FALSE(reaped.Err);
  EXPECT_THAT(reaped.Notes, ElementsAre());
}

// Each line is pid, group and command. An empty command line falls back to the name in brackets, a
// zombie gains "<defunct>", and the name in process 300 holds a parenthesis itself, so it ends at
// the last one. "self" is no number and is skipped.
TEST(ExecPS, ListsProcessesLikePs) {
  TempDir proc;
  writeText(proc / "1/stat", "1 (init) S 0 1 1 0 -1\n");
  // The length is given because the text contains NULs, at which a plain literal would end: 10 + 1
  // + 6 + 1 = 18.
  writeText(proc / "1/cmdline", std::string("/sbin/init\0splash\0", 18));
  writeText(proc / "20/stat", "20 (kworker/0:1) I 2 0 0 0\n");
  writeText(proc / "20/cmdline", "");
  writeText(proc / "300/stat", "300 (odd) name) Z 1 300 300 0\n");
  writeText(proc / "300/cmdline", "");
  writeText(proc / "4000/stat", "4000 (run.sh) S 1 4000 4000 0\n");
  writeText(proc / "4000/cmdline", std::string("/bin/sh\0/d/slots/s/run.sh\0", 27));
  writeText(proc / "self/stat", "not a process folder");
  auto listing = detail::execPS(proc.path());
  ASSERT_TRUE(listing.has_value()) << listing.error();
  EXPECT_EQ(*listing,
            "1 1 /sbin/init splash\n"
            "20 0 [kworker/0:1]\n"
            "300 300 [odd) name] <defunct>\n"
            "4000 4000 /bin/sh /d/slots/s/run.sh\n");

  auto real = detail::execPS();
  ASSERT_TRUE(real.has_value());
  // The leading newline pins the pid to the start of a line, so that 42 is not found inside 142.
  EXPECT_THAT(*real, HasSubstr(fmt::format("\n{} {} ", ::getpid(), ::getpgrp())));
}

}  // namespace
}  // namespace skeldrin::runner
