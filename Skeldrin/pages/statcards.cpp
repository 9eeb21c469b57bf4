/*
 * Turns stat cards into the maps and lists that QML reads, and works out a bounded share for
 * progress.
 */
#include "Skeldrin/pages/statcards.h"

#include <algorithm>

namespace skeldrin::app {

namespace {
template <class T>
QVariant orNull(const std::optional<T>& value) {
  // A nullptr inside the QVariant reaches QML as null, where an invalid QVariant would be
  // undefined.
  return value ? QVariant::fromValue(*value) : QVariant::fromValue(nullptr);
}
}  // namespace

QVariantMap toVariant(const StatCardData& card) {
  return {{QStringLiteral("label"), card.label},
          {QStringLiteral("value"), card.value},
          {QStringLiteral("unit"), orNull(card.unit)},
          {QStringLiteral("caption"), orNull(card.caption)},
          {QStringLiteral("progress"), orNull(card.progress)}};
}

QVariantList toVariant(const std::vector<StatCardData>& cards) {
  QVariantList out;
  out.reserve(static_cast<qsizetype>(cards.size()));
  for (const StatCardData& card : cards)
    out.append(toVariant(card));
  return out;
}

double fraction(qint64 part, qint64 whole) {
  // Keeps zero out of the division. 3 of 4 gives 0.75, and 5 of 4 is capped at 1.
  if (whole < 1) return 0;
  return std::min(1.0, static_cast<double>(part) / static_cast<double>(whole));
}

}  // namespace skeldrin::app
