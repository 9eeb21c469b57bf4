/*
 * Runs real /bin/sh children under a LineProcess and checks which callbacks came, in what order,
 * and how the child ended. Watch starts a script with both streams in one pipe, and a Record
 * supplies the callbacks and logs their calls. These run on the watch's thread, so the logs sit
 * behind a mutex and are complete only once Wait has returned. Each Record is declared before the
 * watch that uses it, so the watch's thread is joined before the Record goes away.
 */
#include "internal/base/lineproc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testutil.h"

namespace skeldrin::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testutil::Alive;
using testutil::Eventually;
using testutil::StateOf;

// What the watch reported, in order: "line" entries, then "end", then "exit".
class Record {
 public:
  // The callbacks capture this, so the Record must neither move nor die while a watch still holds
  // these options.
  LineOptions Options(size_t maxLine = 64, bool cut = false) {
    return {
        .maxLine = maxLine,
        .cutLongLines = cut,
        .outputWait = 20s,
        .onLine =
            [this](std::string line) {
              // Called before mu_ is taken, so a line that is held up does not block a test that
              // reads the events meanwhile.
              if (hold_) hold_(line);
              std::lock_guard lock(mu_);
              events_.push_back("line " + line);
              return lineBudget_ < 0 || --lineBudget_ >= 0;
            },
        .faultLine = [this](const LineFault& f) -> std::optional<std::string> {
          std::lock_guard lock(mu_);
          faults_.push_back(f);
          // A fault while draining is kept in faults_ but adds no line. Others add their kind as a
          // number: "fault 0" is TooLong, "fault 2" is Abandoned.
          if (f.draining) return std::nullopt;
          return "fault " + std::to_string(static_cast<int>(f.kind));
        },
        .onOutputEnd =
            [this] {
              std::lock_guard lock(mu_);
              events_.push_back("end");
            },
        .onExit =
            [this](const LineProcessEnd&) {
              std::lock_guard lock(mu_);
              events_.push_back("exit");
            },
    };
  }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<LineFault> Faults() const {
    std::lock_guard lock(mu_);
    return faults_;
  }
  // The lines, checking that they all came before the end and the end before the exit.
  std::vector<std::string> Lines() const {
    // Takes entries up to the first that is not a line, then expects exactly "end" and "exit" to
    // remain, so a line that came late fails here. Call it only after Wait, or "exit" may not be
    // there yet.
    std::vector<std::string> lines;
    auto events = Events();
    size_t i = 0;
    for (; i < events.size() && events[i].starts_with("line "); ++i)
      lines.push_back(events[i].substr(5));
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<ptrdiff_t>(i), events.end()),
              (std::vector<std::string>{"end", "exit"}));
    return lines;
  }

  // Runs in the watch's thread before each line is taken.
  std::function<void(const std::string&)> hold_;
  // How many lines are taken before onLine says no more; -1 for all.
  int lineBudget_ = -1;

 private:
  // Guards both logs, which the watch's thread fills and the test's thread reads; mutable so that
  // the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<LineFault> faults_;
};

class LineProcessTest : public testutil::ChildTest {
 protected:
  // /bin/sh running body in a group of its own, both streams into one pipe, watched.
  std::unique_ptr<LineProcess> Watch(const std::string& body, LineOptions opts) {
    // Made before the child is spawned, so a failure here leaves no process behind. Failures are
    // recorded with EXPECT and returned as null, because ASSERT cannot be used in a function that
    // returns a value; callers assert on the pointer.
    auto watch = LineProcess::New();
    EXPECT_TRUE(watch.has_value());
    if (!watch) return nullptr;
    // The group of its own is what Start requires: the watch signals the whole group, which must
    // not be the test's.
    auto child = Spawn({.path = "/bin/sh",
                        .argv = {"sh", "-c", body},
                        .newProcessGroup = true,
                        .out = Stdio::Pipe(),
                        .err = Stdio::SameAsOutput()});
    EXPECT_TRUE(child.has_value()) << child.error();
    if (!child) return nullptr;
    (*watch)->Start(std::move(*child), std::move(opts));
    return std::move(*watch);
  }
};

TEST_F(LineProcessTest, SplitsLinesAcrossWritesAndTakesOffCarriageReturns) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> lines;
  };
  // The sleeps give the watch time to read each part by itself: "ab", "c\nd" and "e\n" must join
  // into "abc" and "de", and a carriage return may arrive in an earlier read than its line feed.
  // Only one carriage return is taken off, so "two\r\r\n" gives "two\r"; it also goes from a last
  // line that has no line feed.
  const std::vector<Case> cases = {
      {"lines split over writes",
       "printf ab; sleep 0.1; printf 'c\\nd'; sleep 0.1; printf 'e\\n'",
       {"abc", "de"}},
      {"one carriage return before the line feed",
       "printf 'one\\r\\n\\ntwo\\r\\r\\n'; printf '\\r'; sleep 0.1; printf '\\nthree\\r'",
       {"one", "", "two\r", "", "three"}},
      {"both streams, and a last line without its end",
       "echo out; echo err >&2; printf last",
       {"out", "err", "last"}},
      {"no output", "exit 0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record rec;
    auto p = Watch(c.body, rec.Options());
    ASSERT_TRUE(p);
    const auto& end = p->Wait();
    EXPECT_TRUE(end.status.Success()) << end.status.Text();
    EXPECT_EQ(rec.Lines(), c.lines);
    EXPECT_TRUE(rec.Faults().empty());
  }
}

TEST_F(LineProcessTest, ALineOverTheCapStopsTheLinesButNotTheChild) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> lines;
  };
  // More than a pipe holds after the long line, and no line feed in it: the child finishes only
  // if the rest is read.
  const std::string flood = "; head -c 200000 /dev/zero; echo after; exit 3";
  // The cap is 10 bytes: 0123456789 fits, 01234567890 does not. In the first case the long line is
  // the flood itself, whose zero bytes run on into "after".
  const std::vector<Case> cases = {
      {"at the cap", "echo 0123456789; echo next" + flood, {"0123456789", "next", "fault 0"}},
      {"over the cap", "echo ok; echo 01234567890" + flood, {"ok", "fault 0"}},
      {"over the cap without a line feed", "printf 01234567890; sleep 0.1" + flood, {"fault 0"}},
      {"over the cap in the read that ends it",
       "printf '0123456789\\n01234567890\\nx\\n'" + flood,
       {"0123456789", "fault 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record rec;
    auto p = Watch(c.body, rec.Options(10));
    ASSERT_TRUE(p);
    const auto& end = p->Wait();
    // The exit code is set after the flood, so 3 shows that the child got through all its writes.
    EXPECT_EQ(end.status.Code(), 3) << end.status.Text();
    EXPECT_EQ(rec.Lines(), c.lines);
    ASSERT_EQ(rec.Faults().size(), 1u);
    EXPECT_EQ(rec.Faults()[0].kind, LineFault::Kind::TooLong);
    // This is the fault that stopped the lines; being the only one, it also shows that dropping
    // the rest raised no other.
    EXPECT_FALSE(rec.Faults()[0].draining);
  }
}

// Cut, a line over the cap keeps its head, the fault's line follows it, and the lines after it
// come as before, however the long line is split over reads.
TEST_F(LineProcessTest, ALineOverTheCapIsCutAndTheLinesGoOn) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> lines;
  };
  // In the second case the cap is passed inside the second write, and "def" still belongs to the
  // same line, so it is dropped with the rest up to the line feed. In the third, lines of 23 and
  // 12 bytes are each cut to 10 and each followed by a fault of its own. The zero bytes need the
  // counting constructor, since a literal would end at the first one.
  const std::vector<Case> cases = {
      {"over the cap", "echo 01234567890; echo next", {"0123456789", "fault 0", "next"}},
      {"over the cap over several reads",
       "printf 0123456; sleep 0.1; printf 7890abc; sleep 0.1; printf def; echo; echo next",
       {"0123456789", "fault 0", "next"}},
      {"two in the read that ends them",
       "printf '0123456789\\n01234567890123456789012\\nabcdefghijkl\\nx'",
       {"0123456789", "0123456789", "fault 0", "abcdefghij", "fault 0", "x"}},
      {"more than a pipe holds",
       "head -c 200000 /dev/zero; echo; echo after",
       {std::string(10, '\0'), "fault 0", "after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record rec;
    auto p = Watch(c.body + "; exit 3", rec.Options(10, /*cut=*/true));
    ASSERT_TRUE(p);
    const auto& end = p->Wait();
    EXPECT_EQ(end.status.Code(), 3) << end.status.Text();
    EXPECT_EQ(rec.Lines(), c.lines);
    // The "fault 0" lines compared above already count the faults, so only their kind and the cut
    // flag are left to check.
    for (const LineFault& f : rec.Faults()) {
      EXPECT_EQ(f.kind, LineFault::Kind::TooLong);
      EXPECT_TRUE(f.cut);
    }
  }
}

TEST_F(LineProcessTest, ALineTakerThatWantsNoMoreStillLetsTheChildFinish) {
  Record rec;
  // Two lines are still recorded, the second being the one refused. The script writes about
  // 209,000 bytes, more than a pipe usually holds, so exit code 5 is reached only if reading goes
  // on after the refusal.
  rec.lineBudget_ = 1;
  auto p = Watch("i=0; while [ $i -lt 20000 ]; do echo line $i; i=$((i+1)); done; exit 5",
                 rec.Options());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait().status.Code(), 5);
  EXPECT_THAT(rec.Lines(), ElementsAre("line 0", "line 1"));
}

TEST_F(LineProcessTest, OutputWrittenJustBeforeTheExitIsAllDeliveredBeforeTheEnd) {
  Record rec;
  // The first line is held until the child has exited, so the rest waits in the pipe.
  pid_t pid = 0;
  std::mutex mu;
  std::condition_variable started;
  // Blocks the watch's thread in its first onLine until the child is a zombie, that is, until it
  // has written everything. The output, just under 19,000 bytes, has to fit in the pipe while
  // nobody reads; with many more lines the child would block and never exit.
  rec.hold_ = [&](const std::string& line) {
    if (line != "line 0") return;
    std::unique_lock lock(mu);
    // The callback can run before Watch has returned, so it waits until the test has published the
    // pid under mu.
    started.wait(lock, [&] { return pid != 0; });
    EXPECT_TRUE(Eventually([&] { return StateOf(pid) == 'Z'; })) << "the child has exited";
  };
  auto p = Watch("i=0; while [ $i -lt 2000 ]; do echo line $i; i=$((i+1)); done; printf tail",
                 rec.Options());
  ASSERT_TRUE(p);
  {
    std::lock_guard lock(mu);
    pid = p->Pid();
  }
  started.notify_all();
  EXPECT_TRUE(p->Wait().status.Success());
  auto lines = rec.Lines();
  ASSERT_EQ(lines.size(), 2001u);
  for (size_t i = 0; i < 2000; ++i) {
    // Stops at the first mismatch, since one lost line would shift all those after it.
    if (lines[i] != "line " + std::to_string(i)) {
      ADD_FAILURE() << "line " << i << " is " << lines[i];
      break;
    }
  }
  EXPECT_EQ(lines.back(), "tail");
}

TEST_F(LineProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    std::string body;
    int code;
    std::string text;
  };
  // A child ended by a signal has the code -1, which must stay distinct from a plain exit with
  // 255.
  const std::vector<Case> cases = {
      {"exit 0", 0, "exit status 0"},
      {"exit 3", 3, "exit status 3"},
      {"echo bye; exit 255", 255, "exit status 255"},
      {"kill -TERM $$", -1, "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Record rec;
    auto p = Watch(c.body, rec.Options());
    ASSERT_TRUE(p);
    const auto& end = p->Wait();
    EXPECT_FALSE(end.waitErr) << end.waitErr;
    EXPECT_FALSE(end.killErr) << end.killErr;
    EXPECT_EQ(end.status.Code(), c.code);
    EXPECT_EQ(end.status.Text(), c.text);
    EXPECT_TRUE(p->Ended());
    EXPECT_EQ(&p->Wait(), &end) << "the same end every time";
    // The leader has been collected, so this counts as reached without a signal being sent to a
    // group id that may by now belong to others.
    EXPECT_TRUE(p->Signal(SIGKILL).has_value()) << "nothing is signalled after the end";
  }
}

TEST_F(LineProcessTest, TerminateKillsAGroupThatIgnoresSigtermAfterTheGrace) {
  Record rec;
  // An ignored signal stays ignored across fork and exec, so the background sleep ignores SIGTERM
  // as well. The trap comes before the pid file, so once the pid can be read the trap is in place.
  auto p = Watch("trap '' TERM; sleep 600 & echo $! > '" + PathOf("kid") +
                     "'; echo ready; while :; do sleep 1; done",
                 rec.Options());
  ASSERT_TRUE(p);
  pid_t kid = PidIn("kid");
  ASSERT_TRUE(Alive(kid));

  const auto began = std::chrono::steady_clock::now();
  p->Terminate(300ms);
  p->Terminate(1h);  // a later call does not put the kill off
  // Falls within the 300 ms grace, when only SIGTERM has been sent.
  EXPECT_FALSE(p->WaitFor(100ms)) << "SIGTERM alone does not end it";
  const auto& end = p->Wait();
  // The clock was read before Terminate, so this lower bound holds however slowly the test runs.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(end.status.Text(), "signal: killed");
  EXPECT_TRUE(Eventually([&] { return !Alive(kid); })) << "the grandchild dies with the group";
  EXPECT_EQ(rec.Lines(), std::vector<std::string>{"ready"});
}

TEST_F(LineProcessTest, WhatTheChildLeavesInItsGroupIsKilledAtItsExit) {
  Record rec;
  // The grandchild keeps the output open: the lines end because it is killed.
  auto p = Watch("sleep 600 & echo $! > '" + PathOf("kid") + "'; echo bye", rec.Options());
  ASSERT_TRUE(p);
  const auto& end = p->Wait();
  EXPECT_TRUE(end.status.Success());
  EXPECT_FALSE(end.killErr) << end.killErr;
  EXPECT_EQ(rec.Lines(), std::vector<std::string>{"bye"});
  // No Abandoned fault: the pipe closed because its holder was killed, not because outputWait ran
  // out.
  EXPECT_TRUE(rec.Faults().empty());
  EXPECT_TRUE(Eventually([&] { return !Alive(PidIn("kid")); }));
}

TEST_F(LineProcessTest, OutputHeldOutsideTheGroupKeepsTheLeaderUncollectedUntilGivenUp) {
  struct Case {
    std::string name;
    bool killHolder;  // else the wait for the output runs out
  };
  for (const Case& c : std::vector<Case>{{"the holder ends", true}, {"the wait runs out", false}}) {
    SCOPED_TRACE(c.name);
    // A pid file left by the previous case would end the script's wait at once and hand the test
    // an old pid.
    fs::remove(dir_ / "holder");
    Record rec;
    auto opts = rec.Options();
    // 60 seconds is long enough that only the test's kill ends the output in the first case; 500
    // ms lets the wait run out in the second.
    opts.outputWait = c.killHolder ? 60s : 500ms;
    // The holder leaves the group before the child exits, or the exit's kill would end it.
    const std::string file = PathOf("holder");
    // setsid puts the holder in a new session and so in another group, while it keeps the
    // inherited pipe open. exec keeps the shell's pid, so the number in the file is that of the
    // sleep.
    auto p = Watch("setsid sh -c 'echo $$ > \"" + file + "\"; exec sleep 60' & while [ ! -s '" +
                       file + "' ]; do sleep 0.01; done; echo bye; exit 2",
                   std::move(opts));
    ASSERT_TRUE(p);
    const pid_t holder = PidIn("holder");
    ASSERT_GT(holder, 0);
    // Ended however the case goes, before the watch is dropped.
    struct Ender {
      pid_t pid;
      ~Ender() { ::kill(pid, SIGKILL); }
    } ender{holder};
    ASSERT_TRUE(Eventually([&] { return StateOf(p->Pid()) == 'Z'; }));
    if (c.killHolder) {
      // While the output is open the exited leader is kept, so its group id is not reused.
      std::this_thread::sleep_for(200ms);
      // State Z means exited but not collected. The Signal below succeeds on this group yet does
      // not reach the holder, which has to be killed by its own pid.
      EXPECT_EQ(StateOf(p->Pid()), 'Z');
      EXPECT_FALSE(p->Ended());
      EXPECT_TRUE(p->Signal(SIGKILL).has_value());
      ::kill(holder, SIGKILL);
    }
    const auto& end = p->Wait();
    EXPECT_EQ(end.status.Code(), 2);
    EXPECT_EQ(StateOf(p->Pid()), 0) << "collected";
    if (c.killHolder) {
      EXPECT_EQ(rec.Lines(), std::vector<std::string>{"bye"});
      EXPECT_TRUE(rec.Faults().empty());
    } else {
      EXPECT_EQ(rec.Lines(), (std::vector<std::string>{"bye", "fault 2"}));
      ASSERT_EQ(rec.Faults().size(), 1u);
      EXPECT_EQ(rec.Faults()[0].kind, LineFault::Kind::Abandoned);
    }
    ::kill(holder, SIGKILL);
    EXPECT_TRUE(Eventually([&] { return !Alive(holder); }));
  }
}

TEST_F(LineProcessTest, AFailingCallbackEndsTheChildAndReportsTheFailure) {
  Record rec;
  auto opts = rec.Options();
  // Replaces the recording onLine, which is why the events below hold no line.
  opts.onLine = [](std::string line) -> bool {
    if (line == "boom") throw std::runtime_error("line taker failed");
    return true;
  };
  // The last sleep would keep the child alive for ten minutes, so "signal: killed" shows that the
  // watch ended it after the exception.
  auto p = Watch("sleep 600 & echo $! > '" + PathOf("kid") + "'; echo boom; sleep 600", opts);
  ASSERT_TRUE(p);
  const auto& end = p->Wait();
  EXPECT_THAT(end.waitErr.Text(), ::testing::HasSubstr("line taker failed"));
  EXPECT_EQ(end.status.Text(), "signal: killed");
  // Both closing callbacks still come after a failure, so an owner that waits for them is not left
  // hanging.
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"end", "exit"}));
  EXPECT_TRUE(Eventually([&] { return !Alive(PidIn("kid")); }));
}

}  // namespace
}  // namespace skeldrin::base
