#pragma once

// The tray's panel as a window: a frameless QML window beside the tray icon (or at the cursor
// when the tray does not tell where its icon is), gone as soon as it loses focus. Its model
// hears when it comes on screen and leaves it. While it shows, it holds the app's QML engine; a
// hidden panel goes with the engine when that is let go, and is made again on the next show.

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QQmlEngine;
class QQuickWindow;

namespace skeldrin::app {

class EngineHost;
class MenuPanelModel;

// The panel's top-left corner: centred under the icon (or the cursor) when that is in the upper
// half of the screen, above it otherwise, kept inside the screen's available area.
QPoint panelPosition(const std::optional<QRect>& icon, const QPoint& cursor, const QSize& panel,
                     const QRect& available);

class PanelWindow : public QObject {
  Q_OBJECT

 public:
  static constexpr int width = 320;
  // A click on the icon within this time after the panel lost its focus is the click that took
  // it away.
  static constexpr std::chrono::milliseconds refocusGrace{400};

  // What the grace is measured on; the steady clock unless given.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  PanelWindow(QQmlEngine* engine, MenuPanelModel* model, Clock clock = {},
              QObject* parent = nullptr);
  // Made in the engine engines has, which must outlive the panel.
  PanelWindow(EngineHost& engines, MenuPanelModel* model, Clock clock = {},
              QObject* parent = nullptr);
  ~PanelWindow() override;

  // Made on first use; nothing when the QML does not load.
  QQuickWindow* window();
  bool isVisible() const;

  void showAt(const std::optional<QRect>& icon, const QPoint& cursor);
  void hide();
  // A click on the tray icon: shows the panel, or hides it when it is up. The click that took
  // the focus away from the panel has hidden it already; it does not bring it back.
  void toggle(const std::optional<QRect>& icon, const QPoint& cursor);

 private:
  void activeChanged();
  void place();

  // Set when the panel serves an engine it was given.
  std::unique_ptr<EngineHost> ownEngines_;
  EngineHost* engines_;
  QPointer<MenuPanelModel> model_;
  Clock clock_;
  QPointer<QQuickWindow> window_;
  std::optional<QRect> icon_;
  QPoint cursor_;
  bool wasActive_ = false;
  std::optional<std::chrono::steady_clock::time_point> hiddenByFocus_;
};

}  // namespace skeldrin::app
