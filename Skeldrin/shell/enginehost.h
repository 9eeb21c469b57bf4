#pragma once

// The app's QML engine, made when a window needs one and let go a while after the last window
// that used it went, with everything that hangs off it (its types and property caches, the
// compiled components, its JavaScript heap): an app that lives in the tray keeps what the tray
// needs, not what Qt Quick built for its windows. What a window shows again lives in the app's
// models and preferences, which outlive every engine.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

class QQmlEngine;

namespace skeldrin::app {

class EngineHost : public QObject {
  Q_OBJECT

 public:
  // Makes an engine ready for the app's QML (the UI kit installed).
  using Maker = std::function<std::unique_ptr<QQmlEngine>()>;

  struct Options {
    // How long the engine stays after its last user let go, so that a window opened again soon
    // shows at once.
    std::chrono::milliseconds grace{std::chrono::seconds(10)};
    // When the memory is given back once more after a release: Qt lets the images and idle
    // threads a window left go only after 30 s of their own.
    std::chrono::milliseconds settle{std::chrono::seconds(40)};
  };

  EngineHost(Maker make, Options options, QObject* parent = nullptr);
  // Serves an engine the caller owns: it is never let go. Null serves none.
  explicit EngineHost(QQmlEngine* engine, QObject* parent = nullptr);
  ~EngineHost() override;

  // The engine, made first when there is none (null when none can be made).
  QQmlEngine* engine();
  // The engine while there is one, else null.
  QQmlEngine* current() const { return engine_; }

  // Something made in the engine is in use: the engine stays until every user has let go or
  // been destroyed.
  void hold(QObject* user);
  void letGo(QObject* user);

 Q_SIGNALS:
  // The engine is about to go: whoever kept something made in it deletes it now.
  void releasing();
  // The engine went, and the memory it held went back to the system.
  void released();

 private:
  void release();
  static void giveMemoryBack();

  Maker make_;
  Options options_;
  // Owned when made by make_, else borrowed.
  std::unique_ptr<QQmlEngine> owned_;
  QPointer<QQmlEngine> engine_;
  // Each user, and the connection that lets it go when it is destroyed.
  QHash<QObject*, QMetaObject::Connection> users_;
  QTimer graceTimer_;
  QTimer settleTimer_;
};

}  // namespace skeldrin::app
