#pragma once

// The daemon's instants: RFC 3339 with an optional fraction of up to nine digits, and the zero
// time (year 1) for an instant it has not set.

#include <QDateTime>
#include <QString>
#include <expected>
#include <optional>

namespace skeldrin::app {

// A text that is not one of the daemon's timestamps.
struct DaemonTimestampError {
  // The text as it was handed in, before any trimming.
  QString text;

  static DaemonTimestampError malformed(const QString& text) { return {text}; }
  // invalid timestamp "<text>"
  QString description() const;

  friend bool operator==(const DaemonTimestampError&, const DaemonTimestampError&) = default;
};

struct DaemonTimestamp {
  DaemonTimestamp() = delete;

  // The instant (UTC) of a timestamp, or none for a blank text and for the zero time. Spaces and
  // tabs around the text are ignored; line breaks are not. Dates keep millisecond precision: the
  // fraction is rounded to the nearest millisecond.
  [[nodiscard]] static std::expected<std::optional<QDateTime>, DaemonTimestampError> parse(
      const QString& text);
};

}  // namespace skeldrin::app
