/*
 * Backs the General tab's switches with the preferences: getters read the stored values on each
 * call and setters write them, so no copy is kept here that could fall out of step. Changes to the
 * followed preferences or to the notifier's error come back as one shared changed signal. Turning
 * notifications on takes a longer way, through a coroutine that asks the notifier before it stores
 * the answer. Without preferences the getters give each key's fallback and the setters do nothing.
 */
#include "Skeldrin/settings/generalsettingsmodel.h"

#include "Skeldrin/shell/notifier.h"
#include "SkeldrinCore/prefs/preferences.h"

namespace skeldrin::app {

GeneralSettingsModel::GeneralSettingsModel(QObject* parent)
    : GeneralSettingsModel(AutostartEntry::Options::standard(), parent) {}

// A getter backed by a further preference needs its signal in this list, or the page would not
// hear of changes made elsewhere. The login item is this model's child and goes with it.
GeneralSettingsModel::GeneralSettingsModel(AutostartEntry::Options loginItem, QObject* parent)
    : QObject(parent),
      preferences_(this, [this] { Q_EMIT changed(); },
                   {Followed<Preferences>::signal(&Preferences::showMenuBarExtraChanged),
                    Followed<Preferences>::signal(&Preferences::showDockIconChanged),
                    Followed<Preferences>::signal(&Preferences::notifyFleetProblemsChanged)}),
      notifier_(this, [this] { Q_EMIT changed(); },
                {Followed<FleetNotifier>::signal(&FleetNotifier::errorChanged)}),
      loginItem_(new LoginItemModel(std::move(loginItem), this)) {}

GeneralSettingsModel::~GeneralSettingsModel() = default;

void GeneralSettingsModel::setPreferences(Preferences* preferences) {
  if (preferences_.set(preferences)) Q_EMIT preferencesChanged();
}

void GeneralSettingsModel::setNotifier(FleetNotifier* notifier) {
  if (notifier_.set(notifier)) Q_EMIT notifierChanged();
}

bool GeneralSettingsModel::showInTray() const {
  return preferences_ ? preferences_->value(pref::showMenuBarExtra)
                      : *pref::showMenuBarExtra.typedFallback;
}

bool GeneralSettingsModel::showInTaskbar() const {
  return preferences_ ? preferences_->value(pref::showDockIcon) : *pref::showDockIcon.typedFallback;
}

bool GeneralSettingsModel::notify() const {
  return preferences_ ? preferences_->value(pref::notifyFleetProblems)
                      : *pref::notifyFleetProblems.typedFallback;
}

QString GeneralSettingsModel::notificationError() const {
  return notifier_ ? notifier_->errorText() : QString();
}

void GeneralSettingsModel::setShowInTray(bool on) {
  // Only turning off can be refused: with the tray on and the taskbar off, traySwitchEnabled() is
  // !(true && !false), so false, and the call ends here.
  if (!preferences_ || (!on && !traySwitchEnabled())) return;
  preferences_->set(pref::showMenuBarExtra, on);
}

void GeneralSettingsModel::setShowInTaskbar(bool on) {
  if (!preferences_ || (!on && !taskbarSwitchEnabled())) return;
  preferences_->set(pref::showDockIcon, on);
}

void GeneralSettingsModel::setNotifications(bool on) {
  requestNotifications(this, on);
}

QCoro::Task<> GeneralSettingsModel::setNotificationsAndWait(bool on) {
  return requestNotifications(this, on);
}

QCoro::Task<> GeneralSettingsModel::requestNotifications(QPointer<GeneralSettingsModel> self,
                                                         bool on) {
  // A running request also drops a call to turn off, so its late answer cannot overwrite a newer
  // choice.
  if (!self || !self->preferences_ || self->requesting_) co_return;
  if (!on) {
    // Turning off asks nothing and withdraws nothing.
    self->preferences_->set(pref::notifyFleetProblems, false);
    co_return;
  }
  QPointer<FleetNotifier> notifier = self->notifier_.get();
  if (!notifier) co_return;
  self->setRequesting(true);
  const bool allowed = co_await notifier->requestAuthorization();
  if (!self) co_return;
  // Preferences are checked again as they may have gone during the wait. The answer is stored
  // before the request ends, so listeners to that last changed read the new value.
  if (self->preferences_) self->preferences_->set(pref::notifyFleetProblems, allowed);
  self->setRequesting(false);
}

void GeneralSettingsModel::setRequesting(bool requesting) {
  if (requesting_ == requesting) return;
  requesting_ = requesting;
  Q_EMIT changed();
}

}  // namespace skeldrin::app
