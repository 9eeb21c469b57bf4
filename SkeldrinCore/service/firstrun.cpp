/*
 * Works out which first-run screen to show and changes the flow's flags when the user acts. The
 * screen is not stored: screen() derives it from the flags and the setup state, and next(), back()
 * and canGoBack() call it first, so a click acts on the screen that the state passed in gives. The
 * other operations set flags without consulting the state.
 */
#include "SkeldrinCore/service/firstrun.h"

#include <algorithm>
#include <array>

#include "SkeldrinCore/github/records.h"

namespace skeldrin::app {

namespace FirstRunScreens {

namespace {

// Each screen's step in the setup (none for the screens around it) and its preview name.
struct ScreenNames {
  FirstRunScreen value;
  std::optional<int> step;
  QStringView previewName;
};

constexpr std::array<ScreenNames, 6> screenNames{{
    {FirstRunScreen::welcome, 1, u"welcome"},
    {FirstRunScreen::connectGitHub, 2, u"connect"},
    {FirstRunScreen::chooseTarget, 3, u"target"},
    {FirstRunScreen::done, 4, u"done"},
    {FirstRunScreen::checking, std::nullopt, u"checking"},
    {FirstRunScreen::main, std::nullopt, u"main"},
}};

// Dereferences the search result without an end check, so the table needs a row for every
// FirstRunScreen value.
const ScreenNames& screenNamesOf(FirstRunScreen screen) {
  return *std::ranges::find(screenNames, screen, &ScreenNames::value);
}

}  // namespace

std::optional<int> stepNumber(FirstRunScreen screen) {
  return screenNamesOf(screen).step;
}

QString previewName(FirstRunScreen screen) {
  return screenNamesOf(screen).previewName.toString();
}

std::optional<FirstRunScreen> fromPreviewName(const QString& name) {
  const QString key = trimmedOfBlanks(name).toLower();
  // main has a preview name but is not in previewable, so "main" finds nothing.
  for (FirstRunScreen screen : previewable) {
    if (previewName(screen) == key) return screen;
  }
  return std::nullopt;
}

}  // namespace FirstRunScreens

FirstRunScreen FirstRunFlow::screen(const SetupState& state) const {
  if (isReplayingIntro) return FirstRunScreen::welcome;
  if (isShowingDone) return FirstRunScreen::done;
  // A missing GitHub sign-in still wins over a start; the flag stays set, so the target step
  // returns once the state allows.
  if (isStartingRunners && setupStep != 0 && state.kind != SetupState::Kind::needsGitHub)
    return FirstRunScreen::chooseTarget;
  switch (state.kind) {
    case SetupState::Kind::unreachable:
    case SetupState::Kind::ready:
      return FirstRunScreen::main;
    case SetupState::Kind::needsGitHub:
      return FirstRunScreen::connectGitHub;
    case SetupState::Kind::needsRunners:
      return setupStep == 0 ? FirstRunScreen::connectGitHub : FirstRunScreen::chooseTarget;
    case SetupState::Kind::checking:
      return FirstRunScreen::checking;
  }
  return FirstRunScreen::checking;
}

bool FirstRunFlow::canGoBack(const SetupState& state) const {
  return screen(state) == FirstRunScreen::chooseTarget && setupStep != 0;
}

void FirstRunFlow::next(const SetupState& state) {
  switch (screen(state)) {
    case FirstRunScreen::welcome:
      isReplayingIntro = false;
      break;
    case FirstRunScreen::connectGitHub:
      // Under needsGitHub the screen stays the same; once the state turns to needsRunners,
      // chooseTarget follows without a second click.
      setupStep = 1;
      break;
    default:
      break;
  }
}

void FirstRunFlow::back(const SetupState& state) {
  if (screen(state) != FirstRunScreen::chooseTarget) return;
  setupStep = 0;
  // Left set, it would bring chooseTarget back over a ready state once next() had made setupStep 1
  // again.
  isStartingRunners = false;
}

void FirstRunFlow::reconnectGitHub() {
  isReplayingIntro = false;
  setupStep = 0;
  isStartingRunners = false;
}

void FirstRunFlow::runnersStarted() {
  isShowingDone = true;
  isStartingRunners = false;
}

void FirstRunFlow::runnersStarting() {
  isStartingRunners = true;
}

void FirstRunFlow::finishSetup() {
  isShowingDone = false;
  setupStep = 0;
  isStartingRunners = false;
}

void FirstRunFlow::replayIntro() {
  introStep = 0;
  isReplayingIntro = true;
}

void FirstRunFlow::restartSetup() {
  introStep = 0;
  setupStep = 0;
  isReplayingIntro = false;
  isShowingDone = false;
  isStartingRunners = false;
}

}  // namespace skeldrin::app
