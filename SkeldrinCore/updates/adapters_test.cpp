#include "SkeldrinCore/updates/adapters.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFile>

#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

TEST(LocalDaemonURLTest, LoopbackFormOfTheConfiguredListenAddress) {
  testsupport::TempDir dir("daemon-url");
  const QString path = QString::fromStdString((dir / "config.json").string());
  EXPECT_EQ(localDaemonURL(path), QUrl(u"http://127.0.0.1:8825"_qs));  // no file
  struct Case {
    const char* content;
    const char* url;
  } cases[] = {
      {R"({"listen": "0.0.0.0:9100"})", "http://127.0.0.1:9100"},
      {R"({"listen": ":9101"})", "http://127.0.0.1:9101"},
      {R"({"listen": "192.168.1.20:9102"})", "http://127.0.0.1:9102"},
      {R"({"listen": "127.0.0.1:9103"})", "http://127.0.0.1:9103"},
      {R"({"listen": "[::1]:9104"})", "http://[::1]:9104"},
      {R"({"listen": "[::]:9105"})", "http://127.0.0.1:9105"},
      {R"({"listen": "localhost:9106"})", "http://127.0.0.1:9106"},
      {R"({"listen": ""})", "http://127.0.0.1:8825"},
      {R"({"listen": "nonsense"})", "http://127.0.0.1:8825"},
      {R"({"listen": "host:99999"})", "http://127.0.0.1:8825"},
      {R"({"pools": []})", "http://127.0.0.1:8825"},
      {"not json", "http://127.0.0.1:8825"},
  };
  for (const auto& c : cases) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(c.content);
    file.close();
    EXPECT_EQ(localDaemonURL(path), QUrl(QString::fromUtf8(c.url))) << c.content;
  }
}

// The gate's outcomes go to the history through the sink; a write the archive refuses is kept as
// the store's last error for the history views, not dropped.
TEST(HistoryStoreSinkTest, AFailedWriteStaysInTheStoresLastError) {
  testsupport::TempDir dir("update-sink");
  const QString path = QString::fromStdString((dir / "history.store").string());
  StoreContext context;
  context.appSupport = QStringLiteral("/none");
  auto opened = HistoryStore::open(path, HistoryStore::defaultMaxEvents, context);
  ASSERT_TRUE(opened.has_value()) << opened.error().errorDescription().toStdString();
  HistoryStore& store = **opened;
  HistoryStoreSink sink(&store);

  sink.recordUpdate(u"2.0"_qs, u"**New**"_qs, u"installed (no running jobs)"_qs);
  ASSERT_EQ(store.updates()->size(), 1u);
  EXPECT_EQ(store.lastError(), std::nullopt);

  // Another writer takes the table away: the next record cannot be saved.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE updates", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  sink.recordUpdate(u"2.1"_qs, std::nullopt, u"failed: disk"_qs);
  ASSERT_TRUE(store.lastError().has_value());
  EXPECT_EQ(store.lastError()->kind, HistoryStoreError::Kind::save);
  EXPECT_TRUE(store.lastError()->errorDescription().startsWith(u"Could not save history: "_qs))
      << store.lastError()->errorDescription().toStdString();
}

}  // namespace
}  // namespace skeldrin::app
