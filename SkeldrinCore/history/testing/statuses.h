#pragma once

// Daemon statuses to feed the history store in tests and benchmarks.

#include <QDateTime>
#include <QString>
#include <optional>
#include <vector>

#include "SkeldrinCore/history/fixture.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app::fixture {

inline QDateTime msAfter1970(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// An event at 1,700,000,000 s + seq s unless a time is given.
inline Event event(qint64 seq, QString kind = QStringLiteral("job_started"),
                   QString message = QStringLiteral("runner started a job"),
                   std::optional<QString> slot = QStringLiteral("mini-1"),
                   std::optional<QDateTime> time = std::nullopt) {
  if (!time) time = msAfter1970((1'700'000'000 + seq) * 1000);
  return Event{seq, time, std::move(slot), std::move(kind), std::move(message)};
}

inline Status statusOf(std::vector<Event> events,
                       std::optional<QDateTime> startedAt = msAfter1970(1'700'000'000'000),
                       std::optional<QDateTime> now = std::nullopt) {
  Status s;
  s.startedAt = std::move(startedAt);
  s.now = std::move(now);
  s.events = std::move(events);
  return s;
}

// The events seq first .. first + count - 1, kinds and slots taking turns.
inline std::vector<Event> eventRun(qint64 first, qint64 count) {
  static const QString kinds[] = {QStringLiteral("job_started"), QStringLiteral("job_finished"),
                                  QStringLiteral("error"), QStringLiteral("slot_state_changed")};
  std::vector<Event> events;
  events.reserve(static_cast<size_t>(count));
  for (qint64 seq = first; seq < first + count; ++seq) {
    const QString slot = QStringLiteral("mini-") + QString::number(seq % 8);
    events.push_back(event(seq, kinds[seq % 4],
                           QStringLiteral("runner ") + slot +
                               QStringLiteral(" took job Build and test #") + QString::number(seq),
                           slot));
  }
  return events;
}

// An event of the long-message fixtures for the slot.
inline Event fixtureEvent(qint64 seq, const QString& slot) {
  return event(seq, QStringLiteral("job_started"),
               QStringLiteral("runner ") + slot + QStringLiteral("-a1b2c3 job_started: ") +
                   FixtureSignature::phrase.toString() + QStringLiteral(" #") +
                   QString::number(seq),
               slot);
}

}  // namespace skeldrin::app::fixture
