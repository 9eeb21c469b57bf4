#pragma once

// The app's texts for times, and the rules behind the pages' status lines and cards.

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/status/display.h"

namespace skeldrin::app {

struct Fmt {
  Fmt() = delete;

  // The age from since to now in one unit: 45s, 3m, 2h, 5d; 0s for a moment after now.
  static QString duration(const QDateTime& since, const QDateTime& now);
  // The time alone for a moment of now's day, else the month, the day and the time.
  static QString stamp(const QDateTime& date, const QDateTime& now);
};

// What the updated line shows: its text, and the Theme colours of the text and the dot.
struct UpdatedLineLook {
  QString text;
  ThemeColor tone = ThemeColor::Muted;     // Warning when stale
  ThemeColor dotTone = ThemeColor::Error;  // the health's tone
  friend bool operator==(const UpdatedLineLook&, const UpdatedLineLook&) = default;
};
UpdatedLineLook updatedLine(const std::optional<QDateTime>& lastUpdated, const QDateTime& now,
                            const std::optional<QString>& errorMessage, FleetHealth health,
                            bool stale);

// A stat card's tooltip.
QString statCardTooltip(const QString& label, const QString& value,
                        const std::optional<QString>& unit, const std::optional<QString>& caption);
// What a stat card reads out: one element of its label and value ("Busy 3"), with the unit and
// the caption when it has them ("Memory 3.2 GB, of 16").
QString statCardAccessibleName(const QString& label, const QString& value,
                               const std::optional<QString>& unit,
                               const std::optional<QString>& caption);
// A thin bar's filled width for a track width, and what it reads out.
double thinBarFill(double value, double trackWidth, double height);
QString thinBarAccessibleValue(double value);

// The page frame's gaps, in points from the top: page top, stats, actions, filters, content,
// footer, page bottom.
struct PageSpacing {
  double top, stats, actions, filters, content, footer, bottom, sides;
  friend bool operator==(const PageSpacing&, const PageSpacing&) = default;
};
constexpr double compactBelowHeight = 620;
PageSpacing pageSpacing(bool compact);

// The main window's first size: the regular page (not compact) under the menu bar with the
// reconnecting banner below it, unless the screen's available area is smaller; then as much of
// it as a window with its frame fits in.
constexpr QSize mainWindowPreferredSize{1040, 720};
QSize mainWindowSize(const QSizeF& available);

// The same for QML.
class Format : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Fmt)
  QML_SINGLETON

 public:
  explicit Format(QObject* parent = nullptr) : QObject(parent) {}

  Q_INVOKABLE static QString duration(const QDateTime& since, const QDateTime& now);
  Q_INVOKABLE static QString stamp(const QDateTime& date, const QDateTime& now);
  Q_INVOKABLE static QString statCardTooltip(const QString& label, const QString& value,
                                             const QVariant& unit, const QVariant& caption);
  Q_INVOKABLE static QString statCardAccessibleName(const QString& label, const QString& value,
                                                    const QVariant& unit, const QVariant& caption);
  Q_INVOKABLE static double thinBarFill(double value, double trackWidth, double height);
  Q_INVOKABLE static QString thinBarAccessibleValue(double value);
  Q_INVOKABLE static bool compact(double height) { return height < compactBelowHeight; }
  // top, stats, actions, filters, content, footer, bottom, sides
  Q_INVOKABLE static QVariantMap pageSpacing(bool compact);
  // A QSizeF, the type of a QML size property.
  Q_INVOKABLE static QSizeF mainWindowSize(double availableWidth, double availableHeight) {
    return skeldrin::app::mainWindowSize({availableWidth, availableHeight});
  }
  // [{id, title, trailing, width}] of the shown columns, for specs given as
  // [{id, title, min, flex, hidePriority, trailing}].
  Q_INVOKABLE static QVariantList columns(const QVariantList& specs, double total, double spacing);
};

}  // namespace skeldrin::app
