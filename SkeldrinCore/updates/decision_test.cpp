/*
 * Checks install windows, stored update preferences, gate decisions, retry dates and the texts
 * made from them. Nearly every test is a table of cases run by one loop, with the current time,
 * zone and locale passed in, so results do not depend on the machine's clock or settings. Instants
 * are written in UTC and windows are read in a named zone, which keeps daylight saving changes
 * unambiguous. The decision tables build their policies with standard() and count on the default
 * durations that the preferences test pins down.
 */
#include "SkeldrinCore/updates/decision.h"

#include <gtest/gtest.h>

#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/updates/policy.h"

namespace skeldrin::app {
namespace {

// One hour ahead of UTC in winter, two in summer.
const QTimeZone berlin("Europe/Berlin");
// Five hours behind UTC in winter, four in summer, with change dates that differ from Berlin's.
const QTimeZone newYork("America/New_York");
// Gives a 24-hour short time such as 05:30, which the expected texts contain literally.
const QLocale british(QLocale::English, QLocale::UnitedKingdom);

// The trailing Z in the strings makes the ISO parser return a UTC time; without it the result
// would be in the machine's local time.
QDateTime utc(const char* iso) {
  return QDateTime::fromString(QString::fromUtf8(iso), Qt::ISODate);
}
// Takes wall-clock time in the given zone, unlike utc(), which takes an instant.
QDateTime at(QTimeZone zone, int y, int mo, int d, int h, int mi = 0) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi), zone);
}

// The start hour is inside and the end hour outside: for 22-5, 04:59 is in and 05:00 is out. A
// start later than the end wraps past midnight, and equal hours cover the whole day. Clamping
// brings -3 up to 0 and 40 down to 23.
TEST(InstallWindowTest, ClampsHoursAndReadsTheHourOnly) {
  EXPECT_EQ(InstallWindow::clamped(-3, 40), (InstallWindow{0, 23}));
  const QTimeZone z = QTimeZone::utc();
  struct Case {
    InstallWindow window;
    int hour, minute;
    bool inside;
  } cases[] = {
      {{22, 5}, 23, 30, true},  {{22, 5}, 4, 59, true}, {{22, 5}, 5, 0, false},
      {{22, 5}, 21, 59, false}, {{1, 6}, 0, 59, false}, {{1, 6}, 1, 0, true},
      {{1, 6}, 5, 59, true},    {{1, 6}, 6, 0, false},  {{3, 3}, 0, 0, true},
      {{3, 3}, 17, 0, true},
  };
  // The time is built and read in the same zone, so only the hour logic is under test here.
  for (const auto& c : cases) {
    EXPECT_EQ(c.window.contains(at(z, 2026, 6, 1, c.hour, c.minute), z), c.inside)
        << c.window.startHour << "-" << c.window.endHour << " at " << c.hour << ":" << c.minute;
  }
}

// What counts is the wall-clock hour in the zone, not the time elapsed since the window opened. On
// New York's autumn change 01:30 comes twice, at 05:30Z and 06:30Z, and both are inside.
TEST(InstallWindowTest, HoursAreReadInTheZoneAcrossDaylightSavingChanges) {
  const InstallWindow night{1, 6};
  struct Case {
    const char* instant;
    QTimeZone zone;
    bool inside;
  } cases[] = {
      // Berlin springs forward on 29 March (02:00 -> 03:00) and falls back on 25 October.
      {"2026-03-29T00:30:00Z", berlin, true},   // 01:30 CET
      {"2026-03-29T01:30:00Z", berlin, true},   // 03:30 CEST
      {"2026-03-29T03:59:00Z", berlin, true},   // 05:59 CEST
      {"2026-03-29T04:00:00Z", berlin, false},  // 06:00 CEST
      {"2026-10-25T04:59:00Z", berlin, true},   // 05:59 CET
      {"2026-10-25T05:00:00Z", berlin, false},  // 06:00 CET
      {"2026-10-24T23:00:00Z", berlin, true},   // 01:00 CEST
      // New York: 8 March and 1 November.
      {"2026-03-08T06:30:00Z", newYork, true},   // 01:30 EST
      {"2026-03-08T10:00:00Z", newYork, false},  // 06:00 EDT
      {"2026-11-01T05:30:00Z", newYork, true},   // 01:30 EDT
      {"2026-11-01T06:30:00Z", newYork, true},   // 01:30 EST, the second time
      {"2026-11-01T04:59:00Z", newYork, false},  // 00:59 EDT
  };
  for (const auto& c : cases)
    EXPECT_EQ(night.contains(utc(c.instant), c.zone), c.inside) << c.instant;
}

// The opening returned is strictly later than the given instant: asked at exactly 01:00, a 1-6
// window answers 01:00 the next day. A change of offset shifts the UTC result, as in the last row,
// where 01:00 in New York moves from 05:00Z to 06:00Z.
TEST(InstallWindowTest, NextOpeningInTwoZonesAcrossBothChanges) {
  struct Case {
    InstallWindow window;
    QTimeZone zone;
    const char* after;
    const char* expected;
  } cases[] = {
      {{1, 6}, QTimeZone::utc(), "2026-06-01T07:00:00Z", "2026-06-02T01:00:00Z"},
      {{1, 6}, QTimeZone::utc(), "2026-06-01T00:30:00Z", "2026-06-01T01:00:00Z"},
      {{1, 6}, QTimeZone::utc(), "2026-06-01T01:00:00Z", "2026-06-02T01:00:00Z"},
      // 02:00 does not exist on 29 March in Berlin: the first existing time after it, 03:00 CEST.
      {{2, 5}, berlin, "2026-03-28T11:00:00Z", "2026-03-29T01:00:00Z"},
      // Across the spring change the offset changes: 01:00 CEST the day after.
      {{1, 6}, berlin, "2026-03-29T05:00:00Z", "2026-03-29T23:00:00Z"},
      // 02:00 happens twice on 25 October: the first, in summer time.
      {{2, 5}, berlin, "2026-10-24T10:00:00Z", "2026-10-25T00:00:00Z"},
      // After the first 02:00 the second one does not count: the next day.
      {{2, 5}, berlin, "2026-10-25T00:00:00Z", "2026-10-26T01:00:00Z"},
      {{2, 5}, newYork, "2026-03-07T17:00:00Z", "2026-03-08T07:00:00Z"},
      {{1, 5}, newYork, "2026-10-31T17:00:00Z", "2026-11-01T05:00:00Z"},
      {{1, 5}, newYork, "2026-11-01T05:00:00Z", "2026-11-02T06:00:00Z"},
  };
  for (const auto& c : cases) {
    // QDateTime equality compares instants, so a result held in the window's zone can match an
    // expectation in UTC.
    EXPECT_EQ(c.window.nextOpening(utc(c.after), c.zone), utc(c.expected))
        << c.after << " in " << c.zone.id().toStdString();
  }
}

// Follows the settings from storage to policy. Loading replaces an unusable maximum wait, but
// keeps hours as they were stored; the hours are clamped only when the policy is made.
TEST(UpdatePreferencesTest, LoadSaveAndPolicy) {
  Preferences defaults(Preferences::InMemory{});
  EXPECT_EQ(UpdatePreferences::load(defaults), UpdatePreferences{});
  // Zero, a negative number, not-a-number and plain text each fall back to the default of 7200 s.
  for (const char* stored : {"0", "-5", "nan", "soon"}) {
    defaults.setString(pref::updateMaxWaitSeconds.key, QString::fromUtf8(stored));
    EXPECT_EQ(UpdatePreferences::load(defaults).maxWait, 7200) << stored;
  }

  // Hours 30 and -2 are deliberately out of range: they must survive saving and loading, then
  // become 23 and 0 in the policy.
  UpdatePreferences chosen{true, 30, -2, 900};
  chosen.save(defaults);
  // The switch is stored as the text "true", so a change of format would show here.
  EXPECT_EQ(defaults.stringValue(pref::updateQuietHoursEnabled.key), u"true"_qs);
  const auto loaded = UpdatePreferences::load(defaults);
  EXPECT_EQ(loaded, chosen);  // hours unclamped
  const GatePolicy policy = loaded.policy(berlin);
  EXPECT_EQ(policy.installWindow, (InstallWindow{23, 0}));
  EXPECT_EQ(policy.maxWait, 900);
  // This and the next two durations are not part of the preferences set above; they are the
  // policy's own defaults, which the retry and decision tables rely on.
  EXPECT_EQ(policy.pollInterval, 5);
  EXPECT_EQ(policy.retryAfterTimeout, 21600);
  EXPECT_EQ(policy.minRedrainAfterTimeout, 3600);
  EXPECT_EQ(policy.zone, berlin);

  // With quiet hours off the policy has no window at all, although the hours are still set.
  chosen.quietHoursEnabled = false;
  EXPECT_EQ(chosen.policy(berlin).installWindow, std::nullopt);
}

// A policy with default durations, of which only the window and the zone vary. Without a window,
// the time of day plays no part.
GatePolicy standard(std::optional<InstallWindow> window = {}, QTimeZone zone = QTimeZone::utc()) {
  GatePolicy p;
  p.installWindow = window;
  p.zone = zone;
  return p;
}

// Rows are arranged around the priority of the tests in decide(): window, unreachable, drained,
// idle, then time-out. Several snapshots satisfy two of them at once, so swapping two tests in the
// code makes a row fail.
TEST(GateDecisionTest, DecideTable) {
  const QDateTime now = utc("2026-06-01T03:00:00Z");
  // Exactly the default maxWait before now. Shifting it by one second either way gives waits of
  // 7199 s, which goes on, and 7201 s, which is deferred.
  const QDateTime started = now.addSecs(-7200);
  const auto active = DaemonMode::active;
  struct Case {
    const char* name;
    // Braced values are in the order mode, running jobs, unreachable; empty braces mean that the
    // value is unknown.
    DaemonSnapshot snapshot;
    GatePolicy policy;
    // When the wait began. Most rows use now, a wait of zero, so that a time-out cannot hide the
    // result under test.
    std::optional<QDateTime> since;
    GateDecision expected;
  } cases[] = {
      {"unreachable beats mode and count",
       {active, 5, u"refused"_qs},
       standard(),
       now,
       GateDecision::installNow(InstallReason::daemonUnreachable(u"refused"_qs))},
      {"drained with jobs",
       {DaemonMode::drained, 4, {}},
       standard(),
       now,
       GateDecision::installNow(InstallReason::drained())},
      {"draining and idle",
       {DaemonMode::draining, 0, {}},
       standard(),
       now,
       GateDecision::installNow(InstallReason::noRunningJobs())},
      {"idle without mode",
       {{}, 0, {}},
       standard(),
       now,
       GateDecision::installNow(InstallReason::noRunningJobs())},
      {"nothing known waits", {}, standard(), now, GateDecision::waitForDrain({})},
      {"nothing known times out at exactly maxWait",
       {},
       standard(),
       started,
       GateDecision::deferUntilIdleWindow(DeferReason::timedOut({}))},
      {"busy just inside maxWait",
       {active, 2, {}},
       standard(),
       started.addSecs(1),
       GateDecision::waitForDrain(2)},
      {"busy times out with its count",
       {active, 2, {}},
       standard(),
       started.addSecs(-1),
       GateDecision::deferUntilIdleWindow(DeferReason::timedOut(2))},
      {"negative count is busy", {active, -1, {}}, standard(), now, GateDecision::waitForDrain(-1)},
      {"no start never times out",
       {active, 2, {}},
       standard(),
       std::nullopt,
       GateDecision::waitForDrain(2)},
      {"clock set back keeps waiting",
       {active, 2, {}},
       standard(),
       now.addDays(1),
       GateDecision::waitForDrain(2)},
      {"outside the window beats unreachable",
       {{}, {}, u"down"_qs},
       standard(InstallWindow{4, 6}),
       now,
       GateDecision::deferUntilIdleWindow(
           DeferReason::outsideInstallWindow(utc("2026-06-01T04:00:00Z")))},
      {"outside the window beats drained",
       {DaemonMode::drained, {}, {}},
       standard(InstallWindow{1, 3}),
       now,
       GateDecision::deferUntilIdleWindow(
           DeferReason::outsideInstallWindow(utc("2026-06-02T01:00:00Z")))},
      {"equal hours never defer",
       {DaemonMode::drained, {}, {}},
       standard(InstallWindow{9, 9}),
       now,
       GateDecision::installNow(InstallReason::drained())},
      // 03:00 UTC is 05:00 in Berlin (inside 1-6) but 23:00 in New York (outside).
      {"window read in Berlin",
       {active, 0, {}},
       standard(InstallWindow{1, 6}, berlin),
       now,
       GateDecision::installNow(InstallReason::noRunningJobs())},
      {"window read in New York",
       {active, 0, {}},
       standard(InstallWindow{1, 6}, newYork),
       now,
       GateDecision::deferUntilIdleWindow(
           DeferReason::outsideInstallWindow(utc("2026-06-01T05:00:00Z")))},
  };
  // All rows share one now of 03:00 UTC; the name printed on failure tells which rule broke.
  for (const auto& c : cases)
    EXPECT_EQ(GateDecision::decide(c.snapshot, c.policy, now, c.since), c.expected) << c.name;
}

// Window and cooldown reasons return their own date, even one a minute in the past. The time-out
// rows cover each source of a candidate, which is the window, the scheduled check or the six-hour
// default, and the one-hour minimum that applies to all three.
TEST(GateDecisionTest, RetryDates) {
  // Noon makes the window rows easy to follow: an opening at 17 is five hours away, and one at 13
  // falls exactly on the one-hour minimum.
  const QDateTime now = utc("2026-06-01T12:00:00Z");
  struct Case {
    const char* name;
    DeferReason reason;
    GatePolicy policy;
    // The next scheduled check. In the row with the 17-20 window it is only 600 s away and is
    // ignored, because the window takes precedence.
    std::optional<QDateTime> check;
    QDateTime expected;
  } cases[] = {
      {"window date as it is",
       DeferReason::outsideInstallWindow(now.addSecs(60)),
       standard(),
       {},
       now.addSecs(60)},
      {"cooldown date as it is",
       DeferReason::cooldown(now.addSecs(-60)),
       standard(),
       {},
       now.addSecs(-60)},
      {"time-out alone: six hours", DeferReason::timedOut(3), standard(), {}, now.addSecs(21600)},
      {"check sooner than the cooldown: one hour", DeferReason::timedOut(3), standard(),
       now.addSecs(600), now.addSecs(3600)},
      {"check later than the cooldown", DeferReason::timedOut(3), standard(), now.addSecs(9000),
       now.addSecs(9000)},
      {"window opening in five hours", DeferReason::timedOut(3), standard(InstallWindow{17, 20}),
       now.addSecs(600), now.addSecs(5 * 3600)},
      {"window opening as the cooldown ends",
       DeferReason::timedOut(3),
       standard(InstallWindow{13, 20}),
       {},
       now.addSecs(3600)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.reason.retryDate(now, c.policy, c.check), c.expected) << c.name;
  // 02:00 does not exist on New York's spring change: the window opens at 03:00 EDT.
  EXPECT_EQ(DeferReason::timedOut({}).retryDate(utc("2026-03-07T20:00:00Z"),
                                                standard(InstallWindow{2, 5}, newYork), {}),
            utc("2026-03-08T07:00:00Z"));
}

// Compares whole strings, because the status line is shown to users and the history line is stored
// as text. Both take the zone and the locale from the caller.
TEST(GateDecisionTest, StatusAndHistoryTexts) {
  EXPECT_EQ(GateDecision::waitingText({}), u"Waiting for running jobs to finish"_qs);
  // Zero takes the plural; only 1 drops the "s".
  EXPECT_EQ(GateDecision::waitingText(0), u"Waiting for 0 running jobs"_qs);
  EXPECT_EQ(GateDecision::waitingText(1), u"Waiting for 1 running job"_qs);
  EXPECT_EQ(GateDecision::waitingText(12), u"Waiting for 12 running jobs"_qs);

  // The same instant reads as a different time of day in each zone, with and without DST.
  const QDateTime winter = utc("2026-01-15T04:30:00Z");
  // 04:30 UTC is 05:30 in Berlin and 23:30 the evening before in New York in January, but 06:30
  // and 00:30 in July.
  const QDateTime summer = utc("2026-07-15T04:30:00Z");
  struct Case {
    GateDecision decision;
    QTimeZone zone;
    QString text;
  } cases[] = {
      {GateDecision::installNow(InstallReason::noRunningJobs()), berlin,
       u"No running jobs, installing update"_qs},
      {GateDecision::installNow(InstallReason::drained()), berlin,
       u"Fleet drained, installing update"_qs},
      {GateDecision::installNow(InstallReason::daemonUnreachable(u"connection refused"_qs)), berlin,
       u"Daemon unreachable (connection refused), installing update"_qs},
      {GateDecision::waitForDrain(3), berlin, u"Waiting for 3 running jobs"_qs},
      {GateDecision::deferUntilIdleWindow(DeferReason::outsideInstallWindow(winter)), berlin,
       u"Update deferred to quiet hours (opens 05:30)"_qs},
      {GateDecision::deferUntilIdleWindow(DeferReason::outsideInstallWindow(summer)), berlin,
       u"Update deferred to quiet hours (opens 06:30)"_qs},
      {GateDecision::deferUntilIdleWindow(DeferReason::outsideInstallWindow(winter)), newYork,
       u"Update deferred to quiet hours (opens 23:30)"_qs},
      {GateDecision::deferUntilIdleWindow(DeferReason::outsideInstallWindow(summer)), newYork,
       u"Update deferred to quiet hours (opens 00:30)"_qs},
      {GateDecision::deferUntilIdleWindow(DeferReason::timedOut(1)), berlin,
       u"Update deferred: waiting for 1 running job"_qs},
      {GateDecision::deferUntilIdleWindow(DeferReason::timedOut({})), berlin,
       u"Update deferred: waiting for running jobs to finish"_qs},
      {GateDecision::deferUntilIdleWindow(DeferReason::cooldown(summer)), newYork,
       u"Update deferred: jobs ran too long; retrying after 00:30"_qs},
  };
  // The zone varies by row while the locale stays fixed, so a difference in time of day comes from
  // the zone alone.
  for (const auto& c : cases)
    EXPECT_EQ(c.decision.statusText(c.zone, british), c.text);

  // Drained and idle installs share one text, while an unreachable daemon adds its reason.
  // Deferred rows repeat the status line after "deferred: ", which doubles the word on purpose of
  // reuse.
  struct History {
    UpdateOutcome outcome;
    QString text;
  } history[] = {
      {UpdateOutcome::installed(InstallReason::drained()), u"installed"_qs},
      {UpdateOutcome::installed(InstallReason::noRunningJobs()), u"installed"_qs},
      {UpdateOutcome::installed(InstallReason::daemonUnreachable(u"timed out"_qs)),
       u"installed (daemon unreachable: timed out)"_qs},
      {UpdateOutcome::deferred(DeferReason::timedOut(1)),
       u"deferred: Update deferred: waiting for 1 running job"_qs},
      {UpdateOutcome::deferred(DeferReason::cooldown(winter)),
       u"deferred: Update deferred: jobs ran too long; retrying after 05:30"_qs},
      {UpdateOutcome::failed(u"disk full"_qs), u"failed: disk full"_qs},
      {UpdateOutcome::noUpdate(), u"no-update"_qs},
  };
  // Berlin is used throughout, so the winter cooldown reads 05:30 here too.
  for (const auto& h : history)
    EXPECT_EQ(h.outcome.historyString(berlin, british), h.text);
}

}  // namespace
}  // namespace skeldrin::app
