#pragma once

// The rows the page frame's parts are given: a stat card of `StatRow`, a chip of `FilterChips`,
// and what `DataTable` shows when it has no rows. Views get the cards and chips as keyed row
// models, so a poll changes the figures of the cards and chips that stay.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <optional>
#include <vector>

#include "Skeldrin/ui/keyedlistmodel.h"
#include "SkeldrinCore/status/filters.h"

namespace skeldrin::app {

// A figure for which there is no status yet.
inline const QString noFigure = QStringLiteral("\u2013");

// part / whole, at most 1; 0 for a whole below 1.
double fraction(qint64 part, qint64 whole);

// One stat card, kept by its label; a missing unit, caption or progress shows none.
struct StatCardData {
  QString label;
  QString value;
  std::optional<QString> unit{};
  std::optional<QString> caption{};
  std::optional<double> progress{};
  QString key() const { return label; }
  friend bool operator==(const StatCardData&, const StatCardData&) = default;
};
using StatCardsModel = KeyedListModel<StatCardData>;
// Roles label, value, unit, caption and progress (null when absent).
StatCardsModel* makeStatCardsModel(QObject* parent);

// One chip: the filter's raw value, its title and how many rows it keeps.
struct FilterChip {
  QString filter;
  QString title;
  qint64 count = 0;
  QString key() const { return filter; }
  friend bool operator==(const FilterChip&, const FilterChip&) = default;
};
using FilterChipsModel = KeyedListModel<FilterChip>;
// Roles filter, title and count.
FilterChipsModel* makeFilterChipsModel(QObject* parent);

// The chips of counts, in their order.
template <class Filter>
std::vector<FilterChip> filterChips(const std::vector<ChipCount<Filter>>& counts) {
  std::vector<FilterChip> chips;
  chips.reserve(counts.size());
  for (const ChipCount<Filter>& chip : counts)
    chips.push_back({rawValue(chip.filter), title(chip.filter), chip.count});
  return chips;
}

// The empty table: a symbol, a title and a line under it. QML makes one with Kit.emptyState.
struct EmptyState {
  Q_GADGET
  QML_VALUE_TYPE(emptyState)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString symbol MEMBER symbol)
  Q_PROPERTY(QString message MEMBER message)

 public:
  QString title;
  QString symbol;
  QString message;
  friend bool operator==(const EmptyState&, const EmptyState&) = default;
};

}  // namespace skeldrin::app
