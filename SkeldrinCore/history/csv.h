#pragma once

// Archived events as comma-separated text for export: a header line, one line per event, CR LF
// line ends, fields quoted only when they need it.

#include <QLatin1String>
#include <QString>
#include <array>
#include <span>
#include <vector>

#include "SkeldrinCore/history/records.h"

namespace skeldrin::app {

struct HistoryCSV {
  HistoryCSV() = delete;

  static constexpr std::array<QLatin1String, 6> header{
      QLatin1String("time"), QLatin1String("daemon_started_at"),
      QLatin1String("seq"),  QLatin1String("slot"),
      QLatin1String("kind"), QLatin1String("message")};

  // An archived event's six data fields (not its key).
  struct Row {
    HistoryDate time;
    HistoryDate daemonStartedAt;
    qint64 seq;
    QString slot;
    QString kind;
    QString message;

    friend bool operator==(const Row&, const Row&) = default;
  };

  // One row per event, in the order given.
  static std::vector<Row> rows(std::span<const ArchivedEvent> events);

  // The whole text: the header line and one line per row, each ended by CR LF. Dates are written
  // in UTC with milliseconds (the fraction cut, not rounded), as 2025-03-14T09:26:53.589Z.
  static QString render(std::span<const Row> rows);
};

}  // namespace skeldrin::app
