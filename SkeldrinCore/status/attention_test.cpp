/*
 * Checks the attention list and the fleet counts against hand-built snapshots. The list tests go
 * from the gate (is a fleet configured at all) through the order of the items to the text of each
 * kind: polls, retrying slots and capacity warnings. Some compare only ids, where order and
 * presence matter, and others compare whole items, which also fixes title, detail and action. The
 * count tests cover the choice between plan and summary and the limits of the fraction.
 */
#include "SkeldrinCore/status/attention.h"

#include <gtest/gtest.h>

#include "SkeldrinCore/status/testing/fixtures.h"
#include "internal/fleet/fleet.h"
#include "internal/fleet/sentences.h"

namespace skeldrin::app {
namespace {

using Action = AttentionItem::Action;

// Reduces a list to its ids, so that a test of order or presence does not break when a title is
// reworded.
std::vector<QString> attentionIds(const std::vector<AttentionItem>& items) {
  std::vector<QString> ids;
  for (const AttentionItem& i : items)
    ids.push_back(i.id);
  return ids;
}

// Something of every kind: a failing pool, a retrying slot and a capacity warning.
Status troubledFleet() {
  // Tests rely on this snapshot yielding exactly three items: one pool, one slot in backoff and
  // one warning. Adding another trouble here changes the id lists they expect.
  Status s = fixture::fleet(1, 3);
  s.pools = {fixture::pool("acme/web", "list runners: HTTP 404")};
  s.slots = {fixture::slot("r1", SlotState::backoff, "exit status 1")};
  s.capacity = Capacity{.maxSlots = 4, .warnings = {"disk is nearly full"}};
  return s;
}

// The gate comes before everything else: neither a troubled snapshot nor a failed poll gets
// through it, together or alone.
TEST(FleetAttentionTest, NothingForAFleetThatIsNotConfigured) {
  EXPECT_TRUE(FleetAttention::items(troubledFleet(), QString("refused"), false).empty());
  EXPECT_TRUE(FleetAttention::items(std::nullopt, QString("refused"), false).empty());
}

TEST(FleetAttentionTest, ConfiguredByTourFileOrAnotherMachine) {
  struct Case {
    bool tour;
    bool file;
    const char* url;
    bool want;
  };
  // The first four rows have neither tour nor file, so the address alone decides, and each
  // spelling of loopback counts as this computer. The next two keep a loopback address and turn on
  // one flag each, which shows that either flag is enough.
  const Case cases[] = {
      {false, false, "http://127.0.0.1:8825", false},
      {false, false, "http://localhost:8825", false},
      {false, false, "http://LOCALHOST:8825", false},
      {false, false, "http://[::1]:8825", false},
      {true, false, "http://127.0.0.1:8825", true},
      {false, true, "http://127.0.0.1:8825", true},
      // Another name or address is another machine, even one that reaches this computer.
      {false, false, "http://127.0.0.2:8825", true},
      {false, false, "http://mini.local:8825", true},
      {false, false, "http://[::ffff:127.0.0.1]:8825", true},
      // No host at all is none of the loopback names either.
      {false, false, "file:///tmp/x", true},
  };
  // The row is printed with a failure because the cases have no names of their own.
  for (const Case& c : cases) {
    EXPECT_EQ(FleetAttention::isConfigured(c.tour, c.file, QUrl(QString::fromUtf8(c.url))), c.want)
        << c.tour << " " << c.file << " " << c.url;
  }
}

TEST(FleetAttentionTest, ALostDaemonComesFirst) {
  const QString refused = "Daemon unreachable: connection refused (is the daemon running?)";
  EXPECT_EQ(FleetAttention::items(std::nullopt, refused, true),
            (std::vector<AttentionItem>{{"fetch", "Skeldrin's background service isn't answering.",
                                         refused, std::nullopt}}));
  // No snapshot and no error, as before a first poll has ended, is not reported as trouble.
  EXPECT_TRUE(FleetAttention::items(std::nullopt, std::nullopt, true).empty());

  // With a stale snapshot the fetch item leads what that snapshot yields.
  const std::vector<AttentionItem> items = FleetAttention::items(troubledFleet(), refused, true);
  // These ids pin the whole order: the failed poll, the pool, the retrying slot, then the first
  // warning, whose number starts at 0.
  EXPECT_EQ(attentionIds(items),
            (std::vector<QString>{"fetch", "poll-acme/web", "backoff", "capacity-0"}));
  // The same error text gets another title once a snapshot exists, since the numbers still on
  // screen may then be old.
  EXPECT_EQ(items.front(),
            (AttentionItem{"fetch",
                           "Lost contact with the background service; numbers may be out of date.",
                           refused, std::nullopt}));

  // An empty poll-error text still means the poll failed.
  EXPECT_EQ(attentionIds(FleetAttention::items(std::nullopt, QString(), true)),
            std::vector<QString>{"fetch"});
  // Without a fetch error the remaining items keep their order and their ids.
  EXPECT_EQ(attentionIds(FleetAttention::items(troubledFleet(), std::nullopt, true)),
            (std::vector<QString>{"poll-acme/web", "backoff", "capacity-0"}));
}

TEST(FleetAttentionTest, OneItemPerFailingPoolInSnapshotOrder) {
  Status s = fixture::fleet(0, 0);
  // An item needs both a target and a non-empty error. The first three pools lack one or the other
  // and are skipped; the last two stay in the order of the snapshot, not sorted by severity or
  // name.
  s.pools = {fixture::pool("o/quiet"), fixture::pool("o/empty-error", ""),
             fixture::pool("", "HTTP 404"),
             fixture::pool("org:acme", "list runners: HTTP 403: SAML enforcement"),
             fixture::pool("o/gone", "GET /repos/o/gone: HTTP 404")};
  EXPECT_EQ(attentionIds(FleetAttention::items(s, std::nullopt, true)),
            (std::vector<QString>{"poll-org:acme", "poll-o/gone"}));
}

TEST(FleetAttentionTest, APollItemTakesTheMostSevereOfItsParts) {
  struct Case {
    const char* error;
    const char* titleStart;
    std::optional<Action> action;
  };
  // The first row joins a rate limit and a SAML refusal: the refusal wins, and it offers no button
  // because the settings cannot mend it. In the second row 404 outranks 502 although it comes
  // later. The 403 rows show that the words before the code choose the title: bare, for runs, or
  // for runners.
  const Case cases[] = {
      {"list runners: HTTP 429; list active runs: HTTP 403: SAML enforcement",
       "The GitHub token isn't authorized for o/r", std::nullopt},
      {"HTTP 502; HTTP 404", "GitHub can't find o/r", Action::openFleetSettings},
      // Split at "; " only: "HTTP 502;HTTP 404" is one part whose first code is 502.
      {"HTTP 502;HTTP 404", "Can't check GitHub for o/r", std::nullopt},
      {"timeout", "Can't check GitHub for o/r", std::nullopt},
      {"HTTP 429", "GitHub is rate-limiting requests for o/r", std::nullopt},
      {"HTTP 403", "GitHub token is missing a permission for o/r", Action::openFleetSettings},
      {"list active runs: HTTP 403", "GitHub token can't read workflow runs for o/r",
       Action::openFleetSettings},
      {"list runners: HTTP 403", "GitHub token can't manage self-hosted runners for o/r",
       Action::openFleetSettings},
      {"HTTP 401", "GitHub rejected the token for o/r", Action::openFleetSettings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const AttentionItem item = FleetAttention::pollItem("o/r", c.error);
    EXPECT_EQ(item.id, "poll-o/r");
    // Only the start is compared, so the advice that ends a title can change without touching this
    // table.
    EXPECT_TRUE(item.title.startsWith(QString::fromUtf8(c.titleStart))) << item.title.toStdString();
    // The title reflects the worst part, but the detail keeps the whole error, here unchanged
    // because none of these texts holds advice to rewrite.
    EXPECT_EQ(item.detail, c.error);
    EXPECT_EQ(item.action, c.action);
  }
}

TEST(FleetAttentionTest, RetryingSlotsMakeOneItem) {
  Status three = fixture::fleet(0, 4);
  // Three of four slots are in backoff. r2 is idle, so its old failure is left out; r3 has no
  // error, so it counts towards the 3 but gives no line, which leaves two lines in the detail.
  three.slots = {fixture::slot("r1", SlotState::backoff, "exit status 1"),
                 fixture::slot("r2", SlotState::idle, "old failure"),
                 fixture::slot("r3", SlotState::backoff),
                 fixture::slot("r4", SlotState::backoff, "jit config: HTTP 422")};
  EXPECT_EQ(FleetAttention::items(three, std::nullopt, true),
            (std::vector<AttentionItem>{{"backoff", "3 runners are retrying after errors.",
                                         "r1: exit status 1\nr4: jit config: HTTP 422",
                                         Action::showRunners}}));

  Status one = fixture::fleet(0, 1);
  one.slots = {fixture::slot("r1", SlotState::backoff)};
  // The singular title has its own wording. With no error to list, the detail is present but empty
  // rather than absent.
  EXPECT_EQ(FleetAttention::items(one, std::nullopt, true),
            (std::vector<AttentionItem>{
                {"backoff", "1 runner is retrying after an error.", "", Action::showRunners}}));

  // An empty error still gives the slot its line.
  one.slots = {fixture::slot("r1", SlotState::backoff, "")};
  EXPECT_EQ(FleetAttention::items(one, std::nullopt, true).at(0).detail, "r1: ");
}

// Under a title that sends the user to the settings, the details do not send them to a command
// line: the daemon's advice reads as the app's way.
TEST(FleetAttentionTest, DetailsGiveTheAppsWayToANewToken) {
  // The daemon's own text, so that rewording it cannot bring its command line into the app.
  const QString denied = QString::fromStdString(
      fleet::DescribeAPIError(fleet::APIError{.Method = "GET",
                                              .Path = "/repos/o/r/actions/runners",
                                              .Status = 403,
                                              .Message = "Resource not accessible"}
                                  .ToError()));
  // The expected text keeps the request, the status and GitHub's message; only the advice in the
  // brackets is the app's own.
  const QString inApp = QString::fromUtf8(
      "GitHub denied access: github GET /repos/o/r/actions/runners: HTTP 403: Resource not "
      "accessible (check token permissions; sign in again in Settings \u203a Fleet to store a "
      "new token)");
  // The same error goes in as a poll error and as a slot error, because the two items are built by
  // different functions and each must rewrite the advice.
  Status s = fixture::fleet(0, 1);
  s.pools = {fixture::pool("o/r", denied)};
  s.slots = {fixture::slot("r1", SlotState::backoff, denied)};
  const std::vector<AttentionItem> items = FleetAttention::items(s, std::nullopt, true);
  // Stops the test here on a wrong count, since the next lines index both items.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].title.endsWith(QString::fromUtf8("Open Settings \u203a Fleet.")));
  EXPECT_EQ(items[0].detail, inApp);
  EXPECT_EQ(items[1].detail, "r1: " + inApp);
  for (const AttentionItem& item : items)
    EXPECT_FALSE(item.detail.value_or(QString()).contains(QStringLiteral("`skeldrin setup")))
        << item.detail.value_or(QString()).toStdString();
}

TEST(FleetAttentionTest, CapacityWarningsShareTheParkedTitle) {
  Status s = fixture::fleet(0, 8);
  s.capacity = Capacity{.maxSlots = 5,
                        .limitedBy = "memory",
                        .configuredSlots = 8,
                        .effectiveSlots = 5,
                        .warnings = {"over capacity: 8 sessions configured", "disk is low"}};
  // 8 configured less 5 effective gives the 3 parked. Both warnings get this title, so only the id
  // and the detail tell the two items apart, even though the second warning is about something
  // else.
  const QString parked =
      "3 of 8 sessions are parked: this computer has room for 5 (limited by memory).";
  EXPECT_EQ(FleetAttention::items(s, std::nullopt, true),
            (std::vector<AttentionItem>{
                {"capacity-0", parked, "over capacity: 8 sessions configured", std::nullopt},
                {"capacity-1", parked, "disk is low", std::nullopt}}));
}

TEST(FleetAttentionTest, CapacityTitle) {
  struct Case {
    const char* name;
    Capacity capacity;
    const char* warning;
    const char* title;
  };
  // Parking needs both slot numbers and fewer effective than configured. The first row omits
  // limitedBy and so has no brackets; the rows after it each miss one condition and fall back to
  // the warning with a capital first letter. The last rows check that an empty warning stays
  // empty, that a letter outside ASCII is raised too, and that the rest of the text is left as it
  // is.
  const Case cases[] = {
      {"parked without a limit",
       {.maxSlots = 2, .configuredSlots = 3, .effectiveSlots = 2},
       "w",
       "1 of 3 sessions are parked: this computer has room for 2."},
      {"no configured slots", {.maxSlots = 2, .effectiveSlots = 2}, "disk is low", "Disk is low"},
      {"no effective slots", {.maxSlots = 2, .configuredSlots = 3}, "disk is low", "Disk is low"},
      {"none parked",
       {.maxSlots = 4, .limitedBy = "memory", .configuredSlots = 4, .effectiveSlots = 4},
       "overcommitted: running 4 sessions",
       "Overcommitted: running 4 sessions"},
      {"more room than configured",
       {.maxSlots = 9, .configuredSlots = 4, .effectiveSlots = 9},
       "already Upper",
       "Already Upper"},
      {"empty warning", {.maxSlots = 1}, "", ""},
      {"only the first letter", {.maxSlots = 1}, "\u00e9tat CPU", "\u00c9tat CPU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FleetAttention::capacityTitle(c.capacity, QString::fromUtf8(c.warning)),
              QString::fromUtf8(c.title));
  }
}

TEST(FleetCountsTest, FromTheSummaryAndThePlan) {
  Status s{.summary = {.slots = 6, .busy = 2, .queuedRuns = 3, .jobsCompleted = 41}};
  // The values stand in field order: running, capacity, configured, queued, jobs done. Without a
  // plan the summary's 6 slots serve as both capacity and configured.
  EXPECT_EQ(FleetCounts::from(s), (FleetCounts{2, 6, 6, 3, 41}));
  s.capacity = Capacity{.maxSlots = 4, .configuredSlots = 6, .effectiveSlots = 4};
  EXPECT_EQ(FleetCounts::from(s), (FleetCounts{2, 4, 6, 3, 41}));
  // The plan now lacks its configured slots, so that number returns to the summary's 6 while
  // capacity stays at the plan's 4.
  s.capacity = Capacity{.maxSlots = 4, .effectiveSlots = 4};
  EXPECT_EQ(FleetCounts::from(s), (FleetCounts{2, 4, 6, 3, 41}));
  // The reverse case: capacity comes from the summary's 6 although maxSlots is 4, because maxSlots
  // is not used as a substitute for the effective slots.
  s.capacity = Capacity{.maxSlots = 4, .configuredSlots = 7};
  EXPECT_EQ(FleetCounts::from(s), (FleetCounts{2, 6, 7, 3, 41}));
}

TEST(FleetCountsTest, RunningFractionAndLine) {
  struct Case {
    qint64 running;
    qint64 capacity;
    double fraction;
    const char* line;
  };
  // Zero and negative capacities give a fraction of 0, and 5 of 4 is held at 1. The line is not
  // clamped: it shows the raw numbers even where the fraction hides them.
  for (const Case& c : {Case{2, 4, 0.5, "2 of 4 busy"}, Case{0, 0, 0, "0 of 0 busy"},
                        Case{3, 0, 0, "3 of 0 busy"}, Case{1, -2, 0, "1 of -2 busy"},
                        Case{5, 4, 1, "5 of 4 busy"}, Case{1, 3, 1.0 / 3, "1 of 3 busy"}}) {
    const FleetCounts counts{.running = c.running, .capacity = c.capacity};
    EXPECT_DOUBLE_EQ(counts.runningFraction(), c.fraction) << c.line;
    EXPECT_EQ(counts.runningLine(), c.line);
  }
}

}  // namespace
}  // namespace skeldrin::app
