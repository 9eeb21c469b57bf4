#include "SkeldrinCore/status/timestamps.h"

#include <QVarLengthArray>
#include <charconv>
#include <cmath>
#include <system_error>

namespace skeldrin::app {

namespace {

// Spaces and tabs, never line breaks.
bool isBlank(QChar c) {
  return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QStringView trimBlanks(QStringView s) {
  while (!s.isEmpty() && isBlank(s.front()))
    s = s.sliced(1);
  while (!s.isEmpty() && isBlank(s.back()))
    s.chop(1);
  return s;
}

bool isDigit(QChar c) {
  return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// n ASCII digits at s[at...], or -1.
int digits(QStringView s, qsizetype at, int n) {
  if (at + n > s.size()) return -1;
  int value = 0;
  for (int i = 0; i < n; ++i) {
    const QChar c = s[at + i];
    if (!isDigit(c)) return -1;
    value = value * 10 + (c.unicode() - '0');
  }
  return value;
}

bool charAt(QStringView s, qsizetype at, char c) {
  return at < s.size() && s[at] == QLatin1Char(c);
}

// "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM"/"-HH:MM" and nothing else.
std::optional<QDateTime> parseInternetDateTime(QStringView s) {
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
      !charAt(s, 4, '-') || !charAt(s, 7, '-') || !charAt(s, 10, 'T') || !charAt(s, 13, ':') ||
      !charAt(s, 16, ':')) {
    return std::nullopt;
  }
  const QDate date(year, month, day);
  const QTime time(hour, minute, second);
  if (!date.isValid() || !time.isValid()) return std::nullopt;

  qint64 offset = 0;
  if (s.size() == 20 && charAt(s, 19, 'Z')) {
    offset = 0;
  } else if (s.size() == 25 && (charAt(s, 19, '+') || charAt(s, 19, '-')) && charAt(s, 22, ':')) {
    const int oh = digits(s, 20, 2), om = digits(s, 23, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (charAt(s, 19, '-') ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return QDateTime(date, time, Qt::UTC).addSecs(-offset);
}

}  // namespace

QString DaemonTimestampError::description() const {
  return QStringLiteral("invalid timestamp \"%1\"").arg(text);
}

std::expected<std::optional<QDateTime>, DaemonTimestampError> DaemonTimestamp::parse(
    const QString& text) {
  auto malformed = [&] { return std::unexpected(DaemonTimestampError::malformed(text)); };
  const QStringView trimmed = trimBlanks(text);
  if (trimmed.isEmpty()) return std::nullopt;
  // The daemon's unset instant, whatever zone or fraction it carries.
  if (trimmed.startsWith(QLatin1String("0001-01-01T00:00:00"))) return std::nullopt;

  // The fraction is cut out of the text; what is left must be an internet date-time. Nothing
  // is allocated for a usual timestamp: every poll reads a few hundred of them.
  QStringView rest = trimmed;
  QVarLengthArray<QChar, 40> cut;
  double fraction = 0;
  if (const qsizetype dot = trimmed.indexOf(QLatin1Char('.')); dot >= 0) {
    qsizetype end = dot + 1;
    while (end < trimmed.size() && isDigit(trimmed[end]))
      ++end;
    if (end == dot + 1) return malformed();
    QVarLengthArray<char, 32> number;
    number.append('0');
    number.append('.');
    for (qsizetype i = dot + 1; i < end; ++i)
      number.append(static_cast<char>(trimmed[i].unicode()));
    const auto [last, failed] =
        std::from_chars(number.data(), number.data() + number.size(), fraction);
    if (failed != std::errc() || last != number.data() + number.size()) return malformed();
    cut.append(trimmed.data(), dot);
    cut.append(trimmed.data() + end, trimmed.size() - end);
    rest = QStringView(cut.data(), cut.size());
  }
  auto parsed = parseInternetDateTime(rest);
  if (!parsed) return malformed();
  // QDateTime counts milliseconds: the nearest one stands for the fraction.
  return parsed->addMSecs(std::llround(fraction * 1000));
}

}  // namespace skeldrin::app
