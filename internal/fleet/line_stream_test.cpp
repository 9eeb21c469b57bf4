/*
 * Checks the stream's order, end, blocking and cancellation with real threads. The threaded tests
 * use tiny capacities to make a side wait, and their expectations hold whichever thread runs
 * first.
 */
#include "internal/fleet/line_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace skeldrin::fleet {
namespace {

// With room for 4 of 2000 lines, the producer cannot run far ahead of the reader; the reading loop
// ends only because the producer calls Close.
TEST(LineStream, DeliversEveryLineInOrderThroughASmallBuffer) {
  LineStream lines(4);
  constexpr int kLines = 2000;
  std::jthread producer([&] {
    for (int i = 0; i < kLines; ++i)
      EXPECT_TRUE(lines.Push("line " + std::to_string(i)));
    lines.Close();
  });
  std::vector<std::string> got;
  while (auto line = lines.Next())
    got.push_back(*line);
  ASSERT_EQ(got.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i)
    ASSERT_EQ(got[i], "line " + std::to_string(i));
  EXPECT_FALSE(lines.Next());  // stays at its end
}

TEST(LineStream, LinesQueuedBeforeCloseAreStillRead) {
  LineStream lines;
  ASSERT_TRUE(lines.Push("Listening for Jobs"));
  ASSERT_TRUE(lines.Push(""));  // empty lines count
  lines.Close();
  lines.Close();
  EXPECT_TRUE(lines.Closed());
  EXPECT_FALSE(lines.Push("after close"));
  EXPECT_EQ(lines.Next(), "Listening for Jobs");
  EXPECT_EQ(lines.Next(), "");
  EXPECT_EQ(lines.Next(), std::nullopt);
}

TEST(LineStream, FullStreamBlocksTheWriterUntilARead) {
  LineStream lines(2);
  ASSERT_TRUE(lines.Push("a"));
  ASSERT_TRUE(lines.Push("b"));
  std::atomic<bool> pushed{false};
  std::jthread writer([&] {
    EXPECT_TRUE(lines.Push("c"));
    pushed = true;
  });
  // The writer cannot finish before a line is taken out.
  EXPECT_EQ(lines.Next(), "a");
  writer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(lines.Next(), "b");
  EXPECT_EQ(lines.Next(), "c");
}

TEST(LineStream, CloseReleasesABlockedWriter) {
  LineStream lines(1);
  ASSERT_TRUE(lines.Push("a"));
  // The result is false in either order: a writer already waiting is woken by Close, and a later
  // one finds the stream closed.
  std::jthread writer([&] { EXPECT_FALSE(lines.Push("dropped")); });
  lines.Close();
  writer.join();
  EXPECT_EQ(lines.Next(), "a");
  EXPECT_EQ(lines.Next(), std::nullopt);
}

TEST(LineStream, ContextEndsWaits) {
  LineStream lines(1);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread reader([&, c = ctx] {
    EXPECT_EQ(lines.Next(c), std::nullopt);
    EXPECT_TRUE(c.Done());
  });
  // Gives the reader time to block in Next, so cancel is likely to interrupt a real wait; a late
  // reader would get nullopt too.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  reader.join();
  EXPECT_FALSE(lines.Closed());

  ASSERT_TRUE(lines.Push("fill"));
  // The one slot holds "fill", so Push gives up at once on the ended context instead of waiting.
  EXPECT_FALSE(lines.Push(ctx, "no room and ctx ended"));
  // A line that is already there is still handed out to an ended context.
  EXPECT_EQ(lines.Next(ctx), "fill");
}

}  // namespace
}  // namespace skeldrin::fleet
