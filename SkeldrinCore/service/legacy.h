#pragma once

// The unit the standalone daemon's install-service writes: a regular file (never a link) at the
// same place as the app's own unit link. The app stops it and takes its file out of the way when
// it takes over, and can put it back when the takeover fails.

#include <qcoro/qcorotask.h>
#include <QMap>
#include <QString>
#include <expected>
#include <functional>
#include <optional>

#include "SkeldrinCore/service/ending.h"
#include "SkeldrinCore/service/errors.h"
#include "SkeldrinCore/service/systemctl.h"

namespace skeldrin::app {

class LegacyLaunchAgent {
 public:
  using FileExists = std::function<bool(const QString&)>;
  using RemoveFile = std::function<std::expected<void, QString>(const QString&)>;

  // fileExists defaults to "a regular file, not a link, is at the path"; removeFile to deleting
  // the file, failing with the system's reason.
  LegacyLaunchAgent(QString unitPath, Systemctl systemctl, FileExists fileExists = {},
                    RemoveFile removeFile = {});

  // The unit in the user's unit folder of env.
  static QString defaultUnitPath(const QMap<QString, QString>& env);

  const QString& unitPath() const { return unitPath_; }
  // Where a stopped unit's file waits until it is removed or put back: beside it, under a name
  // systemd does not load.
  QString asidePath() const;

  // Only the file counts; systemd is not asked.
  bool isInstalled() const;
  // The configuration the unit's daemon serves: its --config, else defaultConfig (the daemon's
  // own default). None when the unit cannot be read or starts no program.
  std::optional<QString> servedConfig(const QString& defaultConfig) const;
  // Stops and disables the unit (a unit that is not loaded is fine), then moves its file aside.
  [[nodiscard]] QCoro::Task<std::expected<void, DaemonServiceError>> bootout(
      ServiceEnding leave) const;
  // Deletes the unit's file: the one moved aside when there is one, else the one in place.
  [[nodiscard]] std::expected<void, DaemonServiceError> remove() const;
  // Puts the file moved aside back, reloads systemd and enables and starts the unit again.
  [[nodiscard]] QCoro::Task<std::expected<void, DaemonServiceError>> bootstrap() const;

  // Whether a failed disable only means that the unit was not loaded.
  static bool isNotLoaded(const ProcessResult& result);

 private:
  QString unitPath_;
  Systemctl systemctl_;
  FileExists fileExists_;
  RemoveFile removeFile_;
};

}  // namespace skeldrin::app
