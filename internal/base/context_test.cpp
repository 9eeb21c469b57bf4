/*
 * Checks contexts, signals, WaitAny, task groups, RunTask and signal bindings with real threads,
 * clocks and process signals. Short sleeps of a few milliseconds let a wait begin before another
 * thread ends it, while limits such as 1h or 60s stand for waits that should be cut short by
 * something else. BackgroundLog swaps the process-wide background logger to capture what failing
 * tasks write.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace skeldrin::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::WithTimeout(child, 1h);
  // The grandchild's own 1h timeout is far off, so its ErrCanceled can only have come down from
  // the child.
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  cancelParent();
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
}

TEST(Context, ChildOfEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = Context::WithCancel(parent);
  // No wait is needed: registering a stop callback on a stopped token runs it at once, inside
  // WithCancel.
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
}

TEST(Context, DeadlineEndsWaitsAndTellsWhy) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  Signal never;
  EXPECT_EQ(WaitAny(ctx, {&never}), kWaitCanceled);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  // The token is stopped too, for code that only watches it.
  EXPECT_TRUE(ctx.Token().stop_requested());
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // Exact equality holds because the child copies the parent's time point instead of computing one
  // from its own 1h.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_FALSE(Sleep(child, 1h));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
}

TEST(Context, PassedDeadlineIsDoneImmediately) {
  auto [ctx, cancel] =
      Context::WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  // A deadline already behind the clock ends the context inside WithDeadline, without the timer
  // thread.
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Signal, HoldsOneWakeUp) {
  Signal s;
  EXPECT_FALSE(s.TryTake());
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());
}

TEST(Signal, WaitIsWokenFromAnotherThreadAndByCancel) {
  Signal s;
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    s.Notify();
  });
  EXPECT_TRUE(s.Wait(Context::Background()));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread c([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // The first Wait took the only notification, so nothing but the cancel can end this one.
  EXPECT_FALSE(s.Wait(ctx));
}

TEST(WaitAny, PicksTheSignalThatFiredOrTimesOut) {
  Signal a, b;
  b.Notify();
  EXPECT_EQ(WaitAny(Context::Background(), {&a, &b}), 1);
  // The call before took b's signal, so this one finds neither pending and runs into its 5ms.
  EXPECT_EQ(WaitAny(Context::Background(), {&a, &b}, 5ms), kWaitTimeout);
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    a.Notify();
  });
  EXPECT_EQ(WaitAny(Context::Background(), {&a, &b}, 1h), 0);
}

TEST(WaitAny, TimeoutsPastTheClocksRangeMeanNoTimeout) {
  // Added plainly to the current time, these would overflow. A deadline that wrapped into the past
  // would show as Done at once, or as kWaitTimeout instead of index 0.
  for (Duration d : {Duration::max(), Duration(std::numeric_limits<int64_t>::max() - 1)}) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
    EXPECT_FALSE(ctx.Done());
    Signal s;
    // Declared after s, so the thread is joined before s is destroyed in each round.
    std::jthread t([&] {
      std::this_thread::sleep_for(10ms);
      s.Notify();
    });
    EXPECT_EQ(WaitAny(ctx, {&s}, d), 0);
    cancel();
  }
}

TEST(WaitAny, EndedContextWinsOverAPendingSignal) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Signal s;
  s.Notify();
  cancel();
  EXPECT_EQ(WaitAny(ctx, {&s}), kWaitCanceled);
  // WaitAny looks at the context before it calls TryTake, so the signal was not consumed.
  EXPECT_TRUE(s.TryTake()) << "the signal stays pending for the next waiter";
}

TEST(TaskGroup, WaitJoinsEveryTaskIncludingOnesStartedByTasks) {
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    for (int i = 0; i < 8; ++i) {
      g.Go([&] {
        std::this_thread::sleep_for(2ms);
        ++ran;
        // This Go may run while Wait is joining, which works because Wait joins without holding
        // the group's lock.
        if (ran.load() == 1) g.Go([&] { ++ran; });
      });
    }
    g.Wait();
    EXPECT_EQ(ran.load(), 9);
    // No Wait follows, so the count of 10 below depends on the destructor's join.
    g.Go([&] { ++ran; });
  }  // the destructor joins the last one
  EXPECT_EQ(ran.load(), 10);
}

// Collects what the background logger writes for the length of a test.
class BackgroundLog {
 public:
  // Installs the capturing logger while old_ is initialised. old_ is declared last, so mu_ and
  // lines_ already exist when the first line can arrive.
  BackgroundLog()
      : old_(SetBackgroundLogger(Logger(
            [this](std::string_view line) {
              std::lock_guard lk(mu_);
              lines_.emplace_back(line);
            },
            {}))) {}
  // The sink captures this, so the previous logger goes back before the members are destroyed.
  ~BackgroundLog() { SetBackgroundLogger(old_); }
  // Returns a copy made under the lock, since tasks log from their own threads.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  Logger old_;
};

TEST(TaskGroup, ATaskThatThrowsIsLoggedAndCancelsTheGroup) {
  struct Case {
    std::string name;
    std::function<void()> fail;
    std::string err;
  };
  // The two cases take the two catch branches: a std::exception reports its what() text, while a
  // thrown int has none and gets the fixed one.
  const std::vector<Case> cases = {
      {"exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    BackgroundLog log;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> siblingEnded{false};
    {
      TaskGroup g;
      // Must come before Go, which copies the cancel function into each task as it starts.
      g.CancelOnFailure(cancel);
      // With no signals to take, this ends early only through the context. Without the cancel it
      // would sleep its full 60s and store false.
      g.Go([&, ctx = ctx] { siblingEnded = WaitAny(ctx, {}, 60s) == kWaitCanceled; });
      g.Go(tc.fail);
      g.Wait();
    }
    EXPECT_TRUE(siblingEnded) << "the other task saw the group's context end";
    EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
    auto lines = log.Lines();
    // One line only: the sibling returns normally, so RunTask logs nothing for it.
    ASSERT_EQ(lines.size(), 1u);
    // The closing quote after tc.err makes the match cover the whole value, not just its
    // beginning.
    EXPECT_NE(
        lines[0].find(R"("level":"ERROR","msg":"background task failed","err":")" + tc.err + "\""),
        std::string::npos)
        << lines[0];
  }
}

TEST(RunTask, AFailingCleanupIsLoggedToo) {
  BackgroundLog log;
  std::string seen;
  EXPECT_FALSE(RunTask([] { throw std::runtime_error("first"); },
                       [&](const Error& err) {
                         seen = err.Text();
                         throw std::runtime_error("second");
                       }));
  EXPECT_EQ(seen, "first");
  auto lines = log.Lines();
  // One line for the body's exception and one for the handler's own; the successful run below adds
  // none, so the count stays at 2.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("err":"second")"), std::string::npos) << lines[1];
  EXPECT_TRUE(RunTask([] {}, [](const Error&) { ADD_FAILURE() << "no failure to clean up"; }));
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST(SignalBinding, FirstSignalCancelsTheContext) {
  SignalBinding b(Context::Background(), {SIGINT, SIGTERM});
  EXPECT_FALSE(b.Ctx().Done());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  // The handler, the pipe and the watcher lie between kill and the cancel, so the end must be
  // waited for; 60s only bounds a failure.
  EXPECT_EQ(WaitAny(b.Ctx(), {}, 60s), kWaitCanceled);
  EXPECT_EQ(b.Received(), SIGTERM);
  EXPECT_TRUE(Is(b.Ctx().Err(), ErrCanceled));
}

TEST(SignalBinding, ParentEndingEndsIt) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  SignalBinding b(parent, {SIGINT});
  cancel();
  // Needs no wait, unlike a signal: cancelling the parent runs the child's stop callback on this
  // thread before cancel returns. Received stays 0 as no byte went through the pipe.
  EXPECT_TRUE(b.Ctx().Done());
  EXPECT_EQ(b.Received(), 0);
}

}  // namespace
}  // namespace skeldrin::base
