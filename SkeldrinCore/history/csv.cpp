/*
 * Turns archived events into CSV text in two steps: rows copies the events' data fields into plain
 * rows, and render writes the header and those rows as text. render formats dates with csvDate,
 * then passes the fields through csvField before joining them with commas. Both steps keep the
 * order they are given.
 */
#include "SkeldrinCore/history/csv.h"

#include <QStringList>
#include <algorithm>
#include <chrono>

namespace skeldrin::app {

namespace {

QString csvDate(HistoryDate date) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before 1970 still gets a time of day that is not
  // negative: -62.5 ms becomes -63 ms, which is 23:59:59.937 on 1969-12-31.
  const auto ms = floor<milliseconds>(date);
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss clock(ms - day);
  return QString::asprintf(
      "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
}

QString csvField(const QString& text) {
  static constexpr QStringView special = u",\"\r\n";
  if (std::ranges::none_of(text, [](QChar c) { return special.contains(c); })) return text;
  QString quoted = text;
  // Inner quotes are doubled before the outer pair is added, or the outer pair would be doubled
  // too: a"b becomes "a""b".
  quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
  return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

std::vector<HistoryCSV::Row> HistoryCSV::rows(std::span<const ArchivedEvent> events) {
  std::vector<Row> out;
  out.reserve(events.size());
  for (const ArchivedEvent& e : events)
    out.push_back({e.time(), e.daemonStartedAt(), e.seq(), e.slot(), e.kind(), e.message()});
  return out;
}

QString HistoryCSV::render(std::span<const Row> rows) {
  const QLatin1String lineEnd("\r\n");
  QStringList lines;
  lines.reserve(static_cast<qsizetype>(rows.size()) + 1);
  QStringList names;
  for (QLatin1String name : header)
    names.append(name);
  lines.append(names.join(QLatin1Char(',')));
  for (const Row& row : rows) {
    QStringList fields{csvDate(row.time),
                       csvDate(row.daemonStartedAt),
                       QString::number(row.seq),
                       row.slot,
                       row.kind,
                       row.message};
    for (QString& field : fields)
      field = csvField(field);
    lines.append(fields.join(QLatin1Char(',')));
  }
  // join puts line ends only between lines, so the last one is added here; with no rows it ends
  // the header.
  return lines.join(lineEnd) + lineEnd;
}

}  // namespace skeldrin::app
