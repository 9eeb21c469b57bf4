#pragma once

// The first-run flow's moves: which screen the main window shows before the fleet, going on
// and back, finishing or redoing the setup, and replaying the introduction.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QString>
#include <functional>

#include "SkeldrinCore/service/firstrun.h"

namespace skeldrin::app {

class Preferences;
class SetupMonitor;
class SidebarNavigation;

class FirstRunNavigation : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The app makes its one FirstRunNavigation.")
  // The first-run screen (FirstRunScreen's order).
  Q_PROPERTY(int screen READ screenIndex NOTIFY changed)
  Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY changed)
  Q_PROPERTY(bool isRedoingSetup READ isRedoingSetup NOTIFY changed)

 public:
  struct Parts {
    // Where the flow reads the setup state; it is told of every move.
    SetupMonitor* setup = nullptr;
    SidebarNavigation* sidebar = nullptr;
    // Where "onboardingCompleted" is kept.
    Preferences* defaults = nullptr;
    // The daemon refused the GitHub connection's token.
    std::function<void(const QString&)> githubTokenRejected{};
  };

  explicit FirstRunNavigation(Parts parts, QObject* parent = nullptr);

  FirstRunScreen screen() const;
  int screenIndex() const { return static_cast<int>(screen()); }
  bool canGoBack() const;
  bool isRedoingSetup() const;
  const FirstRunFlow& flow() const { return flow_; }

  Q_INVOKABLE void advance();
  Q_INVOKABLE void goBack();
  QCoro::Task<> runnersStarted();
  // The choose-target step starts runners: it stays until they started or the user leaves it.
  void runnersStarting();
  Q_INVOKABLE void completeSetup();
  Q_INVOKABLE void reconnectGitHub(const QString& reason);
  Q_INVOKABLE void resetOnboarding();
  Q_INVOKABLE void replayIntro();

 Q_SIGNALS:
  // The flow moved or the setup state changed.
  void changed();

 private:
  SetupState state() const;
  void moved();

  Parts parts_;
  FirstRunFlow flow_{};
};

}  // namespace skeldrin::app
