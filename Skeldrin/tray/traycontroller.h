#pragma once

// The app's tray item: the icon with the busy count, its tooltip, the panel a click opens and
// the context menu. Where the desktop has no system tray nothing of it is made.
//
// The app lives on in the tray when its windows close only while its icon shows: the icon is
// off in the preferences, or the desktop's StatusNotifierWatcher is gone (its tray restarting),
// and closing the last window quits. A watcher that comes back must list the item again: until
// it does, the item registers anew, a few times over its first seconds (a new watcher may own
// its name before it answers).

#include <QAction>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "Skeldrin/tray/menupanel.h"

class QDBusServiceWatcher;
class QMenu;
class QQmlEngine;

namespace skeldrin::app {

class AppServices;
class Appearance;
class EngineHost;
class FleetModel;
class PanelWindow;
class Preferences;
class SystemUsageSampler;
class TrayLabel;

class TrayController : public QObject {
  Q_OBJECT

 public:
  struct Parts {
    AppServices* services = nullptr;
    FleetModel* fleet = nullptr;
    SystemUsageSampler* usage = nullptr;
    // The desktop's palette behind the app's own choice, for the icon's tint; the application
    // palette when not given.
    Appearance* appearance = nullptr;
    // Loads the panel: the engine with the UI kit installed and App set.
    QQmlEngine* engine = nullptr;
    // Or the app's engine, made and let go as the windows need it; taken before engine.
    EngineHost* engines = nullptr;
    // Opens or raises a window by id ("main", "phone-qr", "settings") and activates it.
    std::function<void(const QString& id)> openWindow{};
    // Whether a window by that id exists; every one does when not given.
    std::function<bool(const QString& id)> canOpen{};
    std::function<void()> quit{};
    // The dashboard in the browser; QDesktopServices when not given.
    std::function<void(const QUrl&)> openUrl{};
    // The fleet's attention items; none when not given.
    MenuPanelModel::Attention attention{};
    // Whether the icon is wanted ("Show in tray"); always when not given.
    Preferences* defaults = nullptr;
  };

  explicit TrayController(Parts parts, QObject* parent = nullptr);
  ~TrayController() override;

  // Whether the desktop had a tray and the item was made.
  bool isActive() const { return tray_ != nullptr; }
  QSystemTrayIcon* trayIcon() const { return tray_; }
  QMenu* contextMenu() const { return menu_.get(); }
  PanelWindow* panel() const { return panel_; }
  // Whether the icon is in the desktop's tray now, so the app can be reached without a window.
  bool iconShows() const;

 Q_SIGNALS:
  void iconShowsChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void updateIcon();
  void updateMenu();
  void updateVisibility();
  void watcherOwnerChanged(const QString& newOwner);
  // Asks the watcher for its items; registers again when none is this process's.
  void checkRegistration();

  struct Painted {
    bool problem;
    std::optional<qint64> busy;
    QRgb tint;
    friend bool operator==(const Painted&, const Painted&) = default;
  };

  Parts parts_;
  std::optional<Painted> painted_;
  QPointer<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> menu_;
  QPointer<QAction> primary_;
  MenuPanelModel* model_ = nullptr;
  PanelWindow* panel_ = nullptr;
  TrayLabel* label_ = nullptr;
  // The desktop's StatusNotifierWatcher, when the tray is one: its owner, none while it is gone.
  QDBusServiceWatcher* watcher_ = nullptr;
  bool watcherPresent_ = true;
  bool iconShows_ = false;
  // The next look at the watcher's items, and the wait after it, doubled each time.
  QTimer registrationCheck_;
  std::chrono::milliseconds checkWait_{};
  int checksLeft_ = 0;
};

// Fills a menu with entries; each entry's id goes to trigger.
void fillTrayMenu(QMenu& menu, const std::vector<PanelEntry>& entries,
                  const std::function<void(const QString& id)>& trigger);

}  // namespace skeldrin::app
