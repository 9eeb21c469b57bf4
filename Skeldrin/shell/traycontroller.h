#pragma once

// The app's tray item: the icon with the busy count, its tooltip, the panel a click opens and
// the context menu. Where the desktop has no system tray nothing of it is made.

#include <QAction>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QUrl>
#include <functional>
#include <memory>
#include <vector>

#include "Skeldrin/shell/menupanel.h"

class QMenu;
class QQmlEngine;

namespace skeldrin::app {

class AppServices;
class Appearance;
class FleetModel;
class PanelWindow;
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
    // Opens or raises a window by id ("main", "phone-qr", "settings") and activates it.
    std::function<void(const QString& id)> openWindow{};
    // Whether a window by that id exists; every one does when not given.
    std::function<bool(const QString& id)> canOpen{};
    std::function<void()> quit{};
    // The dashboard in the browser; QDesktopServices when not given.
    std::function<void(const QUrl&)> openUrl{};
    // The fleet's attention items; none when not given.
    MenuPanelModel::Attention attention{};
  };

  explicit TrayController(Parts parts, QObject* parent = nullptr);
  ~TrayController() override;

  // Whether the desktop had a tray and the item was made.
  bool isActive() const { return tray_ != nullptr; }
  QSystemTrayIcon* trayIcon() const { return tray_; }
  QMenu* contextMenu() const { return menu_.get(); }
  MenuPanelModel* panelModel() const { return model_; }
  PanelWindow* panel() const { return panel_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void updateIcon();
  void updateMenu();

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
};

// Fills a menu with entries; each entry's id goes to trigger.
void fillTrayMenu(QMenu& menu, const std::vector<PanelEntry>& entries,
                  const std::function<void(const QString& id)>& trigger);

}  // namespace skeldrin::app
