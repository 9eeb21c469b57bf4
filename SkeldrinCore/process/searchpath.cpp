#include "SkeldrinCore/process/searchpath.h"

#include <QDir>

namespace skeldrin::app::GitHubCLI {

QStringList toolDirectories(const QMap<QString, QString>& env) {
  QStringList dirs{QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/local/bin")};
  const QString home = env.value(QStringLiteral("HOME"));
  if (home.startsWith(QLatin1Char('/'))) {
    dirs << QDir::cleanPath(home + QStringLiteral("/.local/bin"));
  }
  return dirs;
}

QMap<QString, QString> environment(const QMap<QString, QString>& env) {
  const QString key = QStringLiteral("PATH");
  const QString path = env.contains(key) ? env.value(key) : fallbackSearchPath;
  QStringList entries = path.split(QLatin1Char(':'), Qt::SkipEmptyParts);
  for (const QString& dir : toolDirectories(env)) {
    if (!entries.contains(dir)) entries << dir;
  }
  QMap<QString, QString> completed = env;
  completed.insert(key, entries.join(QLatin1Char(':')));
  return completed;
}

}  // namespace skeldrin::app::GitHubCLI
