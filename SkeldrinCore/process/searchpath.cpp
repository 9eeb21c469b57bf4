/*
 * Builds the PATH that tools are given and looks programs up on it. environment copies a map of
 * variables and appends the folders from toolDirectories that its PATH lacks; findOnSearchPath
 * goes through that same completed list. processEnvironment supplies such a map from the running
 * process.
 */
#include "SkeldrinCore/process/searchpath.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>

namespace skeldrin::app::GitHubCLI {

QStringList toolDirectories(const QMap<QString, QString>& env) {
  QStringList dirs{QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/local/bin")};
  const QString home = env.value(QStringLiteral("HOME"));
  if (home.startsWith(QLatin1Char('/'))) {
    // Cleaning turns "/home/u/" plus "/.local/bin" into "/home/u/.local/bin"; with the double
    // slash left in, the exact comparison in environment would miss an entry already there.
    dirs << QDir::cleanPath(home + QStringLiteral("/.local/bin"));
  }
  return dirs;
}

QMap<QString, QString> environment(const QMap<QString, QString>& env) {
  const QString key = QStringLiteral("PATH");
  // An empty PATH is not an absent one: it gets the tool folders alone, without the fallback.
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

namespace skeldrin::app {

QMap<QString, QString> processEnvironment() {
  const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
  QMap<QString, QString> env;
  for (const QString& key : own.keys())
    env.insert(key, own.value(key));
  return env;
}

std::optional<QString> findOnSearchPath(const QString& name, const QMap<QString, QString>& env,
                                        const std::function<bool(const QString&)>& isExecutable) {
  const QString path = GitHubCLI::environment(env).value(QStringLiteral("PATH"));
  for (const QString& dir : path.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
    if (!dir.startsWith(QLatin1Char('/'))) continue;
    const QString candidate = dir + QLatin1Char('/') + name;
    // An empty isExecutable selects the real file test. isFile matters because folders usually
    // carry execute permission too.
    if (isExecutable ? isExecutable(candidate)
                     : QFileInfo(candidate).isFile() && QFileInfo(candidate).isExecutable()) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace skeldrin::app
