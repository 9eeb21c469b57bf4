#pragma once

// Where the app keeps its history archive, and the guard that keeps isolated processes (UI
// tours, previews, tests) away from the release app's file.

#include <QString>
#include <functional>
#include <variant>

#include "SkeldrinCore/process/context.h"

namespace skeldrin::app {

// A store file at a path.
struct DiskStorage {
  QString path;
  friend bool operator==(const DiskStorage&, const DiskStorage&) = default;
};

// A store that lives in memory only, and why.
struct MemoryStorage {
  QString reason;
  friend bool operator==(const MemoryStorage&, const MemoryStorage&) = default;
};

using HistoryStorage = std::variant<DiskStorage, MemoryStorage>;

using ViolationHandler = std::function<void(const QString&)>;

struct StoreLocation {
  StoreLocation() = delete;

  static inline const QString releaseBundleID = QStringLiteral("com.skeldrin.app");
  static inline const QString fileName = QStringLiteral("history.store");

  // The release app's store file inside the data folder.
  static QString productionURL(const QString& appSupport);
  // Whether the path names the release app's store file, also through symbolic links and "..".
  static bool isProduction(const QString& path, const QString& appSupport);

  // Where this process keeps its archive.
  static HistoryStorage resolve(const StoreContext& context);
  // Memory instead of the release app's file for an isolated process, reported once to
  // onViolation.
  static HistoryStorage guarded(const HistoryStorage& storage, const StoreContext& context,
                                const ViolationHandler& onViolation);
  // The default handler: ignores the report.
  static void violation(const QString& text);
};

}  // namespace skeldrin::app
