#include "SkeldrinCore/updates/adapters.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QSignalSpy>

#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

// The gate's outcomes go to the history through the sink; a write the archive refuses is kept as
// the store's last error for the history views, not dropped.
TEST(HistoryStoreSinkTest, AFailedWriteStaysInTheStoresLastError) {
  testsupport::TempDir dir("update-sink");
  const QString path = QString::fromStdString((dir / "history.store").string());
  StoreContext context;
  context.appSupport = QStringLiteral("/none");
  auto opened = HistoryStore::open(path, HistoryStore::defaultMaxEvents, context);
  ASSERT_TRUE(opened.has_value()) << opened.error().description().toStdString();
  HistoryStore& store = **opened;
  HistoryStoreSink sink(&store);
  QSignalSpy saved(&store, &HistoryStore::revisionChanged);
  QSignalSpy errors(&store, &HistoryStore::lastErrorChanged);

  sink.recordUpdate(u"2.0"_qs, u"**New**"_qs, u"installed (no running jobs)"_qs);
  ASSERT_TRUE(saved.wait(30'000));
  ASSERT_EQ(store.updatesNow()->size(), 1u);
  EXPECT_EQ(store.lastError(), std::nullopt);

  // Another writer takes the table away: the next record cannot be saved.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE updates", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  sink.recordUpdate(u"2.1"_qs, std::nullopt, u"failed: disk"_qs);
  // A store thread quicker than this one has the failure in before the sink's task waits.
  ASSERT_TRUE(errors.count() > 0 || errors.wait(30'000));
  ASSERT_TRUE(store.lastError().has_value());
  EXPECT_EQ(store.lastError()->kind, HistoryStoreError::Kind::save);
  EXPECT_TRUE(store.lastError()->description().startsWith(u"Could not save history: "_qs))
      << store.lastError()->description().toStdString();
}

}  // namespace
}  // namespace skeldrin::app
