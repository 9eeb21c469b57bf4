/*
 * Checks how slots, workflow runs and history events are sorted under the filter chips, counted
 * and titled. Records are built in memory, passed to the free functions of filters.h and compared
 * with literal results, so a changed wording, chip order or kind list fails here. The one shared
 * value, overCapacity, is built by the fleet package's own sentence functions, which ties the
 * parked-slot cases to the text those functions really produce. The name tests at the end hold the
 * raw values to a round trip, so each filter can be read back from its text.
 */
#include "SkeldrinCore/status/filters.h"

#include <gtest/gtest.h>

#include "SkeldrinCore/status/testing/fixtures.h"
#include "internal/fleet/sentences.h"

namespace skeldrin::app {
namespace {

// The error the daemon parks a slot with.
const QString overCapacity =
    QString::fromStdString(fleet::OverCapacity(fleet::CapacitySummary(3, "memory")));

// The error text matters only for a stopped slot whose error is the over-capacity sentence. The
// rows give near misses as well: an ordinary failure, an empty error, and one that mentions
// capacity only after other words.
TEST(SlotTitlesTest, StateTitleAndAttention) {
  struct Case {
    const char* name;
    Slot slot;
    const char* title;
    // Expected both of needsAttention and of the attention chip, so the two cannot drift apart.
    bool attention;
  };
  const Case cases[] = {
      {"provisioning", fixture::slot("a", SlotState::provisioning), "Starting", false},
      {"idle after a failure", fixture::slot("a", SlotState::idle, "exit status 1"), "Idle", false},
      {"busy", fixture::slot("a", SlotState::busy), "Busy", false},
      {"recycling", fixture::slot("a", SlotState::recycling), "Recycling", false},
      {"backoff", fixture::slot("a", SlotState::backoff), "Retrying", true},
      {"backoff with an error", fixture::slot("a", SlotState::backoff, "exit status 1"), "Retrying",
       true},
      {"unknown", fixture::slot("a", SlotState::unknown), "Unknown", true},
      {"stopped", fixture::slot("a", SlotState::stopped), "Stopped", false},
      {"parked over capacity", fixture::slot("a", SlotState::stopped, overCapacity), "Parked",
       true},
      // A pause stops every slot and the last failure's error stays: not parked.
      {"stopped after an old failure", fixture::slot("a", SlotState::stopped, "exit status 1"),
       "Stopped", false},
      {"stopped with an empty error", fixture::slot("a", SlotState::stopped, ""), "Stopped", false},
      {"stopped, capacity mentioned later",
       fixture::slot("a", SlotState::stopped, "runner failed: over capacity: x"), "Stopped", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stateTitle(c.slot), c.title);
    EXPECT_EQ(needsAttention(c.slot), c.attention);
    EXPECT_EQ(matches(SlotFilter::attention, c.slot), c.attention);
  }
}

TEST(SlotFilterTest, ChipsCountEveryFilterInOrder) {
  using enum SlotFilter;
  // No slots still gives one chip per filter, each at zero, so the strip keeps its shape.
  EXPECT_EQ(counts(std::vector<Slot>{}),
            (std::vector<ChipCount<SlotFilter>>{{all, 0}, {busy, 0}, {idle, 0}, {attention, 0}}));
  // A chip's count is not a share of the total. Here a and b are busy, c is idle, and d, e and f
  // need attention, which makes 2 + 1 + 3 = 6; the provisioning slot g appears only under all,
  // which counts 7.
  const std::vector<Slot> slots = {
      fixture::slot("a", SlotState::busy),
      fixture::slot("b", SlotState::busy),
      fixture::slot("c", SlotState::idle),
      fixture::slot("d", SlotState::backoff, "exit status 1"),
      fixture::slot("e", SlotState::unknown),
      fixture::slot("f", SlotState::stopped, overCapacity),
      fixture::slot("g", SlotState::provisioning),
  };
  EXPECT_EQ(counts(slots),
            (std::vector<ChipCount<SlotFilter>>{{all, 7}, {busy, 2}, {idle, 1}, {attention, 3}}));
}

// Pausing a fleet stops every slot; the errors of earlier failures stay on the slots. None of
// that needs the user, except the slots the daemon parked because the computer has no room.
TEST(SlotFilterTest, ADrainedFleetNeedsAttentionOnlyForParkedSlots) {
  using enum SlotFilter;
  Status drained = fixture::fleet(0, 4);
  // counts and stateTitle are given slots, never the Status, so the mode cannot influence the
  // results below; the slots alone must tell a pause from a parked slot.
  drained.mode = DaemonMode::drained;
  drained.slots = {fixture::slot("a", SlotState::stopped),
                   fixture::slot("b", SlotState::stopped, "exit status 1"),
                   fixture::slot("c", SlotState::stopped, "runner was killed by signal 9"),
                   fixture::slot("d", SlotState::stopped)};
  EXPECT_EQ(counts(drained.slots),
            (std::vector<ChipCount<SlotFilter>>{{all, 4}, {busy, 0}, {idle, 0}, {attention, 0}}));
  for (const Slot& s : drained.slots)
    EXPECT_EQ(stateTitle(s), "Stopped") << s.name.toStdString();

  // One parked slot raises all from 4 to 5 and attention from 0 to 1; the stopped slots beside it
  // stay out of attention.
  drained.slots.push_back(fixture::slot("e", SlotState::stopped, overCapacity));
  EXPECT_EQ(counts(drained.slots),
            (std::vector<ChipCount<SlotFilter>>{{all, 5}, {busy, 0}, {idle, 0}, {attention, 1}}));
  EXPECT_EQ(stateTitle(drained.slots.back()), "Parked");
}

TEST(RunFilterTest, QueuedAndInProgressRuns) {
  struct Case {
    const char* status;
    bool queued;
    bool inProgress;
    const char* title;
  };
  // Statuses are compared exactly, and the titles show which path was taken. The known in_progress
  // reads "In progress", while In_Progress matches no chip but all and is spelled out word by word
  // as "In Progress". Queued with a capital gets the same title as queued, yet does not count as
  // queued. An empty status has an empty title.
  const Case cases[] = {
      {"queued", true, false, "Queued"},
      {"waiting", true, false, "Queued"},
      {"pending", true, false, "Queued"},
      {"requested", true, false, "Queued"},
      {"Queued", false, false, "Queued"},
      {"in_progress", false, true, "In progress"},
      {"In_Progress", false, false, "In Progress"},
      {"completed", false, false, "Completed"},
      {"action_required", false, false, "Action Required"},
      {"COMPLETED", false, false, "Completed"},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const WorkflowRun run = fixture::run(1, "o/r", c.status);
    EXPECT_EQ(isQueued(run), c.queued);
    // The chip has to agree with isQueued for every status, including those neither accepts.
    EXPECT_EQ(matches(RunFilter::queued, run), c.queued);
    EXPECT_EQ(matches(RunFilter::inProgress, run), c.inProgress);
    EXPECT_TRUE(matches(RunFilter::all, run));
    EXPECT_EQ(statusTitle(run), c.title);
  }
  using enum RunFilter;
  // requested and waiting make 2 queued and in_progress makes 1. In_Progress falls under all
  // alone, so the chips after all add up to 3 of 4 runs.
  const std::vector<WorkflowRun> runs = {
      fixture::run(1, "o/r", "requested"), fixture::run(2, "o/r", "waiting"),
      fixture::run(3, "o/r", "in_progress"), fixture::run(4, "o/r", "In_Progress")};
  EXPECT_EQ(counts(runs),
            (std::vector<ChipCount<RunFilter>>{{all, 4}, {queued, 2}, {inProgress, 1}}));
  EXPECT_EQ(counts(std::vector<WorkflowRun>{}),
            (std::vector<ChipCount<RunFilter>>{{all, 0}, {queued, 0}, {inProgress, 0}}));
}

TEST(HistoryGroupTest, KindsAndCounts) {
  using enum HistoryGroup;
  // drain belongs to no group, so its 4 events reach only all: 2 + 1 + 4 = 7. killed counts as a
  // recycle and not as a problem.
  EXPECT_EQ(
      counts(std::map<QString, qint64>{{"job_started", 2}, {"killed", 1}, {"drain", 4}}),
      (std::vector<ChipCount<HistoryGroup>>{{all, 7}, {jobs, 2}, {recycles, 1}, {problems, 0}}));
  EXPECT_EQ(
      counts(std::map<QString, qint64>{}),
      (std::vector<ChipCount<HistoryGroup>>{{all, 0}, {jobs, 0}, {recycles, 0}, {problems, 0}}));
  // The numbers are summed per group, not the kinds: jobs 3 + 3 = 6, recycles 1 + 2 = 3, problems
  // 5 + 1 = 6. The 10 under Error differ in case from error, so they are only in the total of 25.
  EXPECT_EQ(
      counts(std::map<QString, qint64>{{"job_finished", 3},
                                       {"job_started", 3},
                                       {"exited", 1},
                                       {"recycled", 2},
                                       {"error", 5},
                                       {"warning", 1},
                                       {"Error", 10}}),
      (std::vector<ChipCount<HistoryGroup>>{{all, 25}, {jobs, 6}, {recycles, 3}, {problems, 6}}));

  // nullopt means no restriction, which an empty list could not express: that would read as a
  // group without kinds.
  EXPECT_EQ(kinds(all), std::nullopt);
  // The vectors are compared element by element, so the order of the kinds is fixed as well.
  EXPECT_EQ(kinds(recycles), (std::vector<QString>{"recycled", "killed", "exited"}));
  EXPECT_TRUE(matches(all, ""));
  EXPECT_TRUE(matches(all, "anything"));
  EXPECT_TRUE(matches(jobs, "job_finished"));
  EXPECT_FALSE(matches(jobs, "Job_finished"));
  EXPECT_FALSE(matches(problems, "killed"));
}

TEST(EventKindTitleTest, KnownKindsAndOthersAsWords) {
  struct Case {
    const char* kind;
    const char* title;
  };
  // Some known kinds have titles that differ from their names, such as killed, shown as "Stopped".
  // For others each underscore becomes a space and each word gets one leading capital with the
  // rest in lower case: LAN_ADDRESS gives "Lan Address", and token__refreshed keeps two spaces.
  // The lookup is case-sensitive, so Killed stays "Killed". An empty kind is titled "Event".
  const Case cases[] = {
      {"provisioned", "Registered"},
      {"started", "Started"},
      {"connected", "Connected"},
      {"job_started", "Job started"},
      {"job_finished", "Job finished"},
      {"exited", "Exited"},
      {"recycled", "Recycled"},
      {"killed", "Stopped"},
      {"error", "Error"},
      {"warning", "Warning"},
      {"drain", "Pause"},
      {"resume", "Resume"},
      {"", "Event"},
      {"capacity_changed", "Capacity Changed"},
      {"Killed", "Killed"},
      {"LAN_ADDRESS", "Lan Address"},
      {"token__refreshed", "Token  Refreshed"},
      {"_x", " X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(EventKindTitle::title(c.kind), c.title);
  }
}

TEST(FilterNamesTest, RawValuesAndTitles) {
  // A raw value that cannot be read back gives nullopt, which equals no filter, so a filter
  // missing from either direction fails here.
  for (SlotFilter f : allSlotFilters)
    EXPECT_EQ(slotFilterFrom(rawValue(f)), f);
  for (RunFilter f : allRunFilters)
    EXPECT_EQ(runFilterFrom(rawValue(f)), f);
  for (HistoryGroup g : allHistoryGroups)
    EXPECT_EQ(historyGroupFrom(rawValue(g)), g);
  // The filter's raw value is its own spelling, inProgress, and must not be confused with the run
  // status in_progress, which the parser refuses.
  EXPECT_EQ(rawValue(RunFilter::inProgress), "inProgress");
  EXPECT_EQ(runFilterFrom("in_progress"), std::nullopt);
  EXPECT_EQ(slotFilterFrom("Busy"), std::nullopt);
  EXPECT_EQ(historyGroupFrom("problem"), std::nullopt);

  // All three strips go into one list in the order of their arrays, 4 + 3 + 4 = 11 titles, so this
  // also fixes the chip order. "All" comes up once per strip.
  std::vector<QString> titles;
  for (SlotFilter f : allSlotFilters)
    titles.push_back(title(f));
  for (RunFilter f : allRunFilters)
    titles.push_back(title(f));
  for (HistoryGroup g : allHistoryGroups)
    titles.push_back(title(g));
  EXPECT_EQ(titles, (std::vector<QString>{"All", "Busy", "Idle", "Needs attention", "All", "Queued",
                                          "In progress", "All", "Jobs", "Recycles", "Problems"}));
}

}  // namespace
}  // namespace skeldrin::app
