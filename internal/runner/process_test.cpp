/*
 * Runs real child processes through ExecLauncher and checks what a caller of fleet::Process
 * observes: lines, exit, signals and leftovers. Each test sends a small script as the encoded
 * configuration to a fake runner unpacked in a temporary slot folder, or points the launcher at a
 * shell script written there. The usual path is to start, read the line stream to its end, then
 * call Wait for the stored exit. Files in the slot carry process ids and cues between test and
 * fake, so tests that start several runners in one slot must clear those they use again.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/runner/detail.h"
#include "internal/runner/launcher.h"
#include "internal/runner/testutil.h"
#include "tests/support/runner/fake_runner.h"

namespace skeldrin::runner {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace testutil;
namespace fake = testsupport::runner;

// The line without the fake's "2024-05-01 12:00:00Z: " time stamp.
std::string unstamped(const std::string& line) {
  // The size test comes first so that the indexing stays in range. The stamp takes 22 characters:
  // the date at 0 to 9, a space at 10, the time at 11 to 18, then "Z: ". A stamped line with no
  // text becomes empty.
  if (line.size() >= 22 && line[4] == '-' && line[10] == ' ' && line[19] == 'Z' &&
      line[20] == ':') {
    return line.substr(22);
  }
  return line;
}

// Returns only when the stream is closed, so a script that idles or awaits a cue must be stopped
// or cued first.
std::vector<std::string> drain(fleet::Process& p, bool stamps = false) {
  std::vector<std::string> out;
  auto lines = p.Lines();
  while (auto line = lines->Next())
    out.push_back(stamps ? *line : unstamped(*line));
  return out;
}

// The process group of a running process, -1 once it is gone.
int pgidOf(int pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the program name in parentheses and may itself contain spaces or ")", so
  // parsing starts after the last one. For "7 (a) b) S 1 7" the rest is "S 1 7", and the group is
  // 7.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string state, ppid, pgrp;
  rest >> state >> ppid >> pgrp;
  return std::atoi(pgrp.c_str());
}

class ProcessTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
  // half-written slot.
  void SetUp() override { ASSERT_TRUE(fake::WriteTree(slot(), fake::DistEntries()).has_value()); }
  void TearDown() override { reapChildren(); }

  std::filesystem::path slot() const { return tmp_ / "slots" / "s1"; }
  fake::Control control() const { return fake::Control(slot()); }

  // Returns null after recording a failure, because ASSERT macros cannot be used in a function
  // that returns a value. Callers have to check the pointer before using it.
  std::shared_ptr<fleet::Process> start(const std::string& script) {
    auto p =
        launcher_.Start(base::Context::Background(), slot().string(), fake::EncodeScript(script));
    if (!p) {
      ADD_FAILURE() << p.error();
      return nullptr;
    }
    return *p;
  }

  TempDir tmp_;
  // Script is left empty, so Start runs run.sh from the slot folder.
  ExecLauncher launcher_;
};

TEST_F(ProcessTest, LinesOfBothStreamsArriveInOrder) {
  // The script alternates between the two streams. Their order survives because both descriptors
  // share one file opened for appending; two separate channels would not preserve it.
  auto p = start(
      "listen; job build (linux, [x64]); say out 1; err err 1; say out 2; "
      "done build (linux, [x64]); err last");
  ASSERT_TRUE(p);
  EXPECT_THAT(
      drain(*p),
      ElementsAre("Listening for Jobs", "Running job: build (linux, [x64])", "out 1", "err 1",
                  "out 2", "Job build (linux, [x64]) completed with result: Succeeded", "last"));
  auto exit = p->Wait();
  EXPECT_EQ(exit.Code, 0);
  EXPECT_FALSE(exit.Err) << exit.Err;
}

TEST_F(ProcessTest, RunnerLeadsItsGroupInTheSlotWithARecord) {
  // "await go" keeps the runner alive while its /proc entries and its record are inspected.
  auto p = start("pid me; await go; exit 0");
  ASSERT_TRUE(p);
  auto ctl = control();
  auto pid = ctl.PID("me");
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(*pid, p->PID());
  EXPECT_EQ(pgidOf(*pid), *pid) << "the runner leads a new process group";
  EXPECT_NE(pgidOf(*pid), ::getpgrp());
  const std::string proc = "/proc/" + std::to_string(*pid);
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), slot());
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/1"),
            std::filesystem::read_symlink(proc + "/fd/2"));
  EXPECT_EQ(readText(tmp_ / "slots" / "s1.pgid"), std::to_string(*pid) + "\n");

  // The cue has to come before drain, which would otherwise wait for an end that never arrives.
  ASSERT_TRUE(ctl.Cue("go", "exit 0").has_value());
  drain(*p);
  EXPECT_EQ(p->Wait().Code, 0);
  // The record is removed in the exit callback before Wait returns, so this check needs no
  // polling.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "slots" / "s1.pgid")) << "record removed";
}

TEST_F(ProcessTest, WaitReportsHowTheRunnerEnded) {
  struct Case {
    std::string script;
    int code;
  };
  // Death by a signal gives code -1 with no Err. A failed wait also gives -1 but sets Err, which
  // is why both are checked.
  const std::vector<Case> cases = {
      {"listen", 0}, {"exit 0", 0}, {"exit 3", 3}, {"say bye; exit 255", 255}, {"crash", -1},
  };
  for (const Case& c : cases) {
    auto p = start(c.script);
    ASSERT_TRUE(p);
    drain(*p);
    auto exit = p->Wait();
    EXPECT_EQ(exit.Code, c.code) << c.script;
    EXPECT_FALSE(exit.Err) << c.script << ": " << exit.Err;
    auto again = p->Wait();
    EXPECT_EQ(again.Code, c.code) << "Wait may be called again";
  }
}

TEST_F(ProcessTest, RunnerSeesNoSecretsAndExactlyOneConfiguration) {
  // Values beginning with "s" must not get through, and those beginning with "kept" must. The last
  // two names only resemble secret ones: "GITHUB_TOKEN_X=" does not begin with "GITHUB_TOKEN=", so
  // an entry ending in "=" must not remove it.
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"SKELDRIN_GITHUB_TOKEN", "s1"},
      {"GH_TOKEN", "s2"},
      {"GITHUB_TOKEN", "s3"},
      {"GH_ENTERPRISE_TOKEN", "s4"},
      {"GITHUB_ENTERPRISE_TOKEN", "s5"},
      {"ACTIONS_RUNNER_INPUT_JITCONFIG", "stale"},
      {"ACTIONS_RUNNER_INPUT_NAME", "s6"},
      {"GITHUB_TOKEN_X", "kept1"},
      {"GH_TOKENS", "kept2"},
  };
  for (const auto& [k, v] : vars)
    ::setenv(k.c_str(), v.c_str(), 1);
  const std::string config = fake::EncodeScript("env");
  auto p = launcher_.Start(base::Context::Background(), slot().string(), config);
  // Start has already copied the environment, so the variables can go now, ahead of the assertion
  // that might leave the test early.
  for (const auto& [k, v] : vars)
    ::unsetenv(k.c_str());
  ASSERT_TRUE(p.has_value()) << p.error();
  auto lines = drain(**p);
  EXPECT_EQ((*p)->Wait().Code, 0);

  std::vector<std::string> jit;
  for (const auto& l : lines) {
    EXPECT_FALSE(l.starts_with("SKELDRIN_")) << l;
    EXPECT_THAT(l, Not(HasSubstr("=s"))) << "a secret reached the runner: " << l;
    if (l.starts_with("ACTIONS_RUNNER_INPUT_")) jit.push_back(l);
  }
  // The stale value set above was dropped and the new one appended, leaving a single entry.
  EXPECT_THAT(jit, ElementsAre("ACTIONS_RUNNER_INPUT_JITCONFIG=" + config));
  EXPECT_THAT(lines, Contains("GITHUB_TOKEN_X=kept1"));
  EXPECT_THAT(lines, Contains("GH_TOKENS=kept2"));
  EXPECT_THAT(lines, Contains(std::string("PATH=") + std::getenv("PATH")));
}

TEST_F(ProcessTest, StopAsksFirstThenKills) {
  struct Case {
    std::string name;
    std::string script;
    base::Duration grace;
    int code;
    bool ignoresTerm;
  };
  using namespace std::chrono_literals;
  const std::vector<Case> cases = {
      {"exits on SIGTERM", "on-term 5; child 600 kid; listen; idle", 30s, 5, false},
      {"dies of SIGTERM", "child 600 kid; listen; idle", 30s, -1, false},
      {"ignores SIGTERM", "ignore-term; child 600 kid; listen; idle", 300ms, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start(c.script);
    ASSERT_TRUE(p);
    auto lines = p->Lines();
    // The signal handling is set up earlier in the script than "listen", so once this line arrives
    // SIGTERM meets the intended behaviour.
    auto first = lines->Next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(unstamped(*first), "Listening for Jobs");
    auto kid = control().PID("kid");
    ASSERT_TRUE(kid.has_value());

    const auto began = std::chrono::steady_clock::now();
    auto stopped = p->Stop(c.grace);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(stopped.has_value()) << stopped.error();
    if (c.ignoresTerm) {
      // Only the runner that ignores SIGTERM uses up its grace period; the others may return well
      // before their 30 seconds.
      EXPECT_GE(took, c.grace) << "the kill waits for the grace period";
    }
    auto exit = p->Wait();
    EXPECT_EQ(exit.Code, c.code);
    EXPECT_FALSE(exit.Err) << exit.Err;
    EXPECT_TRUE(waitEnded(*kid)) << "the job process dies with the group";
    drain(*p);
    // The cases share one slot, and a file left here would hand the next case the id of a dead
    // process.
    std::filesystem::remove(slot() / "kid");
  }
}

TEST_F(ProcessTest, StopAfterTheEndAndFromSeveralTasks) {
  auto ended = start("exit 2");
  ASSERT_TRUE(ended);
  drain(*ended);
  EXPECT_EQ(ended->Wait().Code, 2);
  // The long grace period would show up as a hang if Stop waited for it after the end.
  EXPECT_TRUE(ended->Stop(std::chrono::hours(1)).has_value()) << "returns at once";

  auto p = start("ignore-term; listen; idle");
  ASSERT_TRUE(p);
  std::thread reader([&] { drain(*p); });
  std::vector<std::thread> stoppers;
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<base::Status> results(3);
  for (size_t i = 0; i < results.size(); ++i) {
    // The grace periods are 0, 100 and 200 ms. The first leads to SIGKILL almost at once, and the
    // later calls may signal a group that is already gone, which must still count as success.
    stoppers.emplace_back([&, i] { results[i] = p->Stop(std::chrono::milliseconds(100 * i)); });
  }
  for (auto& t : stoppers)
    t.join();
  reader.join();
  for (const auto& r : results)
    EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(p->Wait().Code, -1);
}

TEST_F(ProcessTest, JobProcessesLeftBehindAreKilled) {
  auto p = start("child 600 kid; say started; exit 0");
  ASSERT_TRUE(p);
  EXPECT_THAT(drain(*p), ElementsAre("started"));
  auto exit = p->Wait();
  // The code is the runner's own status; killing the leftover child must neither change it nor set
  // Err.
  EXPECT_EQ(exit.Code, 0);
  EXPECT_FALSE(exit.Err) << exit.Err;
  auto kid = control().PID("kid");
  ASSERT_TRUE(kid.has_value());
  EXPECT_TRUE(waitEnded(*kid));
}

// The output is a file: a process that left the group and still holds it open does not hold the
// runner's end back; the lines end with the runner's last one.
TEST_F(ProcessTest, OutputHeldOpenOutsideTheGroupDoesNotHoldTheEndBack) {
  auto p = start("escape 60 holder; say bye; exit 0");
  ASSERT_TRUE(p);
  auto holder = control().PID("holder");
  ASSERT_TRUE(holder.has_value());
  auto lines = drain(*p);
  auto exit = p->Wait();
  // Signal 0 only tests whether the process exists. This must precede the SIGKILL below, which is
  // needed because the holder has left the group and the group kill does not reach it.
  const bool holderRan = ::kill(*holder, 0) == 0;
  ::kill(*holder, SIGKILL);
  ASSERT_TRUE(waitEnded(*holder));
  EXPECT_TRUE(holderRan) << "the holder was still there when the lines ended";
  EXPECT_EQ(exit.Code, 0);
  EXPECT_FALSE(exit.Err) << exit.Err;
  EXPECT_THAT(lines, ElementsAre("bye"));
}

TEST_F(ProcessTest, SlowReaderHoldsTheRunnerBackWithoutDeadlock) {
  auto p = start("lines 20000; say end; exit 7");
  ASSERT_TRUE(p);
  // Neither read nor waited for a while: the queue and the pipe fill and the runner blocks.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fleet::Exit exit;
  // Wait runs beside the reader to show that neither blocks the other. The exit is read only after
  // the join.
  std::thread waiter([&] { exit = p->Wait(); });
  auto lines = drain(*p);
  waiter.join();
  ASSERT_EQ(lines.size(), 20001u);
  for (size_t i = 0; i < 20000; ++i) {
    if (lines[i] != "line " + std::to_string(i + 1)) {
      ADD_FAILURE() << "line " << i << " is " << lines[i];
      break;
    }
  }
  EXPECT_EQ(lines.back(), "end");
  EXPECT_EQ(exit.Code, 7);
}

// An overlong line is cut: its head is kept, a line says it was cut, and the lines after it are
// read as before.
TEST_F(ProcessTest, AnOverlongLineIsCutAndTheLinesGoOn) {
  // The lengths are the longest line kept whole, the shortest one cut (by a single byte), and one
  // several times over the limit.
  for (size_t length : {maxLineBytes - 1, maxLineBytes, 3 * maxLineBytes + 5}) {
    SCOPED_TRACE(length);
    std::filesystem::remove(slot() / "finished");
    auto p =
        start(fmt::format("say before; long {}; say after; long {}; say end; touch finished; "
                          "exit 4",
                          length, length));
    ASSERT_TRUE(p);
    auto lines = drain(*p, /*stamps=*/true);
    auto exit = p->Wait();
    EXPECT_EQ(exit.Code, 4);
    EXPECT_TRUE(control().Exists("finished")) << "the runner ran to its end";
    // Uncut, the runner yields five lines; cut, each long line is followed by a notice, which
    // makes seven.
    std::vector<std::string> longLine{std::string(std::min(length, maxLineBytes - 1), 'x')};
    if (length >= maxLineBytes) {
      longLine.push_back("skeldrin: the line above was cut at 1048575 bytes");
    }
    std::vector<std::string> want{"before"};
    want.insert(want.end(), longLine.begin(), longLine.end());
    want.push_back("after");
    want.insert(want.end(), longLine.begin(), longLine.end());
    want.push_back("end");
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(lines[i].size(), want[i].size()) << i;
      // Compared inside EXPECT_TRUE so that a mismatch prints 80 bytes instead of lines of up to a
      // megabyte.
      EXPECT_TRUE(lines[i] == want[i]) << i << ": " << lines[i].substr(0, 80);
    }
  }
}

TEST_F(ProcessTest, LineEndsAreTakenOffAndTheLastLineCounts) {
  writeText(slot() / "custom.sh", "#!/bin/sh\nprintf 'one\\r\\n\\ntwo\\r\\r\\nthree'\n");
  std::filesystem::permissions(slot() / "custom.sh", std::filesystem::perms(0755));
  ExecLauncher custom;
  custom.Script = "custom.sh";
  auto p = custom.Start(base::Context::Background(), slot().string(), "cfg");
  ASSERT_TRUE(p.has_value()) << p.error();
  // One "\r" before the newline is removed, so "two\r\r\n" keeps one. The empty line is delivered,
  // and so is "three" without a newline.
  EXPECT_THAT(drain(**p, true), ElementsAre("one", "", "two\r", "three"));
  EXPECT_EQ((*p)->Wait().Code, 0);
}

TEST_F(ProcessTest, StandardInputIsTheNullDevice) {
  writeText(slot() / "probe.sh", "#!/bin/sh\nreadlink /proc/self/fd/0\n");
  std::filesystem::permissions(slot() / "probe.sh", std::filesystem::perms(0755));
  ExecLauncher probe;
  probe.Script = "probe.sh";
  auto p = probe.Start(base::Context::Background(), slot().string(), "cfg");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_THAT(drain(**p, true), ElementsAre("/dev/null"));
  EXPECT_EQ((*p)->Wait().Code, 0);
}

TEST_F(ProcessTest, RunnerStartsWithOnlyTheStandardDescriptorsAndDefaultSignals) {
  // What the daemon may have about it: a descriptor a library left inheritable, SIGPIPE ignored
  // and SIGTERM blocked in the starting thread. None of it may reach the runner, or a stop would
  // not end it.
  writeText(slot() / "probe.sh",
            "#!/bin/sh\nexec /bin/sh -c 'ls /proc/$$/fd; grep -E \"^Sig(Blk|Ign)\" "
            "/proc/self/status'\n");
  std::filesystem::permissions(slot() / "probe.sh", std::filesystem::perms(0755));
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  ExecLauncher probe;
  probe.Script = "probe.sh";
  auto p = probe.Start(base::Context::Background(), slot().string(), "cfg");
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(leaked);
  // Checked only after the mask, the SIGPIPE action and the descriptor are restored, so a failure
  // does not carry them into later tests.
  ASSERT_TRUE(p.has_value()) << p.error();

  auto lines = drain(**p, true);
  EXPECT_EQ((*p)->Wait().Code, 0);
  // Three descriptors, then the blocked and the ignored signal masks.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              ElementsAre("0", "1", "2"));
  EXPECT_EQ(lines[3], "SigBlk:\t0000000000000000");
  // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored.
  ASSERT_TRUE(lines[4].starts_with("SigIgn:\t")) << lines[4];
  uint64_t ignored = std::stoull(lines[4].substr(8), nullptr, 16);
  // Signal n is bit n-1, so 32 and 33 are bits 31 and 32, the two that 3 << 31 covers. An ignored
  // SIGPIPE, signal 13, would leave bit 12 set.
  EXPECT_EQ(ignored & ~(uint64_t{3} << 31), 0u) << lines[4];
}

TEST_F(ProcessTest, StartFailuresLeaveNothingRunning) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto canceled = launcher_.Start(ctx, slot().string(), "cfg");
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled));

  // A folder without run.sh makes the spawn itself fail, before a group record is written.
  const auto empty = tmp_ / "slots" / "empty";
  std::filesystem::create_directories(empty);
  auto missing = launcher_.Start(base::Context::Background(), empty.string(), "cfg");
  ASSERT_FALSE(missing.has_value());
  const std::string program = (empty / "run.sh").string();
  EXPECT_EQ(missing.error().Text(),
            "start runner: fork/exec " + program + ": no such file or directory");

  // The group record cannot be written: the started runner is killed and collected.
  std::filesystem::create_directories(tmp_ / "slots" / "s1.pgid" / "in-the-way");
  auto unrecorded = launcher_.Start(base::Context::Background(), slot().string(),
                                    fake::EncodeScript("child 600 kid; idle"));
  ASSERT_FALSE(unrecorded.has_value());
  EXPECT_THAT(unrecorded.error().Text(), HasSubstr("record runner process group: "));
  // The folder blocking the record is not empty, so removing it fails too, and Start must report
  // both errors.
  EXPECT_THAT(unrecorded.error().Text(), HasSubstr("remove runner process group file: "));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "slots" / "empty.pgid"));
  // The runner may be killed before it starts the child, so a missing id is accepted.
  if (auto kid = control().PID("kid", std::chrono::milliseconds(300))) {
    EXPECT_TRUE(waitEnded(*kid));
  }
  // The runner was collected by Start; only ended job processes may still wait for us.
  for (int child : childrenOfThisProcess())
    EXPECT_TRUE(waitEnded(child)) << child;
}

TEST_F(ProcessTest, DroppingTheProcessEndsIt) {
  auto p = start("child 600 kid; pid me; idle");
  ASSERT_TRUE(p);
  auto kid = control().PID("kid");
  auto me = control().PID("me");
  ASSERT_TRUE(kid.has_value() && me.has_value());
  // This is the last reference, so the destructor runs here and sends SIGKILL to the group. Both
  // ids were read beforehand to prove the processes had started.
  p.reset();
  EXPECT_TRUE(waitEnded(*me));
  EXPECT_TRUE(waitEnded(*kid));
}

}  // namespace
}  // namespace skeldrin::runner
