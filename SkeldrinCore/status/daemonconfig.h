#pragma once

// The daemon's configuration file (~/.skeldrin/config.json) as the app reads it: where the daemon
// on this computer answers, the targets it runs for, their runner count and labels, and whether
// its LAN dashboard is on. The one
// reader of that file in the app; it reads under the daemon's own file rules.

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <expected>
#include <optional>

#include <qcoro/qcorotask.h>

namespace skeldrin::app {

class DaemonConfig {
 public:
  // ~/.skeldrin/config.json of the current user.
  static QString path();
  // Where the app's daemon (serve --log-files) writes its logs, by the daemon's own rule:
  // ~/.skeldrin/logs whatever the file says. Empty without a home folder, where it writes none.
  static QString logsFolder();
  // The file at path on the calling thread; a missing file is the empty configuration, and a
  // file the daemon's rules refuse (in a folder another user could change, not a regular file,
  // too large, nested too deeply) is the reason.
  [[nodiscard]] static std::expected<DaemonConfig, QString> read(const QString& path);
  // The same on a thread of the global pool: the GUI thread never waits on the file. A refused
  // file is logged and read as the empty configuration.
  static QCoro::Task<DaemonConfig> load(QString path);
  // The file's text; a text that is not a JSON object is the empty configuration.
  static DaemonConfig parse(QByteArrayView json);
  // Why the daemon refuses the file at path, in its own words ("parse config <path>: line 4,
  // column 30, ..." or "invalid config <path>: ..."); none when it loads or is missing. On the
  // calling thread.
  [[nodiscard]] static std::optional<QString> fault(const QString& path);
  // fault on a thread of the global pool.
  static QCoro::Task<std::optional<QString>> faultOf(QString path);

  // Whether a file was read.
  bool exists() const { return exists_; }
  // As written; empty when absent.
  const QString& listen() const { return listen_; }
  const std::optional<bool>& lanDashboard() const { return lanDashboard_; }
  // The targets of every pool, trimmed, empty ones dropped; none when a key has the wrong type.
  const QStringList& targets() const { return targets_; }
  // The runner slots of all pools together; none unless every pool gives a count.
  const std::optional<qint64>& size() const { return size_; }
  // The labels the first pool lists; empty when it lists none (the daemon's default then).
  const QStringList& labels() const { return labels_; }

  // The address the daemon binds, by its own rules: its default for an absent listen address,
  // 127.0.0.1 with the port when the LAN dashboard is off and the address reaches further.
  QString boundAddress() const;
  // Where the daemon on this computer answers, by the rule its command line follows too
  // (config::LocalURL); the default address when no client could know it.
  QUrl localURL() const;
  // The port the daemon listens on; the default's when the address cannot be read.
  QString servedPort() const;

 private:
  bool exists_ = false;
  QString listen_;
  std::optional<bool> lanDashboard_;
  QStringList targets_;
  std::optional<qint64> size_;
  QStringList labels_;
};

}  // namespace skeldrin::app
