#pragma once

// Instants for the history tests.

#include <QDateTime>
#include <QString>
#include <chrono>
#include <cstdint>

#include "SkeldrinCore/history/records.h"

namespace skeldrin::app::fixture {

// Nanoseconds since 1970.
inline HistoryDate at(std::int64_t ns) {
  return HistoryDate(std::chrono::nanoseconds(ns));
}

// An ISO 8601 text with up to millisecond precision, e.g. "2025-03-14T09:26:53.589Z".
inline HistoryDate utc(const char* iso) {
  return historyDate(QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs));
}

}  // namespace skeldrin::app::fixture
