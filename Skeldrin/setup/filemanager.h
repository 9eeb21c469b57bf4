#pragma once

// Shows a file in the desktop's file manager with the file selected, through the file manager's
// own D-Bus service; where none answers, the desktop opens the folder that holds the file.

#include <qcoro/qcorotask.h>
#include <QDBusConnection>
#include <QString>
#include <QUrl>
#include <functional>

namespace skeldrin::app {

class FileManager {
 public:
  static constexpr const char* service = "org.freedesktop.FileManager1";
  static constexpr const char* path = "/org/freedesktop/FileManager1";
  static constexpr const char* interface = "org.freedesktop.FileManager1";

  struct Parts {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The desktop's opener of a folder.
    std::function<bool(const QUrl&)> openUrl;
  };

  // Never fails towards the caller: the folder is the fallback, and a desktop without either
  // shows nothing.
  static QCoro::Task<> show(QString file, Parts parts);
  // On the session bus, through the desktop's opener.
  static QCoro::Task<> show(QString file);
};

}  // namespace skeldrin::app
