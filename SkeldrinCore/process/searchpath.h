#pragma once

// The search path every tool the app starts gets. An app started from the desktop or at login
// inherits a short PATH that often lacks the folders where package managers and the user put
// command-line tools such as GitHub's gh; this completes it.

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace skeldrin::app::GitHubCLI {

// The search path used when an environment has no PATH at all.
inline const QString fallbackSearchPath = QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin");

// The folders added to a search path that lacks them, in this order: /opt/homebrew/bin,
// /usr/local/bin and then $HOME/.local/bin. The last is left out when env has no HOME, or one
// that is empty or relative (a relative entry would search the working folder).
QStringList toolDirectories(const QMap<QString, QString>& env);

// env with its PATH completed: PATH (even when empty; the fallback when absent) split at ":"
// without empty entries, each tool folder not already an entry appended, joined again. Every
// other variable is unchanged.
QMap<QString, QString> environment(const QMap<QString, QString>& env);

}  // namespace skeldrin::app::GitHubCLI

namespace skeldrin::app {

// This process's environment as a map.
QMap<QString, QString> processEnvironment();

// The first executable file called name in the completed search path of env; relative entries
// are skipped (they would search the working folder). isExecutable stands in for the file test.
std::optional<QString> findOnSearchPath(
    const QString& name, const QMap<QString, QString>& env,
    const std::function<bool(const QString&)>& isExecutable = {});

}  // namespace skeldrin::app
