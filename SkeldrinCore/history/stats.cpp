/*
 * Computes the page's figures from the store's counts per kind. load() asks for the update
 * records, the total and the last day's counts in turn, and fills in the figures only once all
 * three have succeeded, so a caller never gets some of them.
 */
#include "SkeldrinCore/history/stats.h"

#include <algorithm>
#include <utility>

#include "SkeldrinCore/history/range.h"
#include "SkeldrinCore/status/filters.h"

namespace skeldrin::app {

qint64 matchCount(const std::map<QString, qint64>& byKind, const HistoryQuery& query) {
  qint64 n = 0;
  for (const auto& [kind, count] : byKind) {
    // With both conditions set, a kind must pass both: kind error with kinds holding only
    // job_started gives 0.
    if (query.kind && kind != *query.kind) continue;
    if (query.kinds && std::ranges::find(*query.kinds, kind) == query.kinds->end()) continue;
    n += count;
  }
  return n;
}

QCoro::Task<HistoryResult<HistoryStats>> HistoryStats::load(QPointer<HistoryStore> store,
                                                            QDateTime now) {
  const HistoryQuery day{.from = cutoff(HistoryRange::day, now)};
  HistoryStats stats;
  // Each call made before it is awaited (GCC 12: process/pool.h).
  if (!store) co_return stats;
  auto updatesCall = store->updates();
  auto updates = co_await std::move(updatesCall);
  if (!updates) co_return std::unexpected(updates.error());
  // The store may be destroyed while this coroutine is suspended, so the QPointer is tested again
  // before each use.
  if (!store) co_return stats;
  auto totalCall = store->eventCount();
  auto total = co_await std::move(totalCall);
  if (!total) co_return std::unexpected(total.error());
  if (!store) co_return stats;
  // The day's events and its problems from one count per kind.
  auto dayCall = store->kindCounts(day);
  auto dayKinds = co_await std::move(dayCall);
  if (!dayKinds) co_return std::unexpected(dayKinds.error());
  // Needs no from of its own, as dayKinds already holds only the last day's events.
  const HistoryQuery problems{.kinds = kinds(HistoryGroup::problems)};
  stats.total = *total;
  stats.today = matchCount(*dayKinds, day);
  stats.problemsToday = matchCount(*dayKinds, problems);
  stats.updates = static_cast<qint64>(updates->size());
  if (!updates->empty()) stats.lastVersion = updates->front().version();
  co_return stats;
}

}  // namespace skeldrin::app
