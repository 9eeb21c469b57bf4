#include "SkeldrinCore/service/firstrun.h"

#include "SkeldrinCore/github/records.h"

namespace skeldrin::app {

namespace FirstRunScreens {

std::optional<int> stepNumber(FirstRunScreen screen) {
  switch (screen) {
    case FirstRunScreen::welcome:
      return 1;
    case FirstRunScreen::connectGitHub:
      return 2;
    case FirstRunScreen::chooseTarget:
      return 3;
    case FirstRunScreen::done:
      return 4;
    case FirstRunScreen::checking:
    case FirstRunScreen::main:
      break;
  }
  return std::nullopt;
}

QString previewName(FirstRunScreen screen) {
  switch (screen) {
    case FirstRunScreen::welcome:
      return QStringLiteral("welcome");
    case FirstRunScreen::connectGitHub:
      return QStringLiteral("connect");
    case FirstRunScreen::chooseTarget:
      return QStringLiteral("target");
    case FirstRunScreen::done:
      return QStringLiteral("done");
    case FirstRunScreen::checking:
      return QStringLiteral("checking");
    case FirstRunScreen::main:
      return QStringLiteral("main");
  }
  return {};
}

std::optional<FirstRunScreen> fromPreviewName(const QString& name) {
  const QString key = trimmedOfBlanks(name).toLower();
  for (FirstRunScreen screen : previewable) {
    if (previewName(screen) == key) return screen;
  }
  return std::nullopt;
}

}  // namespace FirstRunScreens

FirstRunScreen FirstRunFlow::screen(const SetupState& state) const {
  if (isReplayingIntro) return FirstRunScreen::welcome;
  if (isShowingDone) return FirstRunScreen::done;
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
      setupStep = 1;
      break;
    default:
      break;
  }
}

void FirstRunFlow::back(const SetupState& state) {
  if (screen(state) == FirstRunScreen::chooseTarget) setupStep = 0;
}

void FirstRunFlow::reconnectGitHub() {
  isReplayingIntro = false;
  setupStep = 0;
}

void FirstRunFlow::runnersStarted() {
  isShowingDone = true;
}

void FirstRunFlow::finishSetup() {
  isShowingDone = false;
  setupStep = 0;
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
}

}  // namespace skeldrin::app
