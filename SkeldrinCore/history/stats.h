#pragma once

// The History page's figures: how many events a query keeps, from the counts per kind the store
// gives, and the stat cards, which follow the whole archive and never the page's filters.

#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <map>
#include <optional>

#include "SkeldrinCore/history/records.h"
#include "SkeldrinCore/history/store.h"

namespace skeldrin::app {

// The events of the kinds the query keeps. Only its kind and kinds apply: the counts are those of
// the events its other conditions keep (the store's kindCounts of the same query).
qint64 matchCount(const std::map<QString, qint64>& byKind, const HistoryQuery& query);

struct HistoryStats {
  qint64 total = 0;                    // every archived event
  qint64 today = 0;                    // those of the last 24 hours
  qint64 problemsToday = 0;            // the errors and warnings among them
  qint64 updates = 0;                  // the update outcomes recorded
  std::optional<QString> lastVersion;  // the newest outcome's version

  friend bool operator==(const HistoryStats&, const HistoryStats&) = default;

  // Asks the store, one awaited call after another, and answers with its first failure. A store
  // gone meanwhile leaves the figures at zero.
  static QCoro::Task<HistoryResult<HistoryStats>> load(QPointer<HistoryStore> store, QDateTime now);
};

}  // namespace skeldrin::app
