#pragma once

// What the history archive is made of: archived daemon events, the app's update outcomes, and the
// query that selects archived events.

#include <QDateTime>
#include <QString>
#include <QStringView>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skeldrin::app {

// An instant of the archive. Finer than QDateTime's milliseconds, so that keys and exports are
// computed from the instant as stored, not from a rounded copy.
using HistoryDate = std::chrono::sys_time<std::chrono::nanoseconds>;

// The date as an instant of the archive; a date outside what it holds (about 1677 to 2262) is
// held at that end.
HistoryDate historyDate(const QDateTime& date);
// The same, or nothing for a date outside what the archive holds.
std::optional<HistoryDate> heldHistoryDate(const QDateTime& date);
// The millisecond at or before the instant, in UTC.
QDateTime toQDateTime(HistoryDate date);

// Text as searches compare it: canonically decomposed, combining marks removed, case-folded.
QString historyFold(QStringView text);
// The same for UTF-8 text, appended to out.
void historyFoldUtf8(std::string_view text, std::string& out);

// One daemon event as the app saw it. Every field is set once, by the constructor.
class ArchivedEvent {
 public:
  ArchivedEvent(HistoryDate daemonStartedAt, qint64 seq, HistoryDate time, QString slot,
                QString kind, QString message);

  // The event's identity across app launches: the daemon's start time in whole milliseconds
  // (halves away from zero), "#", and the sequence number, which restarts with every daemon run.
  static QString key(HistoryDate daemonStartedAt, qint64 seq);
  // The first half of the key.
  static qint64 keyMillis(HistoryDate daemonStartedAt);

  const QString& key() const { return key_; }
  HistoryDate daemonStartedAt() const { return daemonStartedAt_; }
  qint64 seq() const { return seq_; }
  HistoryDate time() const { return time_; }
  const QString& slot() const { return slot_; }  // empty when the event names none
  const QString& kind() const { return kind_; }
  const QString& message() const { return message_; }

 private:
  QString key_;
  HistoryDate daemonStartedAt_;
  qint64 seq_;
  HistoryDate time_;
  QString slot_;
  QString kind_;
  QString message_;
};

// One outcome of an app update.
class UpdateRecord {
 public:
  UpdateRecord(QString version, HistoryDate date, std::optional<QString> notes, QString outcome);

  const QString& version() const { return version_; }
  HistoryDate date() const { return date_; }
  const std::optional<QString>& notes() const { return notes_; }
  const QString& outcome() const { return outcome_; }

 private:
  QString version_;
  HistoryDate date_;
  std::optional<QString> notes_;
  QString outcome_;
};

// Selects archived events; an absent field sets no condition.
struct HistoryQuery {
  QString text{};  // only its trimmed form counts
  std::optional<QString> kind{};
  std::optional<std::vector<QString>> kinds{};  // an empty list keeps nothing
  std::optional<QString> slot{};
  std::optional<HistoryDate> from{};  // inclusive
  std::optional<HistoryDate> to{};    // inclusive
  std::optional<qint64> limit{};      // for fetches only; no part of matching

  // The search text without white space and line breaks at either end.
  QString trimmedText() const;

  // Kind, kinds and slot compare exactly; the text is looked for in the message and the slot
  // (never the kind), without regard to case or diacritical marks.
  bool matches(const ArchivedEvent& event) const;

  friend bool operator==(const HistoryQuery&, const HistoryQuery&) = default;
};

}  // namespace skeldrin::app
