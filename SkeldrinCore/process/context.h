#pragma once

// Facts about the running process that decide where the app may keep local data, and the one
// rule that keeps UI tours, previews and test runs away from the real stores.

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace skeldrin::app {

// The build setting: release builds are what ships; developer builds keep stores of their own.
enum class BuildFlavor { developer, release };

// The flavour this build was made with (release for an optimised build, as the daemon decides).
BuildFlavor currentBuildFlavor();

struct StoreContext {
  std::optional<QString> bundleID;
  QStringList arguments;  // the program path first
  QMap<QString, QString> environment;
  QString processName;
  BuildFlavor flavor = BuildFlavor::developer;
  QString appSupport;  // the user's data folder ($XDG_DATA_HOME)

  // The running process, read afresh on every call.
  static StoreContext current();

  // Why this process must keep away from the real stores, or nothing when it may use them.
  std::optional<QString> isolationReason() const;

  // Set to 1, it isolates the process.
  static inline const QString isolationEnvironmentKey = QStringLiteral("SKELDRIN_ISOLATED_STORE");
  // The launch argument of the UI tour.
  static inline const QString tourArgument = QStringLiteral("-SkeldrinUITour");
  // True for a launch argument that marks an isolated launch: the tour argument, or one that
  // starts with "-Skeldrin" and contains "Preview" (both case-sensitive).
  static bool isIsolationFlag(const QString& argument);

  friend bool operator==(const StoreContext&, const StoreContext&) = default;
};

}  // namespace skeldrin::app
