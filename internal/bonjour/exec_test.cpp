/*
 * Runs ExecRunner against real shell scripts written to a temporary directory, so process groups,
 * signals, pipes and exit codes are the system's own. A test usually starts a script, reads its
 * lines through drain until the stream closes, and then asks Wait for the exit error. Reading
 * comes first because the line queue is bounded, and a tool with much output can't finish while
 * nobody takes its lines. The cancellation tests wait for a "ready" line before they cancel, so
 * the script has got past its setup by then.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/bonjour/bonjour.h"
#include "internal/bonjour/detail.h"
#include "internal/bonjour/testutil.h"

namespace skeldrin::bonjour {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// Next comes back empty once the stream is closed, which the runner does on the tool's exit, so
// this blocks for as long as the tool runs.
std::vector<std::string> drain(Process& p) {
  std::vector<std::string> out;
  while (auto line = p.Lines().Next())
    out.push_back(*line);
  return out;
}

TEST(ExecRunner, TurnsBothOutputsIntoLinesAndReportsTheExit) {
  TempDir dir;
  // Both outputs share one pipe, which keeps "two" after "one". The carriage return before a line
  // feed is dropped, an empty line is kept, and a last line without a line feed still counts.
  auto tool = writeScript(dir / "tool",
                          "echo one\n"
                          "echo two >&2\n"
                          "printf 'crlf\\r\\n\\n'\n"
                          "printf 'no end'\n"
                          "exit \"$1\"\n");
  auto run = ExecRunner(tool);
  for (const auto& [code, want] :
       std::vector<std::pair<std::string, std::string>>{{"0", ""}, {"3", "exit status 3"}}) {
    auto p = run(base::Context::Background(), {code});
    ASSERT_TRUE(p) << p.error();
    EXPECT_THAT(drain(**p), ElementsAre("one", "two", "crlf", "", "no end"));
    base::Error err = (*p)->Wait();
    if (want.empty()) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_EQ(err.Text(), want);
    }
  }
}

TEST(ExecRunner, DeliversEveryLineThroughTheBoundedQueue) {
  TempDir dir;
  // 500 lines far exceed the queue's 16 places, so the reader has to block and resume without
  // losing or reordering a line.
  auto tool =
      writeScript(dir / "tool", "i=0; while [ $i -lt 500 ]; do echo line$i; i=$((i+1)); done\n");
  auto p = ExecRunner(tool)(base::Context::Background(), {});
  ASSERT_TRUE(p) << p.error();
  auto lines = drain(**p);
  ASSERT_EQ(lines.size(), 500u);
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "line" + std::to_string(i));
  EXPECT_FALSE((*p)->Wait());
}

TEST(ExecRunner, ALineOverTheLimitEndsReadingButNotTheTool) {
  TempDir dir;
  // 65536 bytes is exactly maxLine and passes whole; 70000 is over it, so the fault text takes
  // that line's place and "after" is never delivered.
  auto tool = writeScript(dir / "tool",
                          "head -c 65536 /dev/zero | tr '\\0' x; echo\n"
                          "head -c 70000 /dev/zero | tr '\\0' y; echo\n"
                          "echo after\n"
                          "exit 4\n");
  auto p = ExecRunner(tool)(base::Context::Background(), {});
  ASSERT_TRUE(p) << p.error();
  auto lines = drain(**p);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(65536, 'x'));
  EXPECT_EQ(lines[1], "read dns-sd output: token too long");
  // The rest was read and dropped, so the tool was never blocked on a full pipe.
  EXPECT_EQ((*p)->Wait().Text(), "exit status 4");
}

TEST(ExecRunner, ALineOverTheLimitIsCaughtWhenItEndsInTheSameRead) {
  TempDir dir;
  // One write: the pipe holds up to the limit, and the rest arrives together with the line feed.
  auto tool = writeScript(dir / "tool",
                          "line=$(head -c 65537 /dev/zero | tr '\\0' y)\n"
                          "printf '%s\\n' \"$line\"\n"
                          "echo after\n");
  auto p = ExecRunner(tool)(base::Context::Background(), {});
  ASSERT_TRUE(p) << p.error();
  // 65537 bytes is one over the limit, and finding the line feed in the same read must not let the
  // line through.
  EXPECT_THAT(drain(**p), ElementsAre("read dns-sd output: token too long"));
  EXPECT_FALSE((*p)->Wait());
}

TEST(ExecRunner, CancellingTerminatesTheWholeGroup) {
  TempDir dir;
  auto tool = writeScript(dir / "tool",
                          "sleep 600 &\n"
                          "echo $! > '" +
                              (dir / "child").string() +
                              "'\n"
                              "echo ready\n"
                              "wait\n");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto p = ExecRunner(tool)(ctx, {});
  ASSERT_TRUE(p) << p.error();
  // The script writes the child's pid before it prints "ready", so the file is complete once this
  // line arrives.
  ASSERT_EQ((*p)->Lines().Next(), std::optional<std::string>("ready"));
  pid_t child = std::stoi(readText(dir / "child"));
  ASSERT_TRUE(alive(child));

  cancel();
  drain(**p);
  EXPECT_EQ((*p)->Wait().Text(), "signal: terminated");
  // Wait reports on the shell alone; the sleep is a separate process of the group and may vanish
  // slightly later, hence the repeated check.
  EXPECT_TRUE(eventually([&] { return !alive(child); }));
}

TEST(ExecRunner, WhatTheToolLeavesRunningEndsWithIt) {
  TempDir dir;
  // The background sleep keeps the output pipe open; it must not keep the reader waiting.
  auto tool = writeScript(dir / "tool",
                          "sleep 600 &\n"
                          "echo $! > '" +
                              (dir / "child").string() +
                              "'\n"
                              "echo bye\n");
  auto p = ExecRunner(tool)(base::Context::Background(), {});
  ASSERT_TRUE(p) << p.error();
  EXPECT_THAT(drain(**p), ElementsAre("bye"));
  // The shell itself exited with 0, so stopping its leftover sleep must not turn into an error.
  EXPECT_FALSE((*p)->Wait());
  pid_t child = std::stoi(readText(dir / "child"));
  EXPECT_TRUE(eventually([&] { return !alive(child); }));
}

TEST(ExecRunner, ATermIgnoringToolIsKilledAfterTheGrace) {
  TempDir dir;
  // The trap is set before "ready"; a SIGTERM arriving earlier would end the shell and give
  // "signal: terminated" instead.
  auto tool = writeScript(dir / "tool", "trap '' TERM\necho ready\nwhile :; do sleep 1; done\n");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // A grace of 200ms replaces ExecRunner's 3 seconds to keep the test short.
  auto p = detail::execRunner(tool, 200ms)(ctx, {});
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ((*p)->Lines().Next(), std::optional<std::string>("ready"));
  cancel();
  drain(**p);
  EXPECT_EQ((*p)->Wait().Text(), "signal: killed");
}

TEST(ExecRunner, StartFailures) {
  TempDir dir;
  auto missing = (dir / "missing").string();
  auto p = ExecRunner(missing)(base::Context::Background(), {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "start the DNS-SD helper: fork/exec " + missing + ": no such file or directory");

  auto tool = writeScript(dir / "tool", "echo never\n");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context is checked before anything is spawned, so the error carries the context's cause
  // and the script never runs.
  cancel();
  auto q = ExecRunner(tool)(ctx, {});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "start " + tool.string() + ": context canceled");
}

TEST(ExecRunner, DroppingTheProcessStopsIt) {
  TempDir dir;
  auto tool = writeScript(dir / "tool", "echo $$ > '" + (dir / "pid").string() +
                                            "'\n"
                                            "i=0; while :; do echo $i; i=$((i+1)); done\n");
  pid_t pid = 0;
  {
    auto p = ExecRunner(tool)(base::Context::Background(), {});
    ASSERT_TRUE(p) << p.error();
    // The queue fills and the reader blocks; nobody drains it.
    ASSERT_TRUE(eventually([&] { return !readText(dir / "pid").empty(); }));
    pid = std::stoi(readText(dir / "pid"));
  }
  // Checked once, without polling: destroying the process must release the blocked reader and
  // return only when the tool is gone.
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace skeldrin::bonjour
