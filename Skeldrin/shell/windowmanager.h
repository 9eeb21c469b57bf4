#pragma once

// The app's windows by id (App.windows in QML): each id names one QML file whose root is a
// window, made the first time it is asked for and kept for the life of the app. Asking again
// brings the same window forward. Closing a window only hides it, so it comes back as the user
// left it. A modal window stays over the window it was opened from, and closing it gives that
// window the keyboard back.

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <map>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace skeldrin::app {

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

 private:
  QQuickWindow* make(const QString& id, const QUrl& url);
  void hidden(QQuickWindow* window);

  QQmlEngine* engine_;
  Registry registry_;
  QHash<QString, QPointer<QQuickWindow>> windows_;
  QSet<QString> unknownWarned_;
};

}  // namespace skeldrin::app
