#include "SkeldrinCore/service/unitstate.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <algorithm>
#include <optional>

#include "SkeldrinCore/process/json.h"
#include "SkeldrinCore/status/daemonconfig.h"

namespace skeldrin::app {

namespace {

// How much of a log's end is read for its last line, and how much of that line is shown.
constexpr qint64 kTailBytes = 4096;
constexpr qsizetype kLineChars = 300;

// What a line of the daemon's error log says of a failure: a record of the daemon's logger
// only at the error level (its message and error), any other text as it stands; none for an
// empty line or a record of a lower level ("skeldrin stopped" is no reason).
std::optional<QString> failureOf(const QString& line) {
  if (line.isEmpty()) return std::nullopt;
  if (!line.startsWith(u'{')) return line;
  const QByteArray bytes = line.toUtf8();
  // A line of the tail, which is itself bounded.
  const auto record = readJSON(bytes, {.maxBytes = base::JSONBytes(kTailBytes)});
  if (!record || !record->is_object()) return line;
  const auto text = [&](const char* key) -> QString {
    const auto found = record->find(key);
    if (found == record->end() || !found->is_string()) return {};
    return QString::fromStdString(found->get<std::string>());
  };
  const QString level = text("level").toUpper();
  if (level.isEmpty()) return line;
  if (level != QLatin1String("ERROR") && level != QLatin1String("FATAL")) return std::nullopt;
  const QString message = text("msg");
  const QString error = text("err");
  if (message.isEmpty()) return error.isEmpty() ? line : error;
  return error.isEmpty() ? message : message + QStringLiteral(": ") + error;
}

}  // namespace

QString ServiceUnitState::properties() {
  return QStringLiteral(
      "LoadState,UnitFileState,ActiveState,SubState,Result,ExecMainStatus,NRestarts");
}

ServiceUnitState ServiceUnitState::parse(const QString& output) {
  QString loadState;
  QString unitFileState;
  QString activeState;
  QString subState;
  ServiceUnitState state;
  for (const QString& line : output.split(QLatin1Char('\n'))) {
    const QString l = line.trimmed();
    const qsizetype eq = l.indexOf(QLatin1Char('='));
    if (eq < 0) continue;
    const QString key = l.left(eq);
    const QString value = l.mid(eq + 1);
    if (key == QLatin1String("LoadState")) loadState = value;
    if (key == QLatin1String("UnitFileState")) unitFileState = value;
    if (key == QLatin1String("ActiveState")) activeState = value;
    if (key == QLatin1String("SubState")) subState = value;
    if (key == QLatin1String("Result")) state.result = value;
    if (key == QLatin1String("ExecMainStatus")) {
      bool ok = false;
      const qint64 status = value.toLongLong(&ok);
      if (ok) state.exitStatus = status;
    }
    if (key == QLatin1String("NRestarts")) state.restarts = std::max<qint64>(0, value.toLongLong());
  }
  state.loaded =
      loadState == QLatin1String("loaded") && (unitFileState == QLatin1String("enabled") ||
                                               unitFileState == QLatin1String("enabled-runtime") ||
                                               unitFileState == QLatin1String("linked"));
  const bool failedBefore = !state.result.isEmpty() && state.result != QLatin1String("success");
  using A = Activity;
  if (activeState == QLatin1String("active")) {
    state.activity = A::running;
  } else if (activeState == QLatin1String("failed")) {
    state.activity = A::failed;
  } else if (activeState == QLatin1String("activating")) {
    // Restart=always: a daemon that keeps dying waits here between its starts, and is on its
    // way up again only because it died.
    const bool restarting =
        (subState == QLatin1String("auto-restart") && failedBefore) || state.restarts > 0;
    state.activity = restarting ? A::failed : A::starting;
  } else if (activeState == QLatin1String("reloading")) {
    state.activity = A::starting;
  } else if (activeState == QLatin1String("deactivating")) {
    state.activity = A::stopping;
  } else if (activeState == QLatin1String("inactive")) {
    state.activity = failedBefore ? A::failed : A::stopped;
  }
  return state;
}

QString ServiceUnitState::failure() const {
  if (activity != Activity::failed) return {};
  QString why;
  // The daemon never ran, so its log says nothing of this failure.
  if (failedToStart())
    return QStringLiteral("systemd could not start the daemon (exit code %1)").arg(*exitStatus);
  if (result == QLatin1String("exit-code") && exitStatus)
    why = QStringLiteral("exit code %1").arg(*exitStatus);
  else if (result == QLatin1String("signal") && exitStatus)
    why = QStringLiteral("ended by signal %1").arg(*exitStatus);
  else if (!result.isEmpty() && result != QLatin1String("success"))
    why = result;
  if (lastLine.isEmpty()) return why;
  if (why.isEmpty()) return lastLine;
  return why + QStringLiteral(": ") + lastLine;
}

QString lastLogLine(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const qint64 size = file.size();
  if (size > kTailBytes && !file.seek(size - kTailBytes)) return {};
  const QStringList lines = QString::fromUtf8(file.read(kTailBytes)).split(QLatin1Char('\n'));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::optional<QString> line = failureOf(it->trimmed());
    if (!line) continue;
    return line->size() > kLineChars ? line->left(kLineChars - 1) + QChar(0x2026) : *line;
  }
  return {};
}

QString daemonErrorLog() {
  const QString folder = DaemonConfig::logsFolder();
  if (folder.isEmpty()) return {};
  return QDir(folder).filePath(QStringLiteral("skeldrin.err.log"));
}

}  // namespace skeldrin::app
