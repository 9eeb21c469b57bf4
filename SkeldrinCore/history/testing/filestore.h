#pragma once

// History store files for tests: the context an app that is not isolated opens its file in, and
// SQL run on a store's file through a connection of its own, as another writer or a failing disk
// would.

#include <QString>

#include "SkeldrinCore/history/sqlite.h"
#include "SkeldrinCore/process/context.h"

namespace skeldrin::app::fixture {

inline StoreContext plainContext(const QString& appSupport) {
  StoreContext c;
  c.arguments = {QStringLiteral("Skeldrin")};
  c.processName = QStringLiteral("Skeldrin");
  c.appSupport = appSupport;
  return c;
}

// Whether the SQL ran.
[[nodiscard]] inline bool sideSQL(const QString& path, const char* sql) {
  auto db = sqlite::Database::open(path);
  return db.has_value() && db->execute(sql).has_value();
}

}  // namespace skeldrin::app::fixture
