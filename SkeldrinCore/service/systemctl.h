#pragma once

// systemctl --user as the app runs it: found on the completed search path every time (never a
// fixed folder), run through the app's process runner, and named in messages by the command it
// ran.

#include <qcoro/qcorotask.h>
#include <QMap>
#include <QString>
#include <QStringList>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "SkeldrinCore/process/runner.h"
#include "SkeldrinCore/process/searchpath.h"
#include "SkeldrinCore/service/errors.h"

namespace skeldrin::app {

// The systemd unit that runs the daemon, for the app's unit and the standalone daemon's alike:
// the daemon's own name for it.
extern const QString kDaemonUnit;

// The user's systemd unit folder: $XDG_CONFIG_HOME/systemd/user when XDG_CONFIG_HOME is an
// absolute path, else $HOME/.config/systemd/user, as systemd itself looks for user units.
QString userUnitFolder(const QMap<QString, QString>& env);

class Systemctl {
 public:
  // Locates the program; by default findOnSearchPath over this process's environment.
  using Locate = std::function<std::optional<QString>()>;

  explicit Systemctl(std::shared_ptr<ProcessRunning> runner, Locate locate = {});

  // "systemctl --user" followed by the arguments joined with single spaces.
  static QString label(const QStringList& arguments);

  // Runs systemctl --user with the arguments and no input. Any exit status is a result; only a
  // program that cannot be found or started is a failure (launchFailed with the label). Queries
  // pass a time-out.
  [[nodiscard]] QCoro::Task<std::expected<ProcessResult, DaemonServiceError>> run(
      QStringList arguments, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

 private:
  std::shared_ptr<ProcessRunning> runner_;
  Locate locate_;
};

}  // namespace skeldrin::app
