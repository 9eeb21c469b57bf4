// One poll redraws each fleet page once. A poll's start moves the fleet's time on and its answer
// moves it again with the new status: a page that redrew at each of them would change every row
// whose age counts from the poll's time twice, and build all of its rows three times.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTimeZone>

#include "Skeldrin/pages/overviewmodel.h"
#include "Skeldrin/pages/runnersmodel.h"
#include "Skeldrin/pages/runsmodel.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "tests/support/app/pagesdaemon.h"

namespace skeldrin::app {
namespace {

using testing_pages::PagesDaemon;
using testing_pages::slotJSON;

const QDateTime kPolledFrom = QDateTime::fromSecsSinceEpoch(1'780'000'000, QTimeZone::utc());

TEST(PagePollsTest, OnePollChangesEachPagesRowsOnce) {
  PagesDaemon daemon;
  ASSERT_TRUE(daemon.started);
  const QString since = kPolledFrom.toString(Qt::ISODate);
  daemon.setStatus(
      {{"host", "mini"},
       {"slots", QJsonArray{slotJSON("mini-1", "idle", "acme/web", {{"stateSince", since}})}},
       {"events", QJsonArray{QJsonObject{{"seq", 1},
                                         {"time", since},
                                         {"slot", "mini-1"},
                                         {"kind", "job_finished"},
                                         {"message", "Job 1 completed"}}}},
       {"runs", QJsonArray{QJsonObject{
                    {"id", 1}, {"repo", "acme/web"}, {"status", "queued"}, {"createdAt", since}}}},
       {"pools", QJsonArray{QJsonObject{{"target", "acme/web"}}}}});

  // Every reading of the clock is a minute on, so every redraw gives the ages new texts.
  Preferences defaults(Preferences::InMemory{}, {"Skeldrin"});
  defaults.setString(pref::daemonURL.key, QString::fromStdString(daemon.server.URL()));
  int readings = 0;
  FleetModel fleet(
      defaults, nullptr, BuildFlavor::developer,
      [&] { return kPolledFrom.addSecs(60 * ++readings); }, nullptr);
  FleetActions actions(&fleet);
  AppServices services(AppServices::Duties{.fleet = &fleet, .actions = &actions});
  OverviewModel overview;
  overview.setServices(&services);
  RunnersModel runners;
  runners.setServices(&services);
  RunsModel runs;
  runs.setFleet(&fleet);
  QCoro::waitFor(fleet.refresh());

  const struct {
    const char* page;
    QAbstractItemModel* rows;
  } pages[] = {{"Overview", overview.events()}, {"Runners", runners.rows()}, {"Runs", runs.rows()}};
  std::vector<std::unique_ptr<QSignalSpy>> changes;
  for (const auto& p : pages) {
    ASSERT_EQ(p.rows->rowCount(), 1) << p.page;
    changes.push_back(std::make_unique<QSignalSpy>(p.rows, &QAbstractItemModel::dataChanged));
  }
  QCoro::waitFor(fleet.refresh());
  for (size_t i = 0; i < std::size(pages); ++i) {
    EXPECT_EQ(changes[i]->count(), 1) << pages[i].page;
    changes[i]->clear();
  }

  // The same holds when the daemon does not answer: the answer is the error.
  daemon.server.Stop();
  QCoro::waitFor(fleet.refresh());
  ASSERT_TRUE(fleet.errorMessage().has_value());
  for (size_t i = 0; i < std::size(pages); ++i)
    EXPECT_EQ(changes[i]->count(), 1) << pages[i].page;
}

}  // namespace
}  // namespace skeldrin::app
