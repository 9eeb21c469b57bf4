/*
 * Turns times, health and card values into the short texts and measures the pages show. The free
 * functions and Fmt hold the rules; the Format methods hand QML's arguments on to them, converting
 * QVariants to optionals and results to maps and lists where QML needs it. No state is kept: the
 * current moment comes in as an argument.
 */
#include "Skeldrin/ui/fmt.h"

#include <QLocale>
#include <QtMath>
#include <algorithm>
#include <cmath>

#include "Skeldrin/ui/columnlayout.h"

namespace skeldrin::app {

QString Fmt::duration(const QDateTime& since, const QDateTime& now) {
  // Whole seconds towards zero; milliseconds are all QDateTime keeps.
  qint64 s = since.msecsTo(now) / 1000;
  // A since later than now counts as no age at all.
  if (s < 0) s = 0;
  if (s < 60) return QString::number(s) + QLatin1Char('s');
  // Units are cut, not rounded: 119 seconds give 1m and 7199 seconds give 1h.
  if (s < 3600) return QString::number(s / 60) + QLatin1Char('m');
  if (s < 86400) return QString::number(s / 3600) + QLatin1Char('h');
  return QString::number(s / 86400) + QLatin1Char('d');
}

QString Fmt::stamp(const QDateTime& date, const QDateTime& now) {
  const QLocale locale;
  const QDateTime local = date.toLocalTime();
  const QString time = locale.toString(local.time(), QLocale::ShortFormat);
  // Both moments are compared as local calendar days, not by age: at 00:01, a moment two minutes
  // old already shows its date.
  if (local.date() == now.toLocalTime().date()) return time;
  return locale.toString(local.date(), QStringLiteral("MMM d")) + QStringLiteral(", ") + time;
}

UpdatedLineLook updatedLine(const std::optional<QDateTime>& lastUpdated, const QDateTime& now,
                            const std::optional<QString>& errorMessage, FleetHealth health,
                            bool stale) {
  UpdatedLineLook look;
  if (lastUpdated) {
    // Clamped and cut as in Fmt::duration, so 4.9 seconds still read as just now and the first age
    // shown is 5s.
    const qint64 age = std::max<qint64>(0, lastUpdated->msecsTo(now) / 1000);
    look.text = age <= 4 ? QObject::tr("Updated just now")
                         : QObject::tr("Updated %1 ago").arg(Fmt::duration(*lastUpdated, now));
  } else {
    // An error changes the text only while there has been no update; after one, the age stays
    // shown.
    look.text = errorMessage ? QObject::tr("Not connected") : QObject::tr("Connecting\u2026");
  }
  // The text's colour depends on stale alone and the dot's on health alone, so the two can differ.
  look.tone = stale ? ThemeColor::Warning : ThemeColor::Muted;
  look.dotTone = themeColor(tone(health));
  return look;
}

QString statCardTooltip(const QString& label, const QString& value,
                        const std::optional<QString>& unit, const std::optional<QString>& caption) {
  // Without a caption the value and unit are left out too. With one, the result reads like
  // "Memory: 3.2 GB — of 16".
  if (!caption) return label;
  QString text = label + QStringLiteral(": ") + value;
  if (unit) text += QLatin1Char(' ') + *unit;
  return text + QStringLiteral(" \u2014 ") + *caption;
}

QString statCardAccessibleName(const QString& label, const QString& value,
                               const std::optional<QString>& unit,
                               const std::optional<QString>& caption) {
  QString text = label + QLatin1Char(' ') + value;
  // Presence decides, not content: a unit that is present but empty still adds its space.
  if (unit) text += QLatin1Char(' ') + *unit;
  if (caption) text += QStringLiteral(", ") + *caption;
  return text;
}

double thinBarFill(double value, double trackWidth, double height) {
  // The negated test also catches NaN, which a plain value <= 0 would let through.
  if (!(value > 0)) return 0;
  // The fill is never narrower than height, so a small value stays visible: 0.01 on a track of 100
  // with height 4 gives 4, not 1. Values above 1 fill just the track.
  return std::max(trackWidth * std::min(value, 1.0), height);
}

QString thinBarAccessibleValue(double value) {
  // std::round takes halves away from zero; the value is not clamped.
  return QString::number(static_cast<qint64>(std::round(value * 100))) + QStringLiteral(" percent");
}

PageSpacing pageSpacing(bool compact) {
  // Filled by position, so the numbers must keep the field order of PageSpacing. Compact shrinks
  // the first five gaps; footer, bottom and sides are the same in both.
  if (compact) return {6, 14, 12, 10, 8, 6, 12, 28};
  return {14, 22, 18, 14, 12, 6, 12, 28};
}

QString Format::duration(const QDateTime& since, const QDateTime& now) {
  return Fmt::duration(since, now);
}

QString Format::stamp(const QDateTime& date, const QDateTime& now) {
  return Fmt::stamp(date, now);
}

namespace {
std::optional<QString> optionalStatText(const QVariant& v) {
  // QML's undefined arrives as an invalid QVariant and its null as a null one; both mean the card
  // has no such part.
  if (!v.isValid() || v.isNull()) return std::nullopt;
  return v.toString();
}
}  // namespace

QString Format::statCardTooltip(const QString& label, const QString& value, const QVariant& unit,
                                const QVariant& caption) {
  // Qualified because inside Format the member of the same name hides the free function.
  return skeldrin::app::statCardTooltip(label, value, optionalStatText(unit),
                                        optionalStatText(caption));
}

QString Format::statCardAccessibleName(const QString& label, const QString& value,
                                       const QVariant& unit, const QVariant& caption) {
  return skeldrin::app::statCardAccessibleName(label, value, optionalStatText(unit),
                                               optionalStatText(caption));
}

double Format::thinBarFill(double value, double trackWidth, double height) {
  return skeldrin::app::thinBarFill(value, trackWidth, height);
}

QString Format::thinBarAccessibleValue(double value) {
  return skeldrin::app::thinBarAccessibleValue(value);
}

QSize mainWindowSize(const QSizeF& available) {
  // What a window manager's frame takes around the window: borders and a title bar.
  constexpr QSize frame{16, 48};
  QSize size = mainWindowPreferredSize;
  // Each side is limited separately, and one given as 0 or less keeps its preferred size. An
  // available area of 1024 by 768 gives 1008 by 720.
  if (available.width() > 0)
    size.setWidth(std::min(size.width(), qFloor(available.width()) - frame.width()));
  if (available.height() > 0)
    size.setHeight(std::min(size.height(), qFloor(available.height()) - frame.height()));
  return size;
}

QVariantMap Format::pageSpacing(bool compact) {
  const PageSpacing s = skeldrin::app::pageSpacing(compact);
  return {{QStringLiteral("top"), s.top},         {QStringLiteral("stats"), s.stats},
          {QStringLiteral("actions"), s.actions}, {QStringLiteral("filters"), s.filters},
          {QStringLiteral("content"), s.content}, {QStringLiteral("footer"), s.footer},
          {QStringLiteral("bottom"), s.bottom},   {QStringLiteral("sides"), s.sides}};
}

QVariantList Format::columns(const QVariantList& specs, double total, double spacing) {
  std::vector<ColumnSpec> columns;
  columns.reserve(static_cast<size_t>(specs.size()));
  for (const QVariant& v : specs) {
    const QVariantMap m = v.toMap();
    // A key missing from the map converts to an empty string, 0 or false, so a spec without flex
    // keeps its minimum and one without hidePriority is never hidden. Ids must be given and
    // differ, since solve drops columns by id.
    columns.push_back(ColumnSpec{
        m.value(QStringLiteral("id")).toString(), m.value(QStringLiteral("title")).toString(),
        m.value(QStringLiteral("min")).toDouble(), m.value(QStringLiteral("flex")).toDouble(),
        m.value(QStringLiteral("hidePriority")).toLongLong(),
        m.value(QStringLiteral("trailing")).toBool()});
  }
  QVariantList shown;
  for (const auto& [spec, width] : ColumnLayout::solve(columns, total, spacing)) {
    shown.append(QVariantMap{{QStringLiteral("id"), spec.id},
                             {QStringLiteral("title"), spec.title},
                             {QStringLiteral("trailing"), spec.trailing},
                             {QStringLiteral("width"), width}});
  }
  return shown;
}

}  // namespace skeldrin::app
