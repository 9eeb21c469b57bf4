#pragma once

// The app's windows by id (App.windows in QML): each id names one QML file whose root is a window,
// made when it is asked for and none is open. Asking again brings the same window forward. A closed
// window is destroyed with all it made, and made anew when asked for again: what it shows again
// lives in the app (its models, the preferences), not in the window. A window whose root says
// `keptWhileClosed: true` is only hidden while that holds. A modal window stays over the window it
// was opened from, and closing it gives that window the keyboard back. Every window but the main
// one is secondary: it opens centred over the window it was opened from (or its screen), wholly
// inside the screen's available area, and Escape or the platform's close keys (Ctrl+W) close it
// when nothing in it takes the key first. A window whose root has a `roomHeight` property is told
// there the height its content may take on its screen, below the window manager's title bar.
// Windows are made in the engine of an EngineHost, which may let it go while no window is made
// and make a new one for the next.

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QList>
#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <map>
#include <memory>

class QEvent;
class QQmlEngine;
class QQuickItem;
class QQuickWindow;
class QWindow;

namespace skeldrin::app {

class EngineHost;

class WindowManager : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The app makes its one WindowManager.")

 public:
  // Window id → the QML file that makes it.
  using Registry = std::map<QString, QUrl>;

  // The app's own windows.
  static Registry appWindows();

  // Windows are made in engine, which must outlive the manager.
  WindowManager(QQmlEngine* engine, Registry registry, QObject* parent = nullptr);
  // Windows are made in the engine engines has, made when there is none; each window holds it
  // while it lives. The host must outlive the manager.
  WindowManager(EngineHost& engines, Registry registry, QObject* parent = nullptr);
  ~WindowManager() override;

  // Shows, raises and activates the window with this id, making it first when there is none.
  // An id that is not registered, or whose file does not make a window, opens nothing. A modal
  // window opened from an item (the button that asks for it) gets the item's window as its
  // transient parent.
  Q_INVOKABLE virtual void open(const QString& id, QQuickItem* opener = nullptr);
  // Whether a window is registered under id.
  Q_INVOKABLE virtual bool canOpen(const QString& id) const;

  // The window made for id, or null when none was made (yet).
  QQuickWindow* window(const QString& id) const;

  // The id of the app's main window, the one window that is not secondary.
  static QString mainId();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QQuickWindow* make(const QString& id, const QUrl& url);
  // The window a secondary window opens over: its opener, else the app's window that has the
  // keyboard; null for the screen.
  QWindow* over(QQuickWindow* window, QWindow* opener) const;
  // Moves a secondary window that is about to show to its place.
  void place(QQuickWindow* window, QWindow* opener);
  // Puts the window's frame about middle (about its present left edge instead, when keepLeft),
  // moved as little as it takes to lie wholly inside its screen's available area.
  void centre(QQuickWindow* window, QPoint middle, bool keepLeft = false);
  // The window's size changed.
  void resized(QQuickWindow* window);
  // The window closed: the keyboard goes back to its opener, and the window goes unless kept.
  void hidden(QQuickWindow* window);
  // Deletes a window that is still closed, unless it is kept while closed.
  void release(QQuickWindow* window);
  // Gives back the memory a deleted window held.
  void trim();

  // Set when the manager serves an engine it was given.
  std::unique_ptr<EngineHost> ownEngines_;
  EngineHost* engines_;
  Registry registry_;
  QHash<QString, QPointer<QQuickWindow>> windows_;
  // Closed windows not deleted yet.
  QList<QPointer<QQuickWindow>> closing_;
  QSet<QString> unknownWarned_;
  // The frame the window manager last gave a window: the guess for one not framed yet.
  QMargins knownFrame_;
  // Where each secondary window was last placed: the middle it keeps as its content changes.
  QHash<QQuickWindow*, QPoint> middles_;
};

}  // namespace skeldrin::app
