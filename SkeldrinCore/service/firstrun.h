#pragma once

// The first-run window's navigation: which screen the main window shows for a setup state, and
// what the user's clicks did (confirmed the GitHub step, reached the done screen, replays the
// introduction). Kept in memory only.

#include <QString>
#include <array>
#include <optional>

#include "SkeldrinCore/service/setupgate.h"

namespace skeldrin::app {

enum class FirstRunScreen { welcome, connectGitHub, chooseTarget, done, checking, main };

namespace FirstRunScreens {
inline constexpr int stepCount = 4;
inline constexpr std::array previewable{FirstRunScreen::welcome, FirstRunScreen::connectGitHub,
                                        FirstRunScreen::chooseTarget, FirstRunScreen::done,
                                        FirstRunScreen::checking};
// 1 to 4 for the numbered steps; none for checking and main.
std::optional<int> stepNumber(FirstRunScreen screen);
QString previewName(FirstRunScreen screen);
// A previewable screen by its name, blanks around it and letter case ignored.
std::optional<FirstRunScreen> fromPreviewName(const QString& name);
}  // namespace FirstRunScreens

struct FirstRunFlow {
  int introStep = 0;
  int setupStep = 0;  // 1 once the user confirmed the GitHub step
  bool isReplayingIntro = false;
  bool isShowingDone = false;
  // A start from the choose-target step began and has not succeeded: the step stays, to show
  // its progress and then its failure, even where the setup state alone would show the fleet
  // (setup wrote the configuration, the daemon does not answer yet).
  bool isStartingRunners = false;

  static FirstRunFlow make(bool skipWelcome) { return {.introStep = skipWelcome ? 1 : 0}; }

  FirstRunScreen screen(const SetupState& state) const;
  bool canGoBack(const SetupState& state) const;
  // The primary button of the screen shown.
  void next(const SetupState& state);
  // The Back button, or Escape.
  void back(const SetupState& state);

  void reconnectGitHub();
  void runnersStarted();
  void runnersStarting();
  void finishSetup();
  void replayIntro();
  void restartSetup();

  friend bool operator==(const FirstRunFlow&, const FirstRunFlow&) = default;
};

}  // namespace skeldrin::app
