/*
 * Builds the row models of the stat cards and filter chips from pairs of a role name and a
 * function that reads that role from a row, and computes clamped fractions.
 */
#include "Skeldrin/ui/pagerows.h"

#include <algorithm>

namespace skeldrin::app {

namespace {
template <class T>
QVariant orNull(const std::optional<T>& value) {
  // A null pointer variant reaches QML as null, where an empty QVariant would arrive as undefined.
  return value ? QVariant::fromValue(*value) : QVariant::fromValue(nullptr);
}
}  // namespace

double fraction(qint64 part, qint64 whole) {
  // Returns before dividing by zero. Only the upper end is clamped: 12 of 8 gives 1, a negative
  // part stays negative.
  if (whole < 1) return 0;
  return std::min(1.0, static_cast<double>(part) / static_cast<double>(whole));
}

StatCardsModel* makeStatCardsModel(QObject* parent) {
  using C = StatCardData;
  return new StatCardsModel({{"label", [](const C& c) { return QVariant(c.label); }},
                             {"value", [](const C& c) { return QVariant(c.value); }},
                             {"unit", [](const C& c) { return orNull(c.unit); }},
                             {"caption", [](const C& c) { return orNull(c.caption); }},
                             {"progress", [](const C& c) { return orNull(c.progress); }}},
                            parent);
}

FilterChipsModel* makeFilterChipsModel(QObject* parent) {
  using C = FilterChip;
  return new FilterChipsModel({{"filter", [](const C& c) { return QVariant(c.filter); }},
                               {"title", [](const C& c) { return QVariant(c.title); }},
                               {"count", [](const C& c) { return QVariant(c.count); }}},
                              parent);
}

}  // namespace skeldrin::app
