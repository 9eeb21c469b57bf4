#include "SkeldrinCore/history/records.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

namespace skeldrin::app {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Seconds since 1970 as a double, with the whole seconds and the fraction converted apart so
// that the fraction keeps its digits at today's magnitudes. Both parts carry the instant's sign:
// a fraction taken from the second below would lose a half's exactness before 1970.
double secondsSince1970(HistoryDate date) {
  const nanoseconds since = date.time_since_epoch();
  const auto whole = std::chrono::duration_cast<seconds>(since);
  const nanoseconds fraction = since - whole;
  return static_cast<double>(whole.count()) + static_cast<double>(fraction.count()) / 1e9;
}

}  // namespace

namespace {

// The milliseconds since 1970 that nanoseconds in 64 bits can hold.
constexpr qint64 heldMsLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;

}  // namespace

std::optional<HistoryDate> heldHistoryDate(const QDateTime& date) {
  const qint64 ms = date.toMSecsSinceEpoch();
  if (!date.isValid() || ms < -heldMsLimit || ms > heldMsLimit) return std::nullopt;
  return HistoryDate(milliseconds(ms));
}

HistoryDate historyDate(const QDateTime& date) {
  const qint64 ms = date.toMSecsSinceEpoch();
  return HistoryDate(milliseconds(std::clamp(ms, -heldMsLimit, heldMsLimit)));
}

QDateTime toQDateTime(HistoryDate date) {
  const auto ms = std::chrono::floor<milliseconds>(date).time_since_epoch().count();
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QString historyFold(QStringView text) {
  QString decomposed = text.toString().normalized(QString::NormalizationForm_D);
  decomposed.removeIf([](QChar c) { return c.category() == QChar::Mark_NonSpacing; });
  return decomposed.toCaseFolded();
}

void historyFoldUtf8(std::string_view text, std::string& out) {
  // Plain ASCII decomposes to itself and folds to its lower case: the common case, and the one a
  // search over a whole archive pays for on every row.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::ranges::transform(text, std::back_inserter(out), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    });
    return;
  }
  const QString folded =
      historyFold(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  const QByteArray utf8 = folded.toUtf8();
  out.append(utf8.constData(), static_cast<size_t>(utf8.size()));
}

ArchivedEvent::ArchivedEvent(HistoryDate daemonStartedAt, qint64 seq, HistoryDate time,
                             QString slot, QString kind, QString message)
    : key_(key(daemonStartedAt, seq)),
      daemonStartedAt_(daemonStartedAt),
      seq_(seq),
      time_(time),
      slot_(std::move(slot)),
      kind_(std::move(kind)),
      message_(std::move(message)) {}

qint64 ArchivedEvent::keyMillis(HistoryDate daemonStartedAt) {
  // std::round takes halves away from zero.
  return static_cast<qint64>(std::round(secondsSince1970(daemonStartedAt) * 1000.0));
}

QString ArchivedEvent::key(HistoryDate daemonStartedAt, qint64 seq) {
  return QString::number(keyMillis(daemonStartedAt)) + QLatin1Char('#') + QString::number(seq);
}

UpdateRecord::UpdateRecord(QString version, HistoryDate date, std::optional<QString> notes,
                           QString outcome)
    : version_(std::move(version)),
      date_(date),
      notes_(std::move(notes)),
      outcome_(std::move(outcome)) {}

QString HistoryQuery::trimmedText() const {
  return text.trimmed();
}

bool HistoryQuery::matches(const ArchivedEvent& event) const {
  if (kind && event.kind() != *kind) return false;
  if (kinds && std::ranges::find(*kinds, event.kind()) == kinds->end()) return false;
  if (slot && event.slot() != *slot) return false;
  if (from && event.time() < *from) return false;
  if (to && event.time() > *to) return false;
  const QString needle = trimmedText();
  if (needle.isEmpty()) return true;
  const QString folded = historyFold(needle);
  return historyFold(event.message()).contains(folded) ||
         historyFold(event.slot()).contains(folded);
}

}  // namespace skeldrin::app
