#pragma once

// The General settings tab: opening at login, where the app shows (tray and taskbar, of which at
// least one stays on so the app can always be reached), and notifications about fleet problems,
// which are turned on only once the desktop's notification service answers.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include "Skeldrin/settings/loginitem.h"
#include "Skeldrin/ui/followed.h"

namespace skeldrin::app {

class FleetNotifier;
class Preferences;

class GeneralSettingsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("SkeldrinCore/prefs/preferences.h")
  Q_MOC_INCLUDE("Skeldrin/shell/notifier.h")
  Q_PROPERTY(skeldrin::app::Preferences* preferences READ preferences WRITE setPreferences NOTIFY
                 preferencesChanged)
  Q_PROPERTY(
      skeldrin::app::FleetNotifier* notifier READ notifier WRITE setNotifier NOTIFY notifierChanged)
  Q_PROPERTY(skeldrin::app::LoginItemModel* loginItem READ loginItem CONSTANT)

  Q_PROPERTY(bool showInTray READ showInTray NOTIFY changed)
  Q_PROPERTY(bool showInTaskbar READ showInTaskbar NOTIFY changed)
  // The switch of the last one on cannot turn it off.
  Q_PROPERTY(bool traySwitchEnabled READ traySwitchEnabled NOTIFY changed)
  Q_PROPERTY(bool taskbarSwitchEnabled READ taskbarSwitchEnabled NOTIFY changed)
  Q_PROPERTY(bool notify READ notify NOTIFY changed)
  // While the notification service is asked; the switch waits.
  Q_PROPERTY(bool requestingNotifications READ requestingNotifications NOTIFY changed)
  // Why notifications cannot be shown; empty when nothing is wrong.
  Q_PROPERTY(QString notificationError READ notificationError NOTIFY changed)

  // The tab's texts.
  Q_PROPERTY(QString startupTitle READ startupTitle CONSTANT)
  Q_PROPERTY(QString launchLabel READ launchLabel CONSTANT)
  Q_PROPERTY(QString launchDetail READ launchDetail CONSTANT)
  Q_PROPERTY(QString presenceTitle READ presenceTitle CONSTANT)
  Q_PROPERTY(QString presenceFooter READ presenceFooter CONSTANT)
  Q_PROPERTY(QString trayLabel READ trayLabel CONSTANT)
  Q_PROPERTY(QString trayDetail READ trayDetail CONSTANT)
  Q_PROPERTY(QString taskbarLabel READ taskbarLabel CONSTANT)
  Q_PROPERTY(QString appearanceTitle READ appearanceTitle CONSTANT)
  Q_PROPERTY(QString themeLabel READ themeLabel CONSTANT)
  Q_PROPERTY(QString notificationsTitle READ notificationsTitle CONSTANT)
  Q_PROPERTY(QString notifyLabel READ notifyLabel CONSTANT)
  Q_PROPERTY(QString notifyDetail READ notifyDetail CONSTANT)

 public:
  // With the app's standard autostart entry.
  explicit GeneralSettingsModel(QObject* parent = nullptr);
  explicit GeneralSettingsModel(AutostartEntry::Options loginItem, QObject* parent = nullptr);
  ~GeneralSettingsModel() override;

  Preferences* preferences() const { return preferences_.get(); }
  void setPreferences(Preferences* preferences);
  FleetNotifier* notifier() const { return notifier_.get(); }
  void setNotifier(FleetNotifier* notifier);
  LoginItemModel* loginItem() const { return loginItem_; }

  bool showInTray() const;
  bool showInTaskbar() const;
  bool traySwitchEnabled() const { return !(showInTray() && !showInTaskbar()); }
  bool taskbarSwitchEnabled() const { return !(showInTaskbar() && !showInTray()); }
  bool notify() const;
  bool requestingNotifications() const { return requesting_; }
  QString notificationError() const;

  // Store the switch's new value; turning off the last of the two that is on does nothing.
  Q_INVOKABLE void setShowInTray(bool on);
  Q_INVOKABLE void setShowInTaskbar(bool on);
  // Off at once; on once the notification service says they can be shown (the notifier's error
  // says why not). Nothing while a request runs.
  Q_INVOKABLE void setNotifications(bool on);
  QCoro::Task<> setNotificationsAndWait(bool on);

  QString startupTitle() const { return tr("Startup"); }
  QString launchLabel() const { return tr("Launch at login"); }
  QString launchDetail() const { return tr("Keeps the tray status and auto-updates running."); }
  QString presenceTitle() const { return tr("Presence"); }
  QString presenceFooter() const {
    return tr("At least one stays on so you can always reach Skeldrin.");
  }
  QString trayLabel() const { return tr("Show in tray"); }
  QString trayDetail() const { return tr("Busy/total runners at a glance."); }
  QString taskbarLabel() const { return tr("Show in taskbar"); }
  QString appearanceTitle() const { return tr("Appearance"); }
  QString themeLabel() const { return tr("Theme"); }
  QString notificationsTitle() const { return tr("Notifications"); }
  QString notifyLabel() const { return tr("Notify me about problems"); }
  QString notifyDetail() const { return tr("A failed job or a runner slot backing off."); }

 Q_SIGNALS:
  void preferencesChanged();
  void notifierChanged();
  void changed();

 private:
  static QCoro::Task<> requestNotifications(QPointer<GeneralSettingsModel> self, bool on);
  void setRequesting(bool requesting);

  Followed<Preferences> preferences_;
  Followed<FleetNotifier> notifier_;
  LoginItemModel* loginItem_;
  bool requesting_ = false;
};

}  // namespace skeldrin::app
