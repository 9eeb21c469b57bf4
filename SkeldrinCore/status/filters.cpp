/*
 * Sorts slots, workflow runs and history events into filter chips and gives them the words shown
 * for them. For each filter enum a table holds the raw text and title, a matches overload decides
 * what belongs, and a counts overload builds one chip per value. Slots and runs are counted row by
 * row, while history is summed from a map of counts by kind. The rules for parked slots and queued
 * runs serve both the filters and the titles, so a row's label agrees with the chip that keeps it.
 */
#include "SkeldrinCore/status/filters.h"

#include <QStringView>
#include <algorithm>

#include "SkeldrinCore/status/raw_value.h"
#include "SkeldrinCore/status/text_case.h"
#include "internal/fleet/sentences.h"

namespace skeldrin::app {

namespace {

template <class E>
struct FilterNames {
  E value;
  QStringView raw;
  QStringView title;
};

// The order of rows here is free, since namesOf searches by value; the order of the chips comes
// from allSlotFilters.
constexpr std::array<FilterNames<SlotFilter>, 4> slotFilterNames{{
    {SlotFilter::all, u"all", u"All"},
    {SlotFilter::busy, u"busy", u"Busy"},
    {SlotFilter::idle, u"idle", u"Idle"},
    {SlotFilter::attention, u"attention", u"Needs attention"},
}};

constexpr std::array<FilterNames<RunFilter>, 3> runFilterNames{{
    {RunFilter::all, u"all", u"All"},
    {RunFilter::queued, u"queued", u"Queued"},
    {RunFilter::inProgress, u"inProgress", u"In progress"},
}};

constexpr std::array<FilterNames<HistoryGroup>, 4> historyGroupNames{{
    {HistoryGroup::all, u"all", u"All"},
    {HistoryGroup::jobs, u"jobs", u"Jobs"},
    {HistoryGroup::recycles, u"recycles", u"Recycles"},
    {HistoryGroup::problems, u"problems", u"Problems"},
}};

// Every value needs its row in the table: the result of the search is dereferenced without a check
// for the end, so a new enum value must be added there too.
template <class E, std::size_t N>
const FilterNames<E>& namesOf(const std::array<FilterNames<E>, N>& table, E value) {
  return *std::ranges::find(table, value, &FilterNames<E>::value);
}

// One pass over the rows for each filter, and a row may count in several chips: a busy slot adds
// one to both all and busy. The result keeps the order of the array and includes chips with a
// count of zero.
template <class Filter, std::size_t N, class Row>
std::vector<ChipCount<Filter>> chipCounts(const std::array<Filter, N>& all,
                                          const std::vector<Row>& rows) {
  std::vector<ChipCount<Filter>> chips;
  chips.reserve(N);
  for (Filter f : all)
    chips.push_back({f, std::ranges::count_if(rows, [f](const Row& r) { return matches(f, r); })});
  return chips;
}

// The daemon stops a slot it has no room for with its over-capacity error. A slot stopped by a
// pause keeps the error of its last failure, however long ago, and is not parked.
bool isParked(const Slot& slot) {
  return slot.state == SlotState::stopped && slot.lastError &&
         fleet::IsOverCapacity(slot.lastError->toStdString());
}

// "some_kind" as "Some Kind".
QString wordsOf(const QString& kind) {
  // Works on a copy, because replace changes the string in place.
  return capitalizedWords(QString(kind).replace(u'_', u' '));
}

}  // namespace

QString rawValue(SlotFilter filter) {
  return namesOf(slotFilterNames, filter).raw.toString();
}
std::optional<SlotFilter> slotFilterFrom(const QString& text) {
  return fromRawValue(allSlotFilters, text);
}
QString title(SlotFilter filter) {
  return namesOf(slotFilterNames, filter).title.toString();
}

bool matches(SlotFilter filter, const Slot& slot) {
  switch (filter) {
    case SlotFilter::all:
      break;
    case SlotFilter::busy:
      // The chip counts the rows it keeps, by their state, not the summary's busyRunners.
      return slot.state == SlotState::busy;
    case SlotFilter::idle:
      return slot.state == SlotState::idle;
    case SlotFilter::attention:
      return needsAttention(slot);
  }
  return true;
}

std::vector<ChipCount<SlotFilter>> counts(const std::vector<Slot>& slots) {
  return chipCounts(allSlotFilters, slots);
}

QString rawValue(RunFilter filter) {
  return namesOf(runFilterNames, filter).raw.toString();
}
std::optional<RunFilter> runFilterFrom(const QString& text) {
  return fromRawValue(allRunFilters, text);
}
QString title(RunFilter filter) {
  return namesOf(runFilterNames, filter).title.toString();
}

bool matches(RunFilter filter, const WorkflowRun& run) {
  switch (filter) {
    case RunFilter::all:
      break;
    case RunFilter::queued:
      return isQueued(run);
    case RunFilter::inProgress:
      // A run that is neither queued nor in progress, such as "completed", therefore counts under
      // all alone.
      return run.status == u"in_progress";
  }
  return true;
}

std::vector<ChipCount<RunFilter>> counts(const std::vector<WorkflowRun>& runs) {
  return chipCounts(allRunFilters, runs);
}

QString rawValue(HistoryGroup group) {
  return namesOf(historyGroupNames, group).raw.toString();
}
std::optional<HistoryGroup> historyGroupFrom(const QString& text) {
  return fromRawValue(allHistoryGroups, text);
}
QString title(HistoryGroup group) {
  return namesOf(historyGroupNames, group).title.toString();
}

// None means no restriction, which is not the same as an empty list: matches lets every kind
// through for none, but an empty list would keep nothing.
std::optional<std::vector<QString>> kinds(HistoryGroup group) {
  switch (group) {
    case HistoryGroup::all:
      break;
    case HistoryGroup::jobs:
      return std::vector<QString>{QStringLiteral("job_started"), QStringLiteral("job_finished")};
    case HistoryGroup::recycles:
      return std::vector<QString>{QStringLiteral("recycled"), QStringLiteral("killed"),
                                  QStringLiteral("exited")};
    case HistoryGroup::problems:
      return std::vector<QString>{QStringLiteral("error"), QStringLiteral("warning")};
  }
  return std::nullopt;
}

bool matches(HistoryGroup group, const QString& kind) {
  const std::optional<std::vector<QString>> of = kinds(group);
  return !of || std::ranges::find(*of, kind) != of->end();
}

// Sums counts instead of rows: with error 2, warning 3 and drain 1, problems gets 5 and all gets
// 6. Kinds that no narrower group lists, such as drain, show up in all alone, so the other chips
// need not add up to it.
std::vector<ChipCount<HistoryGroup>> counts(const std::map<QString, qint64>& byKind) {
  std::vector<ChipCount<HistoryGroup>> chips;
  chips.reserve(allHistoryGroups.size());
  for (HistoryGroup g : allHistoryGroups) {
    qint64 sum = 0;
    for (const auto& [kind, count] : byKind) {
      if (matches(g, kind)) sum += count;
    }
    chips.push_back({g, sum});
  }
  return chips;
}

// The table holds the kinds whose wording differs from the fallback, as in "Job started" against
// "Job Started", and others spelled out beside them. The empty kind has its own row because the
// fallback has no words to make from it. An unlisted kind such as "disk_full" becomes "Disk Full".
QString EventKindTitle::title(const QString& kind) {
  static constexpr std::array<std::pair<QStringView, QStringView>, 13> known{{
      {u"provisioned", u"Registered"},
      {u"started", u"Started"},
      {u"connected", u"Connected"},
      {u"job_started", u"Job started"},
      {u"job_finished", u"Job finished"},
      {u"exited", u"Exited"},
      {u"recycled", u"Recycled"},
      {u"killed", u"Stopped"},
      {u"error", u"Error"},
      {u"warning", u"Warning"},
      {u"drain", u"Pause"},
      {u"resume", u"Resume"},
      {u"", u"Event"},
  }};
  for (const auto& [k, t] : known) {
    if (kind == k) return t.toString();
  }
  return wordsOf(kind);
}

QString stateTitle(const Slot& slot) {
  // Parked replaces the title of the stopped state; a slot stopped for another reason keeps the
  // state's own title.
  return isParked(slot) ? QStringLiteral("Parked") : title(slot.state);
}

// A stopped slot asks for attention only when it is parked, so a pause does not fill the attention
// chip.
bool needsAttention(const Slot& slot) {
  return slot.state == SlotState::backoff || slot.state == SlotState::unknown || isParked(slot);
}

bool isQueued(const WorkflowRun& run) {
  for (QStringView waiting : {u"queued", u"waiting", u"pending", u"requested"}) {
    if (run.status == waiting) return true;
  }
  return false;
}

// The four waiting statuses share one title, so "pending" reads as Queued; a status not handled
// here is shown in its own words.
QString statusTitle(const WorkflowRun& run) {
  if (isQueued(run)) return QStringLiteral("Queued");
  if (run.status == u"in_progress") return QStringLiteral("In progress");
  return wordsOf(run.status);
}

}  // namespace skeldrin::app
