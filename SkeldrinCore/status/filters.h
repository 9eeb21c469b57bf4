#pragma once

// The chip strips that filter the runners, runs and history pages, their counts, and the titles
// every page gives slots, run statuses and event kinds (a state's own title is its row in
// records.h).

#include <QHashFunctions>
#include <QString>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

// One chip: a filter and how many rows it keeps.
template <class Filter>
struct ChipCount {
  Filter filter;
  qint64 count = 0;

  friend bool operator==(const ChipCount&, const ChipCount&) = default;
};

template <class Filter>
size_t qHash(const ChipCount<Filter>& chip, size_t seed = 0) {
  return qHashMulti(seed, chip.filter, chip.count);
}

// Over slots.
enum class SlotFilter { all, busy, idle, attention };
inline constexpr std::array allSlotFilters{SlotFilter::all, SlotFilter::busy, SlotFilter::idle,
                                           SlotFilter::attention};
QString rawValue(SlotFilter filter);
std::optional<SlotFilter> slotFilterFrom(const QString& text);
QString title(SlotFilter filter);
bool matches(SlotFilter filter, const Slot& slot);
// One chip per filter, in order; a slot counts under every filter that keeps it.
std::vector<ChipCount<SlotFilter>> counts(const std::vector<Slot>& slots);

// Over workflow runs.
enum class RunFilter { all, queued, inProgress };
inline constexpr std::array allRunFilters{RunFilter::all, RunFilter::queued, RunFilter::inProgress};
QString rawValue(RunFilter filter);
std::optional<RunFilter> runFilterFrom(const QString& text);
QString title(RunFilter filter);
bool matches(RunFilter filter, const WorkflowRun& run);
std::vector<ChipCount<RunFilter>> counts(const std::vector<WorkflowRun>& runs);

// Over event kinds.
enum class HistoryGroup { all, jobs, recycles, problems };
inline constexpr std::array allHistoryGroups{HistoryGroup::all, HistoryGroup::jobs,
                                             HistoryGroup::recycles, HistoryGroup::problems};
QString rawValue(HistoryGroup group);
std::optional<HistoryGroup> historyGroupFrom(const QString& text);
QString title(HistoryGroup group);
// The kinds of the group; none for all, which matches every kind.
std::optional<std::vector<QString>> kinds(HistoryGroup group);
// Exact, case-sensitive.
bool matches(HistoryGroup group, const QString& kind);
// One chip per group from the number of events of each kind; a kind outside every group counts
// only under all.
std::vector<ChipCount<HistoryGroup>> counts(const std::map<QString, qint64>& byKind);

struct EventKindTitle {
  EventKindTitle() = delete;

  static QString title(const QString& kind);
};

// The title of the slot's state, or Parked for a slot stopped for want of room.
QString stateTitle(const Slot& slot);
// Retrying, parked over capacity, or in a state the app does not know.
bool needsAttention(const Slot& slot);
// A status that waits for a runner.
bool isQueued(const WorkflowRun& run);
QString statusTitle(const WorkflowRun& run);

}  // namespace skeldrin::app
