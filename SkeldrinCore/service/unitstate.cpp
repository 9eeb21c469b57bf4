#include "SkeldrinCore/service/unitstate.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <algorithm>

#include "SkeldrinCore/status/daemonconfig.h"

namespace skeldrin::app {

namespace {

// How much of a log's end is read for its last line, and how much of that line is shown.
constexpr qint64 kTailBytes = 4096;
constexpr qsizetype kLineChars = 300;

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
    const QString line = it->trimmed();
    if (line.isEmpty()) continue;
    return line.size() > kLineChars ? line.left(kLineChars - 1) + QChar(0x2026) : line;
  }
  return {};
}

QString daemonErrorLog() {
  const QString folder = DaemonConfig::logsFolder();
  if (folder.isEmpty()) return {};
  return QDir(folder).filePath(QStringLiteral("skeldrin.err.log"));
}

}  // namespace skeldrin::app
