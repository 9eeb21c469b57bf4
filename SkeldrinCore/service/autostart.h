#pragma once

// Opening the app at login: the desktop's autostart entry for it,
// $XDG_CONFIG_HOME/autostart/<app id>.desktop (~/.config/autostart by default). The file is the
// truth, read again whenever asked, since the user may change it in the desktop's own startup
// settings. Not the daemon's systemd unit, which loginitem.h registers.

#include <qcoro/qcorotask.h>
#include <QString>
#include <QStringView>
#include <expected>
#include <optional>

class QThreadPool;

namespace skeldrin::app {

class AutostartEntry {
 public:
  struct Options {
    QString folder;      // the autostart folder
    QString appID;       // the entry's name without ".desktop"
    QString executable;  // what the entry starts

    // The desktop's autostart folder, the app's id and this program.
    static Options standard();
  };

  // What turning the entry on or off came to: the change's failure, and the entry read after it.
  struct Change {
    std::expected<void, QString> done;
    bool startsApp = false;
  };

  explicit AutostartEntry(Options options);

  const Options& options() const { return options_; }
  QString path() const;

  // The entry's text for an executable; why there can be none.
  [[nodiscard]] static std::expected<QString, QString> text(const QString& executable);
  // A path as the one argument of an entry's Exec value (quoted where the entry's rules need it,
  // with the value's own escapes); none for a path no entry can hold.
  static std::optional<QString> execArgument(const QString& path);
  // Whether an entry's text starts the app: not Hidden, not turned off by the desktop.
  static bool startsApp(QStringView text);

  // The file on the calling thread. Read under the bounded reader's rules (a regular file, a
  // link followed, opened without blocking, at most 4 MiB): no file starts nothing, and a refused
  // one is the reason.
  [[nodiscard]] std::expected<bool, QString> readNow() const;
  // Writes the entry in one piece, making its folder.
  [[nodiscard]] std::expected<void, QString> writeNow() const;
  // Removes whatever has the entry's name (a link itself, not its target); none is done.
  [[nodiscard]] std::expected<void, QString> removeNow() const;
  // For a moved or copied app: an entry that starts the app by another command (another copy's
  // place) is written again for this executable. One that is off, absent or already this
  // executable's is left alone, and so is every entry while this copy runs from a temporary or
  // removable place. True when the entry was written.
  [[nodiscard]] std::expected<bool, QString> followNow() const;

  // The same on a thread of pool, so the GUI thread never waits on the file; a pool of one thread
  // keeps the changes in the order they were asked. A refused file is logged and starts nothing.
  QCoro::Task<bool> read(QThreadPool& pool) const;
  // Writes (on) or removes (off) the entry, then reads it again.
  QCoro::Task<Change> set(QThreadPool& pool, bool on) const;
  // followNow on a thread of pool; a failure is logged.
  QCoro::Task<void> follow(QThreadPool& pool) const;

 private:
  bool readOrRefused() const;

  Options options_;
};

}  // namespace skeldrin::app
