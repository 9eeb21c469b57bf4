#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/runner/detail.h"
#include "internal/runner/testutil.h"
#include "internal/runner/workspace.h"
#include "tests/support/runner/fake_runner.h"

namespace skeldrin::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace testutil;
using E = testsupport::runner::Entry;

// The old copy of a slot and a copy being made sit in folders of their own under the data folder.
class AsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::runner::WriteTree(dist(),
                                               {
                                                   E::File("run.sh", "#!/bin/sh\n", 0755),
                                                   E::Dir("bin", 0755),
                                                   E::File("bin/tool", "tool", 0755),
                                               })
                    .has_value());
  }
  std::filesystem::path dist() const { return tmp_ / "dist-src"; }
  std::filesystem::path data() const { return tmp_ / "data"; }
  std::filesystem::path slots() const { return data() / "slots"; }
  std::filesystem::path removing() const { return data() / kRemovingDir; }

  // Everything below the folder, as paths relative to it.
  static std::vector<std::string> treeOf(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      out.push_back(std::filesystem::relative(it->path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp_;
};

// A daemon killed after it set a slot's old copy aside and before that copy was removed: the next
// start sees only the fresh slot, takes nothing aside for a slot, and removes what was left.
TEST_F(AsideTest, CrashBetweenSetAsideAndRemovalIsSweptAtTheNextStart) {
  int status = 0;
  const bool killed = killWhenReady(
      [this](const std::function<void()>& ready) {
        auto ws = std::make_shared<Workspace>(data(), std::make_shared<FakeGitHub>());
        // The removal never happens: the daemon dies first.
        std::promise<void> removing;
        ws->removeAside = [&removing](const std::filesystem::path&,
                                      std::stop_token) -> base::Status {
          removing.set_value();
          while (true)
            ::pause();
        };
        auto first = ws->PrepareSlot(dist().string(), "s1");
        if (!first) ::_exit(2);
        std::ofstream(std::filesystem::path(*first) / "left-by-a-job") << "output";
        if (!ws->PrepareSlot(dist().string(), "s1")) ::_exit(3);
        removing.get_future().wait();
        ready();
        while (true)
          ::pause();
      },
      &status);
  ASSERT_TRUE(killed) << "the child ended before its removal began (status " << status << ")";

  // A copy that a crash interrupted half-way is left too.
  writeText(data() / kCopyingDir / "s2" / "run.sh", "#!/bin/sh\n");

  EXPECT_THAT(listNames(slots()), ElementsAre("s1"));
  EXPECT_FALSE(std::filesystem::exists(slots() / "s1" / "left-by-a-job")) << "the fresh copy";
  const auto aside = listNames(removing());
  ASSERT_THAT(aside, SizeIs(1));
  EXPECT_EQ(readText(removing() / aside[0] / "left-by-a-job"), "output") << "the old copy";

  {
    Workspace next(data(), std::make_shared<FakeGitHub>());
    fleet::Reaped reaped = next.ReapOrphans();
    EXPECT_THAT(reaped.Notes, IsEmpty());
    EXPECT_FALSE(reaped.Err) << reaped.Err;
    EXPECT_THAT(listNames(slots()), ElementsAre("s1"));
  }  // the workspace finishes its removals before it goes
  EXPECT_THAT(listNames(removing()), IsEmpty());
  EXPECT_THAT(listNames(data() / kCopyingDir), IsEmpty());
  EXPECT_THAT(treeOf(slots() / "s1"), ElementsAre("bin", "bin/tool", "run.sh"));
}

// The space of an old copy still being removed counts as free: it will be, in a moment.
TEST_F(AsideTest, SpaceStillBeingFreedIsCounted) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  {
    Workspace ws(data(), std::make_shared<FakeGitHub>());
    ws.removeAside = [&, released](const std::filesystem::path& p, std::stop_token stop) {
      started.set_value();
      released.wait();
      return detail::removeAllUntil(p, stop);
    };
    EXPECT_EQ(ws.FreeingBytes(), 0u);
    auto dir = ws.PrepareSlot(dist().string(), "s1");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    writeText(std::filesystem::path(*dir) / "_work" / "big", std::string(1 << 20, 'x'));
    ASSERT_TRUE(ws.PrepareSlot(dist().string(), "s1").has_value());
    started.get_future().wait();
    EXPECT_GE(ws.FreeingBytes(), uint64_t{1} << 20);
    EXPECT_LT(ws.FreeingBytes(), uint64_t{2} << 20);
    release.set_value();
  }
  EXPECT_THAT(listNames(removing()), IsEmpty());
  Workspace after(data(), std::make_shared<FakeGitHub>());
  EXPECT_EQ(after.FreeingBytes(), 0u);
}

// A removal that outlasts the stop's grace (a slow disk, a huge job's output) is given up between
// two entries: the stop doesn't wait for it, and the next start removes what was left.
TEST_F(AsideTest, AStopDoesNotWaitForALongRemoval) {
  std::promise<void> started;
  {
    Workspace ws(data(), std::make_shared<FakeGitHub>());
    ws.removalsAtStop = std::chrono::milliseconds(50);
    ws.removeAside = [&](const std::filesystem::path& p, std::stop_token stop) {
      // Still at work when the stop comes.
      std::promise<void> stopping;
      std::stop_callback onStop(stop, [&] { stopping.set_value(); });
      started.set_value();
      stopping.get_future().wait();
      return detail::removeAllUntil(p, stop);
    };
    auto dir = ws.PrepareSlot(dist().string(), "s1");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    ASSERT_TRUE(ws.PrepareSlot(dist().string(), "s1").has_value());
    started.get_future().wait();
  }
  ASSERT_THAT(listNames(removing()), SizeIs(1)) << "left aside";
  {
    Workspace next(data(), std::make_shared<FakeGitHub>());
    EXPECT_FALSE(next.ReapOrphans().Err);
  }
  EXPECT_THAT(listNames(removing()), IsEmpty());
  EXPECT_THAT(treeOf(slots() / "s1"), ElementsAre("bin", "bin/tool", "run.sh"));
}

// A slot cleaned at a stop goes aside in one rename and is removed on the removal thread, so the
// stop waits for it no longer than removalsAtStop however slow the disk; the next start removes
// what was left.
TEST_F(AsideTest, ACleanedSlotIsRemovedBehindTheStopsBack) {
  {
    Workspace ws(data(), std::make_shared<FakeGitHub>());
    ws.removalsAtStop = std::chrono::milliseconds(50);
    ws.removeAside = [](const std::filesystem::path& p, std::stop_token stop) {
      // A disk so slow that nothing is removed before the stop.
      std::promise<void> stopping;
      std::stop_callback onStop(stop, [&] { stopping.set_value(); });
      stopping.get_future().wait();
      return detail::removeAllUntil(p, stop);
    };
    ASSERT_TRUE(ws.PrepareSlot(dist().string(), "s1").has_value());
    ASSERT_TRUE(ws.CleanSlot("s1").has_value());
    EXPECT_FALSE(std::filesystem::exists(slots() / "s1"));
    EXPECT_THAT(listNames(removing()), SizeIs(1)) << "set aside, not removed in the call";
  }
  ASSERT_THAT(listNames(removing()), SizeIs(1)) << "left aside at the stop";
  {
    Workspace next(data(), std::make_shared<FakeGitHub>());
    EXPECT_FALSE(next.ReapOrphans().Err);
  }
  EXPECT_THAT(listNames(removing()), IsEmpty());
}

// The removal goes through a whole tree without following links out of it, and once stop is
// asked for it leaves what it has not reached.
TEST_F(AsideTest, RemovalStaysInItsTreeAndStopsWhenAsked) {
  const std::filesystem::path outside = tmp_ / "outside";
  writeText(outside / "keep", "mine");
  const std::filesystem::path tree = tmp_ / "tree";
  writeText(tree / "a" / "b" / "c" / "deep", "x");
  writeText(tree / "top", "x");
  std::filesystem::create_directory_symlink(outside, tree / "a" / "to-outside");
  std::filesystem::create_symlink(outside / "keep", tree / "to-keep");
  ASSERT_EQ(::mkfifo((tree / "a" / "pipe").c_str(), 0600), 0);

  std::stop_source stopped;
  stopped.request_stop();
  auto gaveUp = detail::removeAllUntil(tree, stopped.get_token());
  ASSERT_FALSE(gaveUp.has_value());
  EXPECT_TRUE(base::Is(gaveUp.error(), base::ErrCanceled)) << gaveUp.error();
  EXPECT_TRUE(std::filesystem::exists(tree / "a" / "b" / "c" / "deep"));

  EXPECT_TRUE(detail::removeAllUntil(tree, {}).has_value());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
  EXPECT_EQ(readText(outside / "keep"), "mine");
  EXPECT_TRUE(detail::removeAllUntil(tree, {}).has_value()) << "a missing path is fine";

  const std::filesystem::path link = tmp_ / "link-to-outside";
  std::filesystem::create_directory_symlink(outside, link);
  EXPECT_TRUE(detail::removeAllUntil(link, {}).has_value());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  EXPECT_EQ(readText(outside / "keep"), "mine") << "a link given is removed, not followed";
}

// A copy that fails half-way leaves no slot folder behind, neither the old one nor a partial one.
TEST_F(AsideTest, FailedCopyLeavesNoSlotFolder) {
  {
    Workspace ws(data(), std::make_shared<FakeGitHub>());
    ASSERT_TRUE(ws.PrepareSlot(dist().string(), "s").has_value());
    ASSERT_EQ(::mkfifo((dist() / "bin" / "zz-pipe").c_str(), 0600), 0);
    auto got = ws.PrepareSlot(dist().string(), "s");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              "copy dist into slot s: unsupported file type at bin/zz-pipe: named pipe");
    EXPECT_THAT(listNames(slots()), IsEmpty());
    EXPECT_FALSE(ws.ReapOrphans().Err);
  }
  EXPECT_THAT(listNames(removing()), IsEmpty());
  EXPECT_THAT(listNames(data() / kCopyingDir), IsEmpty());
}

}  // namespace
}  // namespace skeldrin::runner
