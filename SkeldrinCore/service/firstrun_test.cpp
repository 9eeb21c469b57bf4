// The first-run flow: the screen for each flow and setup state, what Next and Back do on every
// screen, and the steps of a first run.

#include "SkeldrinCore/service/firstrun.h"

#include <gtest/gtest.h>

#include <vector>

namespace skeldrin::app::firstrun_test {
namespace {

using S = FirstRunScreen;

// screen() reads only the kind of a state, so the reason texts and the time given here do not
// affect the results.
const SetupState kGitHub =
    SetupState::needsGitHub(QStringLiteral("Skeldrin isn't signed in to GitHub."));
const SetupState kRunners = SetupState::needsRunners(SetupGate::pickTargetReason);
const SetupState kChecking = SetupState::checking();
const SetupState kReady = SetupState::ready();
const SetupState kDown = SetupState::unreachable(QDateTime::fromSecsSinceEpoch(0, Qt::UTC));

// failed sets isStartingRunners, one flag for a start under way and one that failed. introStep
// keeps its default of 0, so next() or back() changing it would show in a comparison.
FirstRunFlow flow(int setupStep, bool replaying = false, bool done = false, bool failed = false) {
  return {.setupStep = setupStep,
          .isReplayingIntro = replaying,
          .isShowingDone = done,
          .isStartingRunners = failed};
}

// Checks each row's screen and Back button, then runs next() and back() from the same starting
// flow. Flows are compared field by field, so a flag changed by mistake fails the row as well as a
// wrong screen.
TEST(FirstRunFlow, Transitions) {
  struct Case {
    const char* name;
    FirstRunFlow before;
    SetupState state;
    S screen;
    bool canGoBack;
    FirstRunFlow afterNext;
    FirstRunFlow afterBack;
  };
  // Worked row: "failed start, unreachable" has setupStep 1 and isStartingRunners set, so the
  // target step shows instead of the fleet; Next has no case for that screen and changes nothing,
  // and Back clears both, giving flow(0). With the token refused the same flow shows the GitHub
  // step, where Next writes setupStep 1 over 1 and Back does nothing.
  const std::vector<Case> cases = {
      {"checking", flow(0), kChecking, S::checking, false, flow(0), flow(0)},
      {"needs GitHub", flow(0), kGitHub, S::connectGitHub, false, flow(1), flow(0)},
      {"needs GitHub after confirming", flow(1), kGitHub, S::connectGitHub, false, flow(1),
       flow(1)},
      {"signed in, GitHub step not confirmed", flow(0), kRunners, S::connectGitHub, false, flow(1),
       flow(0)},
      {"choose target", flow(1), kRunners, S::chooseTarget, true, flow(1), flow(0)},
      {"ready", flow(0), kReady, S::main, false, flow(0), flow(0)},
      {"ready at step 1", flow(1), kReady, S::main, false, flow(1), flow(1)},
      {"unreachable at step 1", flow(1), kDown, S::main, false, flow(1), flow(1)},
      {"done", flow(1, false, true), kRunners, S::done, false, flow(1, false, true),
       flow(1, false, true)},
      {"done while unreachable", flow(0, false, true), kDown, S::done, false, flow(0, false, true),
       flow(0, false, true)},
      {"replay over the fleet", flow(0, true), kReady, S::welcome, false, flow(0), flow(0, true)},
      // A start under way or failed keeps its step where the state alone shows the fleet, until
      // Back.
      {"failed start, unreachable", flow(1, false, false, true), kDown, S::chooseTarget, true,
       flow(1, false, false, true), flow(0)},
      {"failed start, ready", flow(1, false, false, true), kReady, S::chooseTarget, true,
       flow(1, false, false, true), flow(0)},
      {"failed start, token refused", flow(1, false, false, true), kGitHub, S::connectGitHub, false,
       flow(1, false, false, true), flow(1, false, false, true)},
      {"replay wins over done", flow(1, true, true), kRunners, S::welcome, false,
       flow(1, false, true), flow(1, true, true)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.before.screen(c.state), c.screen) << c.name;
    EXPECT_EQ(c.before.canGoBack(c.state), c.canGoBack) << c.name;
    FirstRunFlow next = c.before;
    next.next(c.state);
    EXPECT_EQ(next, c.afterNext) << c.name;
    // A fresh copy, since next() may already have changed the other one.
    FirstRunFlow back = c.before;
    back.back(c.state);
    EXPECT_EQ(back, c.afterBack) << c.name;
  }
}

TEST(FirstRunFlow, FirstRunOnANewComputer) {
  FirstRunFlow f = FirstRunFlow::make(false);
  EXPECT_EQ(f, flow(0));
  // The skipped welcome shows in introStep alone; screen() does not read that field.
  EXPECT_EQ(FirstRunFlow::make(true).introStep, 1);
  EXPECT_EQ(f.screen(kChecking), S::checking);
  EXPECT_EQ(f.screen(kGitHub), S::connectGitHub);
  // Confirming sets setupStep to 1; the target step appears once the state becomes needsRunners.
  f.next(kGitHub);
  EXPECT_EQ(f.screen(kRunners), S::chooseTarget);
  // Setup wrote the configuration and the daemon does not answer (yet): the step stays, to show
  // the start's progress or its failure, until a start succeeds.
  f.runnersStarting();
  // Without isStartingRunners, setupStep 1 would give main for both states.
  EXPECT_EQ(f.screen(kDown), S::chooseTarget);
  EXPECT_EQ(f.screen(kReady), S::chooseTarget);
  f.runnersStarted();
  EXPECT_EQ(f.screen(kRunners), S::done);
  EXPECT_EQ(f.screen(kDown), S::done);
  f.finishSetup();
  // Back to a new flow's values: were setupStep still 1, needsRunners below would open
  // chooseTarget and not the GitHub step.
  EXPECT_EQ(f, flow(0));
  EXPECT_EQ(f.screen(kReady), S::main);
  // A token refused later brings the window back at the GitHub step.
  EXPECT_EQ(f.screen(kRunners), S::connectGitHub);
}

TEST(FirstRunFlow, DirectOperations) {
  // Each of the five fields differs from its default, so a reset that misses one leaves a visible
  // difference.
  const FirstRunFlow everything{.introStep = 1,
                                .setupStep = 1,
                                .isReplayingIntro = true,
                                .isShowingDone = true,
                                .isStartingRunners = true};
  FirstRunFlow f = everything;
  f.reconnectGitHub();
  EXPECT_EQ(f, (FirstRunFlow{.introStep = 1, .isShowingDone = true}));
  f = {.introStep = 1, .setupStep = 1};
  f.replayIntro();
  // introStep returns to 0 so the replay begins at the start, while setupStep survives.
  EXPECT_EQ(f, (FirstRunFlow{.setupStep = 1, .isReplayingIntro = true}));
  f = everything;
  f.restartSetup();
  EXPECT_EQ(f, flow(0));
}

TEST(FirstRunScreen, StepsAndPreviewNames) {
  EXPECT_EQ(FirstRunScreens::stepCount, 4);
  EXPECT_EQ(FirstRunScreens::stepNumber(S::welcome), 1);
  EXPECT_EQ(FirstRunScreens::stepNumber(S::done), 4);
  EXPECT_EQ(FirstRunScreens::stepNumber(S::checking), std::nullopt);
  EXPECT_EQ(FirstRunScreens::stepNumber(S::main), std::nullopt);
  for (S s : FirstRunScreens::previewable)
    EXPECT_EQ(FirstRunScreens::fromPreviewName(FirstRunScreens::previewName(s)), s);
  // Space and tab count as blanks and case is folded, but the newline tried below is kept and
  // spoils the match.
  EXPECT_EQ(FirstRunScreens::fromPreviewName(QStringLiteral(" \tTarGet  ")), S::chooseTarget);
  EXPECT_EQ(FirstRunScreens::fromPreviewName(QStringLiteral("main")), std::nullopt);
  EXPECT_EQ(FirstRunScreens::fromPreviewName(QStringLiteral("target\n")), std::nullopt);
  EXPECT_EQ(FirstRunScreens::fromPreviewName(QStringLiteral("chooseTarget")), std::nullopt);
}

}  // namespace
}  // namespace skeldrin::app::firstrun_test
