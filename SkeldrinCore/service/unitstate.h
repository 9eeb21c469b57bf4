#pragma once

// What systemd says the daemon's unit is doing, beyond whether it is installed: running, on its
// way up or down, stopped, or failed, with why it ended and the daemon's last words.

#include <QString>
#include <optional>

namespace skeldrin::app {

struct ServiceUnitState {
  // The unit's process: not reported, running, starting (or reloading), stopping, stopped by
  // someone, or ended by a failure (also while systemd waits to start it again).
  enum class Activity { unknown, running, starting, stopping, stopped, failed };

  // Installed and enabled, whether or not its process runs.
  bool loaded = false;
  Activity activity = Activity::unknown;
  // systemd's Result= ("success", "exit-code", "signal", ...) and the main process's exit status.
  QString result;
  std::optional<qint64> exitStatus;
  // How often systemd has started the process again on its own since it was last started.
  qint64 restarts = 0;
  // The last line the daemon wrote to its error log, read when it failed; empty when none.
  QString lastLine;

  // The properties the query asks systemd for.
  static QString properties();
  // From `systemctl show` output of those properties; a property left out stays unknown.
  static ServiceUnitState parse(const QString& output);

  // The process is not running and nobody is starting it: the way out is Start.
  bool isDown() const { return activity == Activity::stopped || activity == Activity::failed; }
  // It failed after systemd had already started it again: a restart will not mend it.
  bool keepsFailing() const { return activity == Activity::failed && restarts > 0; }
  // systemd itself could not start the daemon (its exit codes from 200 on): the daemon never ran.
  bool failedToStart() const {
    return activity == Activity::failed && result == QLatin1String("exit-code") && exitStatus &&
           *exitStatus >= 200 && *exitStatus <= 255;
  }
  // Why it ended, for the user: "exit code 1" and the daemon's last line; empty when it did not
  // fail.
  QString failure() const;

  friend bool operator==(const ServiceUnitState&, const ServiceUnitState&) = default;
};

// The last non-empty line of a log file, at most a few hundred characters, from its last
// kibibytes only; empty when it cannot be read. Reads the file: call it off the GUI thread.
QString lastLogLine(const QString& path);
// The daemon's error log, where the service's daemon writes its failures.
QString daemonErrorLog();

}  // namespace skeldrin::app
