/*
 * Turns first-run actions into moves of flow_. The screen and the steps on and back are worked out
 * from flow_ and the setup state, which is read afresh from the monitor at each call. The moves
 * also update preferences, monitor or sidebar where needed, and call moved() last so that QML
 * rereads a finished state.
 */
#include "Skeldrin/shell/firstrunnavigation.h"

#include <QPointer>

#include "Skeldrin/shell/setupmonitor.h"
#include "Skeldrin/shell/sidebarnavigation.h"
#include "SkeldrinCore/prefs/preferences.h"

namespace skeldrin::app {

FirstRunNavigation::FirstRunNavigation(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)) {
  if (parts_.setup != nullptr)
    connect(parts_.setup, &SetupMonitor::setupChanged, this, &FirstRunNavigation::changed);
}

SetupState FirstRunNavigation::state() const {
  // Without a monitor the flow works from a default SetupState.
  return parts_.setup != nullptr ? parts_.setup->setupState() : SetupState{};
}

// The monitor tells everyone who follows the setup; this object hears it through its own
// connection.
void FirstRunNavigation::moved() {
  // Emits the monitor's signal in place of changed(); the constructor's connection turns it into
  // changed(), so emitting both would notify QML twice.
  if (parts_.setup != nullptr)
    Q_EMIT parts_.setup->setupChanged();
  else
    Q_EMIT changed();
}

FirstRunScreen FirstRunNavigation::screen() const {
  return flow_.screen(state());
}

bool FirstRunNavigation::canGoBack() const {
  return flow_.canGoBack(state());
}

bool FirstRunNavigation::isRedoingSetup() const {
  return parts_.setup != nullptr && parts_.setup->isRedoingSetup();
}

void FirstRunNavigation::advance() {
  flow_.next(state());
  moved();
}

void FirstRunNavigation::goBack() {
  flow_.back(state());
  moved();
}

QCoro::Task<> FirstRunNavigation::runnersStarted() {
  QPointer self(this);
  if (parts_.setup != nullptr) {
    parts_.setup->setRedoingSetup(false);
    co_await parts_.setup->refreshSetup();
  }
  // This object may have been destroyed during the refresh. The flow moves after it, so the next
  // screen() call reads the refreshed setup state.
  if (!self) co_return;
  flow_.runnersStarted();
  moved();
}

void FirstRunNavigation::runnersStarting() {
  flow_.runnersStarting();
  moved();
}

void FirstRunNavigation::completeSetup() {
  if (parts_.defaults != nullptr) parts_.defaults->setOnboardingCompleted(true);
  flow_.finishSetup();
  moved();
}

void FirstRunNavigation::reconnectGitHub(const QString& reason) {
  if (parts_.githubTokenRejected) parts_.githubTokenRejected(reason);
  flow_.reconnectGitHub();
  moved();
}

void FirstRunNavigation::resetOnboarding() {
  // Undoes completeSetup by removing the key, which leaves the preference unset rather than false.
  if (parts_.defaults != nullptr) parts_.defaults->remove(pref::onboardingCompleted.key);
  if (parts_.setup != nullptr) parts_.setup->setRedoingSetup(true);
  flow_.restartSetup();
  moved();
}

void FirstRunNavigation::replayIntro() {
  flow_.replayIntro();
  if (parts_.sidebar != nullptr) parts_.sidebar->setSelection(SidebarItem::overview);
  moved();
}

}  // namespace skeldrin::app
