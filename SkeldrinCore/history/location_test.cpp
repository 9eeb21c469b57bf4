/*
 * Tests the choice of store location, the guard for isolated processes and the opening of the
 * app's store. The context helpers build processes that differ in bundle, flavor and isolation.
 * The location tests compare the returned storage values; the opening tests use real files in
 * temporary folders, some seeded with fixture events or deliberately broken, and check which store
 * comes back, what it holds and what is reported.
 */
#include "SkeldrinCore/history/location.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFile>
#include <filesystem>
#include <fstream>

#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/history/testing/statuses.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

namespace fs = std::filesystem;

QString str(const fs::path& p) {
  return QString::fromStdString(p.string());
}

StoreContext appContext(const QString& appSupport, std::optional<QString> bundleID,
                        BuildFlavor flavor) {
  StoreContext c;
  c.bundleID = std::move(bundleID);
  c.arguments = {QStringLiteral("/opt/Skeldrin/bin/Skeldrin")};
  c.processName = QStringLiteral("Skeldrin");
  c.flavor = flavor;
  c.appSupport = appSupport;
  return c;
}

StoreContext releaseContext(const QString& appSupport) {
  return appContext(appSupport, StoreLocation::releaseBundleID, BuildFlavor::release);
}

// Takes the context by value, so the caller's own stays unisolated and one base can serve both
// sides of a comparison.
StoreContext isolated(StoreContext c) {
  c.arguments << StoreContext::tourArgument;
  return c;
}

TEST(StoreLocationTest, ResolvePicksAFolderPerBuild) {
  const QString data = "/home/u/.local/share";
  struct Case {
    const char* name;
    std::optional<QString> bundleID;
    BuildFlavor flavor;
    QString path;
  };
  // The release identifier appears twice with different flavors, since identifier and flavor
  // together decide on the release folder. The empty identifier and the absent one differ too: the
  // first adds no folder, the second gets a fixed one.
  const Case cases[] = {
      {"release app", "com.skeldrin.app", BuildFlavor::release, data + "/Skeldrin/history.store"},
      {"developer build", "com.skeldrin.app", BuildFlavor::developer,
       data + "/com.skeldrin.app.dev/history.store"},
      {"another bundle in a release build", "com.skeldrin.app.beta", BuildFlavor::release,
       data + "/com.skeldrin.app.beta/history.store"},
      {"another bundle in a developer build", "org.example.tool", BuildFlavor::developer,
       data + "/org.example.tool/history.store"},
      {"an empty bundle identifier", "", BuildFlavor::release, data + "/history.store"},
      {"no bundle", std::nullopt, BuildFlavor::release, data + "/skeldrin.unbundled/history.store"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoreLocation::resolve(appContext(data, c.bundleID, c.flavor)),
              HistoryStorage(DiskStorage{c.path}))
        << c.name;
  }
  // The context is otherwise that of the release app, which shows that isolation wins over
  // identifier and flavor.
  EXPECT_EQ(StoreLocation::resolve(isolated(releaseContext(data))),
            HistoryStorage(MemoryStorage{"launched with -SkeldrinUITour"}));
}

TEST(StoreLocationTest, TheReleaseFileThroughLinksAndDotDot) {
  testsupport::TempDir dir("skeldrin-location");
  const QString data = str(dir / "data");
  fs::create_directories(dir / "data" / "Skeldrin");
  fs::create_directories(dir / "elsewhere");
  // Gives the release folder a second path, outside the data folder; the next link gives the data
  // folder itself a second name.
  fs::create_directory_symlink(dir / "data" / "Skeldrin", dir / "elsewhere" / "link");
  fs::create_symlink(dir / "data", dir / "data-link");

  EXPECT_TRUE(StoreLocation::isProduction(data + "/Skeldrin/history.store", data));
  // Neither x nor the store file exists, so this also covers paths of which only the first part
  // can be looked up on disk.
  EXPECT_TRUE(StoreLocation::isProduction(data + "/x/../Skeldrin/./history.store", data));
  EXPECT_TRUE(StoreLocation::isProduction(str(dir / "elsewhere/link/history.store"), data));
  // Here the link is in the data folder's path and not in the file's, so both arguments have to be
  // resolved.
  EXPECT_TRUE(
      StoreLocation::isProduction(data + "/Skeldrin/history.store", str(dir / "data-link")));
  EXPECT_FALSE(StoreLocation::isProduction(data + "/com.skeldrin.app.dev/history.store", data));
  // One extra character makes it another file: the whole path is compared, not its beginning.
  EXPECT_FALSE(StoreLocation::isProduction(data + "/Skeldrin/history.store2", data));

  const QString viaLink = str(dir / "elsewhere/link/history.store");
  int calls = 0;
  QString said;
  const auto count = [&](const QString& text) {
    ++calls;
    said = text;
  };
  const StoreContext tour = isolated(releaseContext(data));
  // The message names the path as it was asked for, through the link, and not the resolved one.
  EXPECT_EQ(StoreLocation::guarded(DiskStorage{viaLink}, tour, count),
            HistoryStorage(MemoryStorage{"Refusing the release app's history at " + viaLink +
                                         ": this process is isolated (launched with "
                                         "-SkeldrinUITour)."}));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(said.startsWith("Refusing the release app's history at " + viaLink));

  const QString other = data + "/other/history.store";
  // The next three calls each lack one condition for a refusal: the path is another file, the
  // process is not isolated, or the storage is already memory. They return their input and leave
  // the count at 1.
  EXPECT_EQ(StoreLocation::guarded(DiskStorage{other}, tour, count),
            HistoryStorage(DiskStorage{other}));
  EXPECT_EQ(StoreLocation::guarded(DiskStorage{viaLink}, releaseContext(data), count),
            HistoryStorage(DiskStorage{viaLink}));
  EXPECT_EQ(StoreLocation::guarded(MemoryStorage{"why"}, tour, count),
            HistoryStorage(MemoryStorage{"why"}));
  EXPECT_EQ(calls, 1);

  // Named directly by an isolated process, the release file is not even created.
  auto store = HistoryStore::open(viaLink, 10, tour, count);
  ASSERT_TRUE(store.has_value());
  // The count goes from 1 to 2, so open reports the refusal a single time.
  EXPECT_EQ(calls, 2);
  // The folder does exist, made at the top of this test, so only the guard running before the file
  // is created keeps it empty.
  EXPECT_FALSE(fs::exists(dir / "data/Skeldrin/history.store"));
  // The refused caller still gets a store that takes events.
  EXPECT_EQ((*store)->ingestNow(fixture::statusOf({fixture::event(1)})), 1);
}

// Writes a store file with one plain event and two fixture events.
void seedWithFixtures(const QString& path) {
  // This context is not isolated, so the guard lets it write even to the release path.
  StoreContext writer;
  writer.processName = "seed";
  auto store = HistoryStore::open(path, 100, writer);
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(store.has_value());
  const QString sandbox = "studio-skeldrin-sandbox-2";
  // All three are stored, fixtures included, because open by itself does not turn on their
  // rejection; openForApp does that.
  ASSERT_EQ(
      (*store)->ingestNow(fixture::statusOf({fixture::event(1), fixture::fixtureEvent(2, sandbox),
                                             fixture::fixtureEvent(3, sandbox)})),
      3);
}

TEST(HistoryOpenForAppTest, ReleaseAndDeveloperStoresPurgeFixtures) {
  testsupport::TempDir dir("skeldrin-open");
  const QString data = str(dir / "data");
  struct Case {
    const char* name;
    StoreContext context;
    QString path;
    bool rejectsFixtures;
  };
  // Both stores are purged, but only the release one goes on to reject fixtures.
  const Case cases[] = {
      {"release", releaseContext(data), data + "/Skeldrin/history.store", true},
      {"developer", appContext(data, "com.skeldrin.app", BuildFlavor::developer),
       data + "/com.skeldrin.app.dev/history.store", false},
  };
  for (const Case& c : cases) {
    seedWithFixtures(c.path);
    HistoryStore::Opened opened = HistoryStore::openForApp(c.context);
    EXPECT_EQ(opened.storage, HistoryStorage(DiskStorage{c.path})) << c.name;
    EXPECT_EQ(opened.warning, std::nullopt) << c.name;
    // Of the three seeded events the two fixtures go, which leaves the count of 1 checked below.
    EXPECT_EQ(opened.purgedFixtures, 2) << c.name;
    EXPECT_EQ(opened.store->rejectsFixtures(), c.rejectsFixtures) << c.name;
    EXPECT_EQ(opened.store->eventCountNow(), 1) << c.name;
    EXPECT_EQ(opened.store->lastError(), std::nullopt) << c.name;
  }
}

TEST(HistoryOpenForAppTest, IsolatedProcessesKeepHistoryInMemory) {
  testsupport::TempDir dir("skeldrin-open");
  const QString data = str(dir / "data");
  int calls = 0;
  HistoryStore::Opened opened =
      HistoryStore::openForApp(isolated(releaseContext(data)), [&](const QString&) { ++calls; });
  EXPECT_EQ(opened.storage, HistoryStorage(MemoryStorage{"launched with -SkeldrinUITour"}));
  EXPECT_EQ(opened.warning, std::nullopt);
  // resolve has already chosen memory, so the guard has no disk path to refuse and nothing is
  // reported.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(opened.store->maxEvents(), HistoryStore::defaultMaxEvents);
  // Not even the data folder is made, as the steps that create folders are reached only for disk
  // storage.
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(HistoryOpenForAppTest, AFileThatCannotBeOpenedFallsBackToMemory) {
  testsupport::TempDir dir("skeldrin-open");
  // A data folder that is a file: the store's folder cannot be made.
  std::ofstream(dir / "plain-file") << "x";
  // A store file that is not a database.
  fs::create_directories(dir / "data/Skeldrin");
  // The file can be opened and made private, so this failure comes later than the folder case,
  // when the content is read as a database.
  std::ofstream(dir / "data/Skeldrin/history.store") << std::string(4096, 'x');
  struct Case {
    const char* name;
    QString appSupport;
    QString warningStart;
  };
  // In the first case plain-file itself passes as an existing part, and making Skeldrin below it
  // fails. Its expected text stops before the system's own error message, so only the start is
  // compared.
  const Case cases[] = {
      {"folder cannot be made", str(dir / "plain-file"),
       "Could not open the history database: cannot create the folder " +
           str(dir / "plain-file/Skeldrin") + ": "},
      {"not a database", str(dir / "data"),
       "Could not open the history database: file is not a database"},
  };
  for (const Case& c : cases) {
    HistoryStore::Opened opened = HistoryStore::openForApp(releaseContext(c.appSupport));
    ASSERT_TRUE(opened.warning.has_value()) << c.name;
    EXPECT_TRUE(opened.warning->startsWith(c.warningStart)) << opened.warning->toStdString();
    EXPECT_TRUE(opened.warning->endsWith(". History is kept in memory until you quit.")) << c.name;
    // The same text serves as the warning and as the reason for memory storage.
    EXPECT_EQ(opened.storage, HistoryStorage(MemoryStorage{*opened.warning})) << c.name;
    EXPECT_EQ(opened.purgedFixtures, 0);
    EXPECT_EQ(opened.store->ingestNow(fixture::statusOf({fixture::event(1)})), 1) << c.name;
  }
  // The file that was not a database is left as it was.
  EXPECT_EQ(fs::file_size(dir / "data/Skeldrin/history.store"), 4096u);
}

TEST(HistoryOpenForAppTest, AFailedPurgeKeepsTheFileAndRecordsTheError) {
  testsupport::TempDir dir("skeldrin-open");
  const QString data = str(dir / "data");
  const QString path = data + "/Skeldrin/history.store";
  seedWithFixtures(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
  // The trigger is saved in the database file, so it also stops deletes made later through the
  // store's own connection. Opening and reading still work, which limits the failure to the purge.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER keep BEFORE DELETE ON events "
                         "BEGIN SELECT RAISE(ABORT, 'cannot delete'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  HistoryStore::Opened opened = HistoryStore::openForApp(releaseContext(data));
  // Unlike a failed open, a failed purge keeps the disk store and gives no warning; the error
  // shows in lastError, with the trigger's text as its message.
  EXPECT_EQ(opened.storage, HistoryStorage(DiskStorage{path}));
  EXPECT_EQ(opened.warning, std::nullopt);
  EXPECT_EQ(opened.purgedFixtures, 0);
  EXPECT_EQ(opened.store->lastError(), HistoryStoreError::save("cannot delete"));
  // All three seeded events are still there, so the failed purge removed nothing.
  EXPECT_EQ(opened.store->eventCountNow(), 3);
}

}  // namespace
}  // namespace skeldrin::app
