#pragma once

// The installed app folder this program runs from (Skeldrin.app/Contents/MacOS/Skeldrin) and
// what its Info.plist says about it.

#include <QMap>
#include <QString>
#include <optional>

namespace skeldrin::app {

// The app's name to the desktop, the same in every build: its launcher entry and icon (laid out
// beside the bundle by the install), its session bus name, its autostart entry. Not the
// Info.plist's CFBundleIdentifier, which a build may set otherwise and which decides where the
// stores live (StoreContext::bundleID).
inline const QString kAppID = QStringLiteral("com.skeldrin.app");

struct MainBundle {
  // The Skeldrin.app folder; absent when the program does not run from one (a build folder).
  std::optional<QString> path;
  // Info.plist's keys with text values.
  QMap<QString, QString> info;

  // The bundle around the running program.
  static MainBundle current();
  // The bundle around program, read afresh.
  static MainBundle enclosing(const QString& program);
  // The keys with <string> values of an Info.plist document; nothing for an unreadable one.
  static QMap<QString, QString> parseInfo(const QByteArray& plist);

  std::optional<QString> value(const QString& key) const;
};

}  // namespace skeldrin::app
