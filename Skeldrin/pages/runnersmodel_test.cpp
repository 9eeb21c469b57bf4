/*
 * Checks the Runners page in two layers. The free functions that build stat cards, rows and status
 * details are called directly with hand-made slots and statuses, and the column list is laid out
 * at chosen widths. The model tests then drive a real RunnersModel over a fake daemon: a test sets
 * a status, polls once, and reads the rows, chips and target cards that came out, or watches their
 * change signals. The recycle tests send requests through the same services and wait for the
 * answer, because a request ends only as the event loop runs.
 */
#include "Skeldrin/pages/runnersmodel.h"

#include <gtest/gtest.h>

#include <QMetaEnum>
#include <QSignalSpy>
#include <QTimeZone>

#include "Skeldrin/pages/targetstrip.h"
#include "Skeldrin/ui/fmt.h"
#include "internal/fleet/sentences.h"
#include "tests/support/app/pagesdaemon.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {

// The error the daemon parks a slot with.
const QString kParked =
    QString::fromStdString(fleet::OverCapacity(fleet::CapacitySummary(2, "memory")));

// A row as the failure message shows it.
void PrintTo(const RunnerRow& r, std::ostream* os) {
  *os << QStringList{r.name,
                     r.secondary,
                     r.stateTitle,
                     QMetaEnum::fromType<ThemeColor>().valueToKey(static_cast<int>(r.tone)),
                     r.detail,
                     r.statusTooltip,
                     QMetaEnum::fromType<RunnerJobKind>().valueToKey(static_cast<int>(r.jobKind)),
                     r.job,
                     r.lastError,
                     QString::number(r.jobs),
                     r.recycling ? "recycling" : "-"}
             .join(" | ")
             .toStdString();
}

namespace {

using testing_pages::PagesDaemon;
using testing_pages::slotJSON;
using testing_shell::ShellFixture;
using testsupport::eventually;

// A fixed time passed in as now keeps the durations exact: a slot busy since 125 seconds before it
// always reads "for 2m", whatever the clock says during the run.
const QDateTime kRunnersNow = QDateTime::fromSecsSinceEpoch(1'780'000'000, QTimeZone::utc());

// The lastError key is left out when there is no error, so such a target carries no error field at
// all rather than an empty string.
QJsonObject targetJSON(const QString& target, int busy, int idle, int queued,
                       const QString& lastError = {}) {
  QJsonObject t{{"target", target}, {"busy", busy}, {"idle", idle}, {"queued", queued}};
  if (!lastError.isEmpty()) t.insert("lastError", lastError);
  return t;
}

// Names come out in the order the table shows them, so one comparison checks both which rows
// passed the filters and how they were grouped.
std::vector<QString> names(const RunnersModel& model) {
  std::vector<QString> out;
  for (const RunnerRow& row : model.rowList())
    out.push_back(row.name);
  return out;
}

// A page over the fake daemon, polled once per status the test sets.
struct RunnersFixture {
  // The body runs after the members are built, so the model gets services that already exist. No
  // poll has been waited for yet: a test calls show() before it reads any rows.
  RunnersFixture() { model.setServices(shell.services); }
  void show(QJsonObject status) {
    daemon.setStatus(std::move(status));
    // Blocks until the poll has finished, which lets the tests read the model straight after
    // show() without waiting for anything else.
    QCoro::waitFor(shell.fleet->refresh());
  }
  // The order of the members matters: shell is built from the daemon's URL, so the daemon comes
  // first. Destruction runs the other way, so the model goes before the services it follows and
  // the daemon goes last.
  PagesDaemon daemon;
  ShellFixture shell{daemon.server.URL(), false};
  RunnersModel model;
};

TEST(RunnersStatsTest, WithAndWithoutStatusOrCapacity) {
  // Without a status the four cards keep their places and captions and show a dash for the value.
  // The Busy card still has a progress of 0.0, not none, while the other three have no progress at
  // all.
  const StatCardData noStatus[] = {
      {"Busy", "\u2013", std::nullopt, "running a job", 0.0},
      {"Slots", "\u2013"},
      {"Jobs done", "\u2013", std::nullopt, "across all runners"},
      {"Failures", "\u2013", std::nullopt, "runner errors"},
  };
  EXPECT_EQ(runnerStats(std::nullopt),
            std::vector<StatCardData>(std::begin(noStatus), std::end(noStatus)));

  Status status;
  // The summary says 4 slots but only three are listed below, so "of 4" can come from the summary
  // alone. The totals add up over the listed slots, with c counting as zero: 5 + 7 + 0 = 12 jobs
  // and 1 + 2 + 0 = 3 failures.
  status.summary.slots = 4;
  status.summary.busy = 3;
  status.slots = {Slot{.name = "a", .jobsCompleted = 5, .failures = 1},
                  Slot{.name = "b", .jobsCompleted = 7, .failures = 2}, Slot{.name = "c"}};
  struct Case {
    const char* name;
    std::optional<Capacity> capacity;
    QString unit;
    QString slotsCaption;
    double progress;
  };
  // The limit is effectiveSlots when the capacity block has one, else the summary's slots;
  // maxSlots shows up in no card. Progress is the 3 busy ones over that limit: 3/4 = 0.75 and 3/6
  // = 0.5, while 3/2 = 1.5 is held at 1.0. A limit of 0 gives 0.0 instead of a division by zero.
  const Case cases[] = {
      {"no capacity block: the summary's slots", std::nullopt, "of 4", "4 can run at once", 0.75},
      {"a block without effectiveSlots", Capacity{.maxSlots = 8}, "of 4", "4 can run at once",
       0.75},
      {"effective slots", Capacity{.maxSlots = 8, .effectiveSlots = 6}, "of 6", "6 can run at once",
       0.5},
      {"more busy than effective: clamped", Capacity{.maxSlots = 8, .effectiveSlots = 2}, "of 2",
       "2 can run at once", 1.0},
      {"none effective", Capacity{.maxSlots = 8, .effectiveSlots = 0}, "of 0", "0 can run at once",
       0.0},
  };
  for (const Case& c : cases) {
    status.capacity = c.capacity;
    const auto cards = runnerStats(status);
    // An assertion that ends the test, because the lines below index the cards and would read past
    // the end of a shorter list.
    ASSERT_EQ(cards.size(), 4u) << c.name;
    EXPECT_EQ(cards[0], (StatCardData{"Busy", "3", c.unit, "running a job", c.progress})) << c.name;
    EXPECT_EQ(cards[1], (StatCardData{"Slots", "3", std::nullopt, c.slotsCaption})) << c.name;
    EXPECT_EQ(cards[2], (StatCardData{"Jobs done", "12", std::nullopt, "across all runners"}))
        << c.name;
    EXPECT_EQ(cards[3], (StatCardData{"Failures", "3", std::nullopt, "runner errors"})) << c.name;
  }
}

TEST(RunnersRowTest, Cells) {
  Status withTargets;
  // An empty list still counts as listing targets. That is what makes a slot without a pool read
  // "Switching…" in the second case, where a plain Status{} leaves the pool label out.
  withTargets.targets = std::vector<TargetStatus>{};
  struct Case {
    const char* name;
    Slot slot;
    std::optional<Status> status;
    RunnerRow want;
  };
  // Two rules run through these cases. The tooltip is the last error when there is one, else the
  // state's title. And a stopped slot reads "Parked" only with the daemon's over-capacity error:
  // mini-3 and mini-4 are both stopped with an error, but "exit 1" leaves mini-4 at "Stopped".
  // Slots without stateSince get an empty detail.
  const Case cases[] = {
      {"no pool nor runner name, no target list: the name alone",
       Slot{.name = "mini-1", .state = SlotState::idle},
       Status{},
       {"mini-1", "", "Idle", ThemeColor::Idle, "", "Idle", RunnerJobKind::None, "\u2014", "", 0,
        false}},
      {"no pool in a status that lists targets",
       Slot{.name = "mini-1", .runnerName = "mini-1-ab12", .state = SlotState::provisioning},
       withTargets,
       {"mini-1", "Switching\u2026 \u00b7 mini-1-ab12", "Starting", ThemeColor::Warning, "",
        "Starting", RunnerJobKind::None, "\u2014", "", 0, false}},
      {"busy with a job",
       Slot{.name = "mini-2",
            .pool = "acme/web",
            .runnerName = "mini-2-ff",
            .state = SlotState::busy,
            .stateSince = kRunnersNow.addSecs(-125),
            .currentJob = "build (ubuntu)",
            .jobsCompleted = 4},
       Status{},
       {"mini-2", "acme/web \u00b7 mini-2-ff", "Busy", ThemeColor::Busy, "for 2m", "Busy",
        RunnerJobKind::Job, "build (ubuntu)", "", 4, true}},
      {"parked: stopped with a last error",
       Slot{
           .name = "mini-3", .pool = "acme/web", .state = SlotState::stopped, .lastError = kParked},
       Status{},
       // The error in its own column, the job column a dash.
       {"mini-3", "acme/web", "Parked", ThemeColor::Faint, "", kParked, RunnerJobKind::None,
        "\u2014", kParked, 0, false}},
      {"stopped by a pause, with an old error",
       Slot{.name = "mini-4", .state = SlotState::stopped, .lastError = "exit 1"},
       Status{},
       {"mini-4", "", "Stopped", ThemeColor::Faint, "", "exit 1", RunnerJobKind::None, "\u2014",
        "exit 1", 0, false}},
      {"recycling",
       Slot{.name = "m", .state = SlotState::recycling},
       Status{},
       {"m", "", "Recycling", ThemeColor::Transition, "", "Recycling", RunnerJobKind::None,
        "\u2014", "", 0, false}},
      {"retrying",
       Slot{.name = "m", .state = SlotState::backoff, .lastError = "boom"},
       Status{},
       {"m", "", "Retrying", ThemeColor::Error, "", "boom", RunnerJobKind::None, "\u2014", "boom",
        0, false}},
      {"unknown",
       Slot{.name = "m", .state = SlotState::unknown},
       Status{},
       {"m", "", "Unknown", ThemeColor::Faint, "", "Unknown", RunnerJobKind::None, "\u2014", "", 0,
        false}},
  };
  for (const Case& c : cases) {
    // The flag is an input of runnerRow and not worked out from the slot, so it is taken from the
    // expected row. It stands for a request this page sent: the slot whose state is recycling
    // expects false, the busy one true.
    const bool recycling = c.want.recycling;
    EXPECT_EQ(runnerRow(c.slot, c.status, kRunnersNow, recycling), c.want) << c.name;
  }
}

TEST(RunnersRowTest, RetryCountdownThenTimeInState) {
  Slot slot{.name = "m", .state = SlotState::backoff, .stateSince = kRunnersNow.addSecs(-40)};
  // Part seconds are cut off, not rounded: 600 ms left reads "0s" and 12,900 ms reads "12s". The
  // countdown needs a retry time later than now, so a retry due at exactly now already falls back
  // to the 40 seconds in the state.
  slot.nextRetryAt = kRunnersNow.addMSecs(600);
  EXPECT_EQ(runnerStateDetail(slot, kRunnersNow), "retry in 0s");
  slot.nextRetryAt = kRunnersNow.addMSecs(12'900);
  EXPECT_EQ(runnerStateDetail(slot, kRunnersNow), "retry in 12s");
  slot.nextRetryAt = kRunnersNow;
  EXPECT_EQ(runnerStateDetail(slot, kRunnersNow), "for 40s") << "the retry is due: time in state";
  slot.nextRetryAt = kRunnersNow.addSecs(-5);
  EXPECT_EQ(runnerStateDetail(slot, kRunnersNow), "for 40s");
  // With the retry overdue and no start time there is nothing left to show, so the result is
  // nullopt and not an empty string.
  slot.stateSince.reset();
  EXPECT_EQ(runnerStateDetail(slot, kRunnersNow), std::nullopt);
  // Only a slot in backoff counts down.
  EXPECT_EQ(runnerStateDetail(Slot{.state = SlotState::idle, .nextRetryAt = kRunnersNow.addSecs(9)},
                              kRunnersNow),
            std::nullopt);
}

TEST(RunnersColumnsTest, JobsGoFirstThenTheLastErrorThenTheCurrentJob) {
  auto shown = [](double width) {
    QStringList ids;
    for (const QVariant& c : Format::columns(RunnersModel::columns(), width, 16))
      ids << c.toMap().value("id").toString();
    return ids;
  };
  // The widths come in pairs on either side of each limit: jobs needs 712, the error 656 and the
  // current job 510. Runner, status and action are still there at 200. A change to the widths in
  // RunnersModel::columns() moves these limits, so the numbers here have to follow it.
  EXPECT_EQ(shown(712), (QStringList{"runner", "status", "job", "error", "jobs", "action"}));
  EXPECT_EQ(shown(711), (QStringList{"runner", "status", "job", "error", "action"}));
  EXPECT_EQ(shown(656), (QStringList{"runner", "status", "job", "error", "action"}));
  EXPECT_EQ(shown(655), (QStringList{"runner", "status", "job", "action"}));
  EXPECT_EQ(shown(510), (QStringList{"runner", "status", "job", "action"}));
  EXPECT_EQ(shown(509), (QStringList{"runner", "status", "action"}));
  EXPECT_EQ(shown(200), (QStringList{"runner", "status", "action"}));
}

TEST(RunnersModelTest, WithoutStatusEverythingIsEmpty) {
  // No services are set here, so this is the state of a page before it has anything to follow. The
  // chips and stat cards must exist already, with zeros and dashes, while the rows and target
  // cards are empty.
  RunnersModel model;
  EXPECT_FALSE(model.hasStatus());
  EXPECT_EQ(model.statCards()[0].value, "\u2013");
  for (const FilterChip& chip : model.chipList())
    EXPECT_EQ(chip.count, 0);
  EXPECT_EQ(model.chipList().size(), 4u);
  EXPECT_TRUE(model.rowList().empty());
  EXPECT_TRUE(model.cards().empty());
  EXPECT_EQ(model.emptyState().title, "No runners yet");
}

TEST(RunnersModelTest, ChipsCountTheWholeFleetAndEmptyStatesFollowTheChip) {
  RunnersFixture f;
  ASSERT_TRUE(f.daemon.started);
  // The attention chip counts the slot in backoff and the parked one, so the fleet splits into 1
  // busy, 1 idle and 2 needing attention, 4 in all.
  f.show({{"slots",
           QJsonArray{slotJSON("a-1", "busy", "acme/web"), slotJSON("a-2", "idle", "acme/web"),
                      slotJSON("b-1", "backoff", "acme/api"),
                      slotJSON("b-2", "stopped", "acme/api", {{"lastError", kParked}})}},
          {"targets", QJsonArray{targetJSON("acme/web", 1, 1, 0), targetJSON("acme/api", 0, 0, 2),
                                 targetJSON("acme/docs", 0, 0, 0)}}});
  ASSERT_TRUE(f.model.hasStatus());
  const std::vector<FilterChip> all = {{"all", "All", 4},
                                       {"busy", "Busy", 1},
                                       {"idle", "Idle", 1},
                                       {"attention", "Needs attention", 2}};
  EXPECT_EQ(f.model.chipList(), all);

  // A target narrows the rows, never the counts.
  f.model.chooseTarget("acme/api");
  EXPECT_EQ(names(f.model), (std::vector<QString>{"b-1", "b-2"}));
  EXPECT_EQ(f.model.chipList(), all);
  // The chip and the target apply together, and changing one keeps the other. The only busy slot
  // is a-1 of acme/web while acme/api is still chosen, so no row passes both. The empty state
  // follows the chip alone.
  f.model.setFilter(SlotFilter::busy);
  EXPECT_TRUE(f.model.rowList().empty()) << "the busy chip counts 1, the table is empty";
  EXPECT_EQ(f.model.emptyState().title, "Nothing here");
  EXPECT_EQ(f.model.emptyState().message, "No runner is busy right now.");
  f.model.setFilter(SlotFilter::attention);
  EXPECT_EQ(names(f.model), (std::vector<QString>{"b-1", "b-2"}));
  // Choosing another target replaces the earlier one. Both acme/web slots are healthy, so the
  // attention chip leaves nothing of them.
  f.model.chooseTarget("acme/web");
  EXPECT_TRUE(f.model.rowList().empty());
  EXPECT_EQ(f.model.emptyState().message, "No runner is needs attention right now.");
  EXPECT_EQ(f.model.emptyState().symbol, "line.3.horizontal.decrease");

  // A target without any slot, under All.
  f.model.setFilter("all");
  f.model.chooseTarget("acme/docs");
  EXPECT_TRUE(f.model.rowList().empty());
  EXPECT_EQ(f.model.emptyState(),
            (EmptyState{"No runners yet", "square.grid.2x2",
                        "Connect a repository or organization in Settings \u203a Fleet and its "
                        "runners appear here."}));
}

// A slot's or a target's error names no command line: the daemon's advice reads as the app's way
// in the row's tooltip and cell and in the target card's tooltip.
TEST(RunnersRowTest, TheDaemonsAdviceReadsAsTheAppsWay) {
  const QString daemon = QStringLiteral(
      "GitHub denied access: HTTP 403 (check token permissions; re-run `skeldrin setup` to store "
      "a new token)");
  const QString app = QString::fromUtf8(
      "GitHub denied access: HTTP 403 (check token permissions; sign in again in Settings \u203a "
      "Fleet to store a new token)");
  const RunnerRow row =
      runnerRow(Slot{.name = "mini-1", .state = SlotState::backoff, .lastError = daemon}, Status{},
                kRunnersNow, false);
  EXPECT_EQ(row.statusTooltip, app);
  EXPECT_EQ(row.lastError, app);

  // The strip's cards are built here without a model. One group does give a card, so the rule that
  // the page shows no strip for a single target is not kept by TargetStrip::cards.
  TargetGroup group;
  group.status.target = QStringLiteral("acme/web");
  group.status.lastError = daemon;
  const std::vector<TargetCard> cards = TargetStrip::cards({group}, std::nullopt);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].tooltip, app);
}

TEST(RunnersModelTest, TheTargetStripGroupsNarrowsAndLetsGo) {
  RunnersFixture f;
  // One target: no strip, the daemon's order.
  f.show({{"slots", QJsonArray{slotJSON("z", "idle", "acme/web"), slotJSON("a", "idle", "other/x"),
                               slotJSON("m", "idle", "acme/web")}},
          {"targets", QJsonArray{targetJSON("acme/web", 0, 2, 0)}}});
  EXPECT_TRUE(f.model.cards().empty());
  EXPECT_EQ(names(f.model), (std::vector<QString>{"z", "a", "m"}));

  // Three targets: grouped in the list's order, uncovered rows last.
  QSignalSpy cardsInserted(f.model.targetCards(), &QAbstractItemModel::rowsInserted);
  // Each slot goes to the first target in the list that covers it, ignoring case. d-1 goes to
  // acme/docs, which comes before the organisation; org:ACME then takes w-1, o-1 and w-2, leaving
  // none for acme/web. x-1 and s-1 match no target and follow in the daemon's order.
  f.show({{"slots",
           QJsonArray{slotJSON("x-1", "idle", "stray/repo"), slotJSON("w-1", "busy", "acme/web"),
                      slotJSON("o-1", "idle", "Acme/Tools"), slotJSON("d-1", "idle", "acme/docs"),
                      slotJSON("w-2", "idle", "acme/web"), slotJSON("s-1", "idle")}},
          {"targets", QJsonArray{targetJSON("acme/docs", 0, 1, 0),
                                 targetJSON("org:ACME", 0, 1, 3, "GitHub said no"),
                                 targetJSON("acme/web", 1, 1, 0)}}});
  EXPECT_EQ(cardsInserted.count(), 1) << "the three cards in one change";
  EXPECT_EQ(names(f.model), (std::vector<QString>{"d-1", "w-1", "o-1", "w-2", "x-1", "s-1"}))
      << "the organisation covers its repositories before their own target";
  ASSERT_EQ(f.model.cards().size(), 3u);
  // The key is in lower case while the title keeps the daemon's spelling. The counts are those the
  // target reports, not a tally of its rows: it says 0 busy although the busy w-1 is grouped under
  // it. An error takes the tooltip's place.
  EXPECT_EQ(f.model.cards()[1],
            (TargetCard{"org:acme", "org:ACME", "0 busy \u00b7 1 idle \u00b7 3 queued", true,
                        "GitHub said no", false}));
  EXPECT_EQ(f.model.cards()[0].tooltip, "Show only acme/docs");

  f.model.chooseTarget("acme/docs");
  EXPECT_EQ(f.model.targetFilter(), "acme/docs");
  EXPECT_EQ(names(f.model), (std::vector<QString>{"d-1"}));
  EXPECT_TRUE(f.model.cards()[0].selected);
  EXPECT_EQ(f.model.cards()[0].tooltip, "Show every target");
  f.model.chooseTarget("org:acme");
  // Narrowing asks only whether the target covers a slot, not which group the slot was put in. So
  // d-1 shows here too, although it is grouped under acme/docs.
  EXPECT_EQ(names(f.model), (std::vector<QString>{"d-1", "w-1", "o-1", "w-2"}));
  // A second click on the selected card clears the choice, and all six rows return.
  f.model.chooseTarget("org:acme");
  EXPECT_EQ(f.model.targetFilter(), "");
  EXPECT_EQ(names(f.model).size(), 6u);

  // A selected target that leaves the status stays selected but no longer narrows.
  f.model.chooseTarget("acme/docs");
  f.show({{"slots",
           QJsonArray{slotJSON("w-1", "busy", "acme/web"), slotJSON("x-1", "idle", "stray/repo"),
                      slotJSON("d-1", "idle", "acme/docs")}},
          {"targets",
           QJsonArray{targetJSON("acme/web", 1, 0, 0), targetJSON("stray/repo", 0, 1, 0)}}});
  // A filter that is set therefore does not mean that a card is selected or that rows are hidden;
  // code that reads targetFilter cannot assume either.
  EXPECT_EQ(f.model.targetFilter(), "acme/docs");
  for (const TargetCard& card : f.model.cards())
    EXPECT_FALSE(card.selected);
  EXPECT_EQ(names(f.model), (std::vector<QString>{"w-1", "x-1", "d-1"}));
}

TEST(RunnersModelTest, APollChangesOnlyTheRowsThatChanged) {
  RunnersFixture f;
  QJsonArray slots;
  for (int i = 1; i <= 8; ++i)
    slots.append(slotJSON(QStringLiteral("mini-%1").arg(i), "idle", "acme/web"));
  f.show({{"slots", slots}});
  // The spies start after the first status has filled the lists, so they see only what the later
  // polls change. The same status sent again must emit nothing, which rests on rows and cards
  // being compared by value.
  QSignalSpy changed(f.model.rows(), &QAbstractItemModel::dataChanged);
  QSignalSpy reset(f.model.rows(), &QAbstractItemModel::modelReset);
  QSignalSpy stats(f.model.stats(), &QAbstractItemModel::dataChanged);
  QSignalSpy chips(f.model.chips(), &QAbstractItemModel::dataChanged);
  f.show({{"slots", slots}});
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(stats.count(), 0);
  EXPECT_EQ(chips.count(), 0);
  slots[2] = slotJSON("mini-3", "busy", "acme/web", {{"currentJob", "test"}});
  f.show({{"slots", slots}});
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.first().at(0).toModelIndex().row(), 2);
  // The Busy and Idle chips' counts moved; All and Needs attention stayed.
  ASSERT_EQ(chips.count(), 2);
  EXPECT_EQ(chips[0].at(0).toModelIndex().row(), 1);
  EXPECT_EQ(chips[1].at(0).toModelIndex().row(), 2);
  // A reset would make a view drop its items and lose its place, so a changed row has to be
  // reported as that row alone.
  EXPECT_EQ(reset.count(), 0);
}

TEST(RunnersModelTest, TheRecycleMachine) {
  RunnersFixture f;
  f.daemon.server.FailRecycle("mini-3", "disk full");
  f.show({{"slots", QJsonArray{slotJSON("mini-1", "idle", "acme/web"),
                               slotJSON("mini-2", "busy", "acme/web"),
                               slotJSON("mini-3", "idle", "acme/web")}}});
  FleetActions& actions = *f.shell.services->actions();
  // Reads the list afresh on each call and returns a copy, so no reference into the rows is held
  // while the event loop runs and they are updated.
  auto row = [&](int i) { return f.model.rowList()[static_cast<size_t>(i)]; };
  // Taken after the first poll, so the counts below show which outcomes poll again: an accepted
  // recycle adds one, a busy refusal none.
  const int polls = f.daemon.count("GET", "/api/status");

  // Accepted: the spinner until the daemon answered, then the note and a fresh poll.
  f.model.recycle("mini-1", false);
  EXPECT_TRUE(row(0).recycling);
  ASSERT_TRUE(eventually([&] { return !row(0).recycling; }));
  EXPECT_EQ(actions.noteText(), "Recycling mini-1: it registers a fresh runner in a few seconds.");
  EXPECT_FALSE(actions.noteIsError());
  EXPECT_EQ(f.model.pendingForce(), "");
  EXPECT_EQ(f.daemon.recycles("mini-1"), std::vector<bool>{false});
  EXPECT_EQ(f.daemon.count("GET", "/api/status"), polls + 1);

  // Refused as busy: no note, no poll, the confirmation with the daemon's reason.
  actions.dismissNote();
  QSignalSpy pending(&f.model, &RunnersModel::pendingForceChanged);
  f.model.recycle("mini-2", false);
  ASSERT_TRUE(eventually([&] { return !row(1).recycling; }));
  EXPECT_FALSE(actions.hasNote());
  EXPECT_EQ(f.daemon.count("GET", "/api/status"), polls + 1);
  EXPECT_EQ(pending.count(), 1);
  EXPECT_EQ(f.model.pendingForce(), "mini-2");
  EXPECT_EQ(f.model.pendingForceMessage(),
            "mini-2 is running a job. Recycling now stops that job.\n\nrecycle mini-2 (job \"\"): "
            "slot is running a job; retry with force=1 to kill it anyway");
  // Cancel sends nothing.
  f.model.dismissForce();
  EXPECT_EQ(f.model.pendingForce(), "");
  // Gives the event loop time to deliver a request, so that one sent by the cancel would show up
  // in the list checked next.
  QTest::qWait(50);
  EXPECT_EQ(f.daemon.recycles("mini-2"), std::vector<bool>{false});
  // Refused again, then confirmed: the forced recycle goes and is accepted.
  f.model.recycle("mini-2", false);
  ASSERT_TRUE(eventually([&] { return f.model.pendingForce() == "mini-2"; }));
  // Confirming clears the pending runner at once, before the answer, and the row shows its spinner
  // again. The daemon has then seen three requests for mini-2: two refused ones without force and
  // the forced one.
  f.model.confirmForce();
  EXPECT_EQ(f.model.pendingForce(), "");
  EXPECT_TRUE(row(1).recycling);
  ASSERT_TRUE(eventually([&] { return !row(1).recycling; }));
  EXPECT_EQ(f.daemon.recycles("mini-2"), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(actions.noteText(), "Recycling mini-2: it registers a fresh runner in a few seconds.");

  // The menu's forced recycle goes at once, without a confirmation.
  f.model.recycle("mini-2", true);
  ASSERT_TRUE(eventually([&] { return !row(1).recycling; }));
  EXPECT_EQ(f.daemon.recycles("mini-2").back(), true);
  EXPECT_EQ(f.model.pendingForce(), "");

  // Any other failure: the error note, the row back to its button.
  f.model.recycle("mini-3", false);
  ASSERT_TRUE(eventually([&] { return !row(2).recycling; }));
  EXPECT_TRUE(actions.noteIsError());
  EXPECT_EQ(actions.noteText(),
            "Recycle mini-3: Daemon returned HTTP 500: recycle failed: disk full");
  EXPECT_EQ(f.model.pendingForce(), "");
}

TEST(RunnersModelTest, ARecycleOutlivesThePage) {
  RunnersFixture f;
  f.show({{"slots", QJsonArray{slotJSON("mini-1", "idle", "acme/web")}}});
  auto page = std::make_unique<RunnersModel>();
  page->setServices(f.shell.services);
  page->recycle("mini-1", false);
  // The page goes while its request is still open, as the event loop has not run since the call.
  // The answer must not touch the destroyed model, yet the note still has to appear, because it
  // belongs to the actions held by the services.
  page.reset();
  ASSERT_TRUE(eventually([&] { return f.shell.services->actions()->hasNote(); }));
  EXPECT_EQ(f.shell.services->actions()->noteText(),
            "Recycling mini-1: it registers a fresh runner in a few seconds.");
}

}  // namespace
}  // namespace skeldrin::app
