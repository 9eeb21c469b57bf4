#pragma once

// Small status values for the tests of the fleet's derivations, and how GoogleTest prints what
// those derivations return.

#include <QDateTime>
#include <QString>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "SkeldrinCore/status/attention.h"
#include "SkeldrinCore/status/display.h"
#include "SkeldrinCore/status/filters.h"
#include "SkeldrinCore/status/problems.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::fleet {

// The daemon's kind, where GoogleTest looks for its printer.
inline void PrintTo(PollProblem p, std::ostream* os) {
  static constexpr const char* names[] = {"transient", "rateLimited",    "notFound",
                                          "forbidden", "cannotReadRuns", "cannotManageRunners",
                                          "samlSSO",   "badCredentials"};
  *os << names[app::rawValue(p)];
}

}  // namespace skeldrin::fleet

namespace skeldrin::app {

inline void PrintTo(FleetHealth h, std::ostream* os) {
  *os << rawValue(h).toStdString();
}
inline void PrintTo(SlotFilter f, std::ostream* os) {
  *os << rawValue(f).toStdString();
}
inline void PrintTo(RunFilter f, std::ostream* os) {
  *os << rawValue(f).toStdString();
}
inline void PrintTo(HistoryGroup g, std::ostream* os) {
  *os << rawValue(g).toStdString();
}

inline void PrintTo(AttentionItem::Action a, std::ostream* os) {
  *os << (a == AttentionItem::Action::showRunners ? "showRunners" : "openFleetSettings");
}

inline void PrintTo(const AttentionItem& item, std::ostream* os) {
  *os << "\n  {" << item.id.toStdString() << " | " << item.title.toStdString() << " | "
      << (item.detail ? '"' + item.detail->toStdString() + '"' : std::string("no detail")) << " | ";
  if (item.action)
    PrintTo(*item.action, os);
  else
    *os << "no action";
  *os << '}';
}

inline void PrintTo(const FleetCounts& c, std::ostream* os) {
  *os << "{running " << c.running << ", capacity " << c.capacity << ", configured " << c.configured
      << ", queued " << c.queued << ", jobsDone " << c.jobsDone << '}';
}

template <class Filter>
void PrintTo(const ChipCount<Filter>& chip, std::ostream* os) {
  *os << rawValue(chip.filter).toStdString() << ' ' << chip.count;
}

}  // namespace skeldrin::app

namespace skeldrin::app::fixture {

// The tests' "now".
inline const QDateTime noon{QDate(2025, 3, 1), QTime(12, 0), Qt::UTC};

inline Slot slot(const QString& name, SlotState state,
                 std::optional<QString> lastError = std::nullopt) {
  return {.name = name, .state = state, .lastError = std::move(lastError)};
}

inline Slot slotIn(const QString& pool, const QString& name) {
  return {.name = name, .pool = pool, .state = SlotState::idle};
}

inline WorkflowRun run(qint64 id, const QString& repo, const QString& status = "queued") {
  return {.id = id, .repo = repo, .status = status};
}

inline PoolStatus pool(const QString& target, std::optional<QString> pollError = std::nullopt) {
  return {.target = target, .pollError = std::move(pollError)};
}

// A snapshot with `busy` of `slots` slots busy and nothing else.
inline Status fleet(qint64 busy, qint64 slots) {
  return {.summary = {.slots = slots, .busy = busy}};
}

inline std::vector<TargetStatus> targets(std::initializer_list<const char*> names) {
  std::vector<TargetStatus> list;
  for (const char* n : names)
    list.push_back({.target = QString::fromUtf8(n)});
  return list;
}

}  // namespace skeldrin::app::fixture
