#pragma once

// What a fleet page's stat card shows, worked out in C++ and handed to StatCard as a map.

#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <optional>
#include <vector>

namespace skeldrin::app {

// A figure for which there is no status yet.
inline const QString noFigure = QStringLiteral("\u2013");

struct StatCardData {
  QString label;
  QString value;
  std::optional<QString> unit{};
  std::optional<QString> caption{};
  std::optional<double> progress{};
  friend bool operator==(const StatCardData&, const StatCardData&) = default;
};

// {label, value, unit, caption, progress}, the optional ones null when absent.
QVariantMap toVariant(const StatCardData& card);
QVariantList toVariant(const std::vector<StatCardData>& cards);

// part / whole, at most 1; 0 for a whole below 1.
double fraction(qint64 part, qint64 whole);

}  // namespace skeldrin::app
