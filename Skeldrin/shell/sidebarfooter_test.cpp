/*
 * Checks the footer's texts in two ways: the static headline and detail functions over tables of
 * inputs, then a live footer bound to a FleetModel that polls an HTTP server on loopback. In the
 * live tests the server's answer is set first, the watch is marked, and waiting on refresh() runs
 * one poll. The watch then gives the properties that moved since the mark, which are compared with
 * an alphabetical list.
 */
#include "Skeldrin/shell/sidebarfooter.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <memory>

#include "Skeldrin/ui/testing/propertywatch.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "tests/support/http/server.h"

namespace skeldrin::app::sidebarfooter_test {
namespace {

// Stands for the present in the tests, so that the ages in the expected texts are exact.
const QDateTime kNoon = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);

// The summary's slot count and the length of the list are set apart, so a case can show which one
// a text is drawn from: fleetOf(0, 2, 0) has two slots in its summary and none listed.
Status fleetOf(qint64 busy, qint64 summarySlots, int listed,
               std::optional<qint64> effectiveSlots = std::nullopt, bool capacity = true) {
  Status s;
  s.summary.busy = busy;
  s.summary.slots = summarySlots;
  for (int i = 0; i < listed; ++i) {
    Slot slot;
    slot.name = QStringLiteral("r%1").arg(i);
    s.slots.push_back(slot);
  }
  // A capacity without effective slots and no capacity at all are different inputs; the headline
  // falls back to the summary's slots for both.
  if (capacity) {
    Capacity c;
    c.effectiveSlots = effectiveSlots;
    s.capacity = c;
  }
  return s;
}

TEST(SidebarFooterTest, Headline) {
  struct Case {
    const char* name;
    std::optional<Status> status;
    std::optional<QString> error;
    QString want;
  };
  // Effective slots win over the summary's, so 2 busy with 4 and 6 reads "2 of 6". An error
  // changes the text only while there is no status.
  const Case cases[] = {
      {"before the first poll", std::nullopt, std::nullopt, "Connecting\u2026"},
      {"the first poll failed", std::nullopt, QString("connection refused"), "Not connected"},
      {"the plan's effective slots", fleetOf(2, 4, 4, 6), std::nullopt, "2 of 6 busy"},
      {"a plan without them", fleetOf(2, 4, 4), std::nullopt, "2 of 4 busy"},
      {"no plan", fleetOf(2, 4, 4, std::nullopt, false), std::nullopt, "2 of 4 busy"},
      {"a kept status after a failed poll", fleetOf(1, 3, 3), QString("timed out"), "1 of 3 busy"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SidebarFooterModel::headline(c.status, c.error), c.want) << c.name;
}

TEST(SidebarFooterTest, Detail) {
  const QUrl local("http://127.0.0.1:8825");
  struct Case {
    const char* name;
    std::optional<Status> status;
    std::optional<QDateTime> lastUpdated;
    QUrl baseURL;
    QString want;
  };
  // The age is kNoon less lastUpdated in its largest whole unit: 125 s gives 2m. Without both a
  // status and a time, the text is the URL's host alone, in lower case and ASCII form, with no
  // port or brackets.
  const Case cases[] = {
      {"right after the poll", fleetOf(2, 4, 4, 6), kNoon, local, "4 slots \u00b7 updated 0s ago"},
      {"three seconds on", fleetOf(2, 4, 4), kNoon.addSecs(-3), local,
       "4 slots \u00b7 updated 3s ago"},
      {"one slot", fleetOf(0, 1, 1), kNoon.addSecs(-125), local, "1 slot \u00b7 updated 2m ago"},
      // The status's own list counts, not the summary.
      {"no slots", fleetOf(0, 2, 0), kNoon.addSecs(-7200), local, "0 slots \u00b7 updated 2h ago"},
      {"nothing to age", std::nullopt, std::nullopt, local, "127.0.0.1"},
      {"a status but no time", fleetOf(0, 1, 1), std::nullopt, local, "127.0.0.1"},
      {"another machine", std::nullopt, std::nullopt, QUrl("http://Mini.Local:8825"), "mini.local"},
      {"IPv6", std::nullopt, std::nullopt, QUrl("http://[::1]:8825"), "::1"},
      {"percent-encoded", std::nullopt, std::nullopt, QUrl("http://b\u00fccher.example"),
       "xn--bcher-kva.example"},
      {"no host", std::nullopt, std::nullopt, QUrl("file:///tmp/socket"), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SidebarFooterModel::detail(c.status, c.lastUpdated, kNoon, c.baseURL), c.want)
        << c.name;
}

// The footer follows a fleet model that polls a daemon on loopback.
TEST(SidebarFooterTest, FollowsTheFleetModel) {
  testsupport::http::Server daemon;
  ASSERT_TRUE(daemon.Start());
  // One slot is listed against two in the summary, so "1 of 2 busy" and "1 slot" below can't come
  // from the same count.
  daemon.Handle([](const testsupport::http::Request&) -> testsupport::http::Reply {
    return {200, R"({"host":"mini","summary":{"slots":2,"busy":1},"slots":[{"name":"a"}]})"};
  });
  Preferences defaults(Preferences::InMemory{}, {"Skeldrin"});
  defaults.setString(pref::daemonURL.key, QString::fromStdString(daemon.URL()));
  FleetModel fleet(defaults, nullptr, BuildFlavor::developer);

  SidebarFooterModel footer;
  EXPECT_EQ(footer.headline(), "Connecting\u2026");
  EXPECT_EQ(footer.detail(), "");
  EXPECT_EQ(footer.dotTone(), ThemeColor::Error);

  testing_ui::PropertyWatch watch(&footer);
  watch.mark();
  footer.setFleet(&fleet);
  EXPECT_EQ(footer.detail(), "127.0.0.1");
  EXPECT_EQ(watch.faults(), QStringList());
  // Headline and dotTone are not told here: before its first poll the fleet gives the same values
  // as no fleet.
  EXPECT_EQ(watch.moves(), (QStringList{"baseURL", "detail", "fleet"}));
  watch.mark();
  QCoro::waitFor(fleet.refresh());
  EXPECT_EQ(watch.faults(), QStringList());
  EXPECT_EQ(watch.moves(),
            (QStringList{"detail", "dotTone", "headline", "updatedText", "updatedTone"}))
      << "a poll is told once";
  EXPECT_EQ(footer.headline(), "1 of 2 busy");
  // Only the start is compared, as this fleet is given no test clock and the age may vary.
  EXPECT_TRUE(footer.detail().startsWith("1 slot \u00b7 updated "))
      << footer.detail().toStdString();
  EXPECT_EQ(footer.dotTone(), ThemeColor::Idle);

  daemon.Stop();
  QCoro::waitFor(fleet.refresh());
  EXPECT_EQ(footer.headline(), "1 of 2 busy") << "the last status stays";
  EXPECT_EQ(footer.dotTone(), ThemeColor::Error);
}

// A poll tells each value it moved once, whatever number of the model's values moved; a poll
// that changes nothing shown tells nothing.
TEST(SidebarFooterTest, ToldOncePerPoll) {
  testsupport::http::Server daemon;
  ASSERT_TRUE(daemon.Start());
  daemon.Answer({200, R"({"host":"mini","summary":{"slots":2,"busy":1},"slots":[{"name":"a"}]})"});
  Preferences defaults(Preferences::InMemory{}, {"Skeldrin"});
  defaults.setString(pref::daemonURL.key, QString::fromStdString(daemon.URL()));
  // The fleet's clock reads this variable by reference, so assigning to it moves the model's time.
  // It is declared before the fleet and so outlives it.
  QDateTime clock = kNoon;
  FleetModel fleet(
      defaults, nullptr, BuildFlavor::developer, [&] { return clock; }, makePollTimer());
  SidebarFooterModel footer;
  footer.setFleet(&fleet);
  testing_ui::PropertyWatch watch(&footer);

  struct Poll {
    const char* name;
    const char* status;
    QStringList told;
    QString headline;
  };
  // The rows share one fleet and run in order, each told against the one before. The clock stands
  // still, so a repeated status leaves even the age as it was.
  const Poll polls[] = {
      {"the first status",
       R"({"host":"mini","summary":{"slots":2,"busy":1},"slots":[]})",
       {"detail", "dotTone", "headline", "updatedText", "updatedTone"},
       "1 of 2 busy"},
      {"the same again",
       R"({"host":"mini","summary":{"slots":2,"busy":1},"slots":[]})",
       {},
       "1 of 2 busy"},
      {"one more busy",
       R"({"host":"mini","summary":{"slots":2,"busy":2},"slots":[]})",
       {"headline"},
       "2 of 2 busy"},
  };
  for (const Poll& p : polls) {
    daemon.Answer({200, p.status});
    watch.mark();
    QCoro::waitFor(fleet.refresh());
    EXPECT_EQ(watch.faults(), QStringList()) << p.name;
    EXPECT_EQ(watch.moves(), p.told) << p.name;
    EXPECT_EQ(footer.headline(), p.headline) << p.name;
  }

  // A daemon gone: the age at the poll's start, then the failure, each value told once.
  daemon.Stop();
  // Moved on before the refresh, while the last good poll stays at kNoon: hence 10s. The kept
  // status leaves the headline out of the list.
  clock = kNoon.addSecs(10);
  watch.mark();
  QCoro::waitFor(fleet.refresh());
  EXPECT_EQ(watch.faults(), QStringList());
  EXPECT_EQ(watch.moves(),
            (QStringList{"detail", "dotTone", "errorMessage", "hasError", "updatedText"}));
  EXPECT_EQ(footer.dotTone(), ThemeColor::Error);
  EXPECT_EQ(footer.detail(), "0 slots \u00b7 updated 10s ago");
}

}  // namespace
}  // namespace skeldrin::app::sidebarfooter_test
