#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/runner/detail.h"
#include "internal/runner/testutil.h"
#include "internal/runner/workspace.h"
#include "tests/support/runner/fake_runner.h"

namespace skeldrin::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testutil;
using E = testsupport::runner::Entry;

// A slot's next copy made ahead of its runner's end, beside "slots".
class SpareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [dir, version] : {std::pair{dist(), "1"}, std::pair{dist2(), "2"}}) {
      ASSERT_TRUE(testsupport::runner::WriteTree(
                      dir,
                      {
                          E::File("run.sh", std::string("#!/bin/sh\necho ") + version + "\n", 0755),
                          E::Dir("bin", 0755),
                          E::File("bin/tool", "tool", 0755),
                      })
                      .has_value());
    }
    // Every copy the workspace makes is counted.
    ws_->copySlot = [this](const std::filesystem::path& src, const std::filesystem::path& dst) {
      ++copies_;
      return detail::copyDist(src, dst);
    };
  }
  std::filesystem::path dist() const { return tmp_ / "dist-1"; }
  std::filesystem::path dist2() const { return tmp_ / "dist-2"; }
  std::filesystem::path data() const { return tmp_ / "data"; }
  std::filesystem::path slots() const { return data() / "slots"; }
  std::filesystem::path spares() const { return data() / kSpareDir; }

  TempDir tmp_;
  std::atomic<int> copies_{0};
  std::shared_ptr<Workspace> ws_ =
      std::make_shared<Workspace>(tmp_ / "data", std::make_shared<FakeGitHub>());
};

// The spare is the next slot folder, taken in one rename, when it is of the distribution the
// slot is prepared from and nothing threw it away; otherwise the slot gets a fresh copy of what it
// asks for, and the spare goes.
TEST_F(SpareTest, TakenAtTheNextPreparationUnlessThrownAway) {
  struct Case {
    std::string name;
    std::function<void()> between;
    bool second;  // prepared from the second distribution
    bool used;
  };
  const std::vector<Case> cases = {
      {"same distribution", [] {}, false, true},
      {"distribution changed", [] {}, true, false},
      {"dropped", [this] { ws_->DropSpare("s1"); }, false, false},
      {"slot cleaned", [this] { ASSERT_TRUE(ws_->CleanSlot("s1").has_value()); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = ws_->PrepareSlot(dist().string(), "s1");
    ASSERT_TRUE(first.has_value()) << first.error();
    // The runner's job writes into its folder while the spare is made.
    writeText(std::filesystem::path(*first) / "_work" / "out", "job output");
    writeText(std::filesystem::path(*first) / "bin" / "tool", "changed by the job");
    copies_ = 0;
    auto made = ws_->PrepareSpare(dist().string(), "s1");
    ASSERT_TRUE(made.has_value()) << made.error();
    ASSERT_THAT(listNames(spares()), ElementsAre("s1"));
    // Marks this spare, as a fresh copy may reuse the number of a removed folder.
    writeText(spares() / "s1" / "marked", "");
    // Asked again for the same, it keeps the one it has.
    ASSERT_TRUE(ws_->PrepareSpare(dist().string(), "s1").has_value());
    EXPECT_EQ(copies_, 1);

    c.between();
    auto next = ws_->PrepareSlot((c.second ? dist2() : dist()).string(), "s1");
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(std::filesystem::exists(std::filesystem::path(*next) / "marked"), c.used);
    EXPECT_EQ(copies_, c.used ? 1 : 2);
    EXPECT_THAT(listNames(spares()), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*next) / "_work"));
    EXPECT_EQ(readText(std::filesystem::path(*next) / "bin" / "tool"), "tool");
    EXPECT_EQ(readText(std::filesystem::path(*next) / "run.sh"),
              c.second ? "#!/bin/sh\necho 2\n" : "#!/bin/sh\necho 1\n");
    ASSERT_TRUE(ws_->CleanSlot("s1").has_value());
  }
}

// A spare still being made when the runner ends is waited for and taken, not copied again; one
// dropped while it is made goes once it is whole.
TEST_F(SpareTest, OneBeingMadeIsWaitedFor) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped while made" : "taken once made");
    ASSERT_TRUE(ws_->PrepareSlot(dist().string(), "s1").has_value());
    std::promise<void> entered;
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    ws_->copySlot = [&, first = true](const std::filesystem::path& src,
                                      const std::filesystem::path& dst) mutable {
      ++copies_;
      if (std::exchange(first, false)) {
        entered.set_value();
        going.wait();
      }
      return detail::copyDist(src, dst);
    };
    copies_ = 0;
    std::future<base::Status> made =
        std::async(std::launch::async, [&] { return ws_->PrepareSpare(dist().string(), "s1"); });
    entered.get_future().wait();
    if (drop) ws_->DropSpare("s1");
    std::future<base::Result<std::string>> next =
        std::async(std::launch::async, [&] { return ws_->PrepareSlot(dist().string(), "s1"); });
    go.set_value();
    ASSERT_TRUE(made.get().has_value());
    auto dir = next.get();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(copies_, drop ? 2 : 1);
    EXPECT_EQ(readText(std::filesystem::path(*dir) / "bin" / "tool"), "tool");
    EXPECT_THAT(listNames(spares()), IsEmpty());
    ASSERT_TRUE(ws_->CleanSlot("s1").has_value());
  }
}

// A daemon killed with one slot's spare whole and another's half made: the next start removes
// both, as it cannot know what they were copied from, and its slots and spares work as ever.
TEST_F(SpareTest, CrashLeavesNothingTheNextStartTakes) {
  int status = 0;
  const bool killed = killWhenReady(
      [this](const std::function<void()>& ready) {
        auto ws = std::make_shared<Workspace>(data(), std::make_shared<FakeGitHub>());
        if (!ws->PrepareSlot(dist().string(), "s1")) ::_exit(2);
        if (!ws->PrepareSpare(dist().string(), "s1")) ::_exit(3);
        // The second spare dies half copied: one file of it is written.
        ws->copySlot = [&](const std::filesystem::path&, const std::filesystem::path& dst) {
          std::filesystem::create_directories(dst / "bin");
          writeText(dst / "run.sh", "#!/bin/sh\n");
          ready();
          while (true)
            ::pause();
          return base::Status();
        };
        (void)ws->PrepareSpare(dist().string(), "s2");
      },
      &status);
  ASSERT_TRUE(killed) << "the child ended before its second spare (status " << status << ")";
  ASSERT_THAT(listNames(spares()), ElementsAre("s1"));
  ASSERT_THAT(listNames(data() / kCopyingDir), ElementsAre("s2.spare"));

  {
    Workspace next(data(), std::make_shared<FakeGitHub>());
    next.copySlot = ws_->copySlot;
    fleet::Reaped reaped = next.ReapOrphans();
    EXPECT_FALSE(reaped.Err) << reaped.Err;
    EXPECT_THAT(listNames(spares()), IsEmpty());
    EXPECT_THAT(listNames(data() / kCopyingDir), IsEmpty());

    // A slot prepared from another distribution than the left spare's gets that one's copy.
    auto s1 = next.PrepareSlot(dist2().string(), "s1");
    ASSERT_TRUE(s1.has_value()) << s1.error();
    EXPECT_EQ(readText(std::filesystem::path(*s1) / "run.sh"), "#!/bin/sh\necho 2\n");
    copies_ = 0;
    ASSERT_TRUE(next.PrepareSpare(dist().string(), "s2").has_value());
    auto s2 = next.PrepareSlot(dist().string(), "s2");
    ASSERT_TRUE(s2.has_value()) << s2.error();
    EXPECT_EQ(copies_, 1) << "the new spare is taken";
    EXPECT_EQ(readText(std::filesystem::path(*s2) / "bin" / "tool"), "tool");
  }  // the workspace finishes its removals before it goes
  EXPECT_THAT(listNames(data() / kRemovingDir), IsEmpty());
}

// The disk a copy takes is what its files and folders take, walked once per distribution.
TEST_F(SpareTest, CopyBytesCountsTheDistribution) {
  const uint64_t before = ws_->CopyBytes(dist().string());
  EXPECT_GT(before, 0u);
  writeText(dist() / "big", std::string(1 << 20, 'x'));
  EXPECT_EQ(ws_->CopyBytes(dist().string()), before) << "a complete distribution does not change";
  EXPECT_GE(ws_->CopyBytes(dist2().string() + "/"), before);
  EXPECT_EQ(ws_->CopyBytes((tmp_ / "missing").string()), 0u);
}

}  // namespace
}  // namespace skeldrin::runner
