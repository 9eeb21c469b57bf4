/*
 * Runs a table of texts through DaemonTimestamp::parse and checks which of three ends each
 * reaches: a UTC instant, no date, or an error that carries the text unchanged. A second test pins
 * the error's wording and its equality.
 */
#include "SkeldrinCore/status/timestamps.h"

#include <gtest/gtest.h>

namespace skeldrin::app {
namespace {

// An instant on 1 May 2024 in UTC; a row that lands on another day has to spell out its date.
QDateTime at(int h, int mi, int s, int ms = 0) {
  return QDateTime(QDate(2024, 5, 1), QTime(h, mi, s, ms), Qt::UTC);
}

// One row of the table. When malformed is set, want is not looked at.
struct ParseCase {
  const char* name;
  QString text;
  std::optional<QDateTime> want;  // none: parses to no date
  bool malformed = false;
};

TEST(DaemonTimestamp, Parse) {
  // Offsets are subtracted: 12:00 at +02:00 is 10:00 UTC, and 10:00 at -07:30 is 17:30. A fraction
  // of .9996 rounds to 1000 ms and carries into the next second. The ten-digit .0004999999 must
  // give 0 ms; rounding it to nine digits first would make .000500000 and then 1 ms.
  const ParseCase cases[] = {
      {"empty", "", {}},
      {"spaces only", "   ", {}},
      {"tabs and no-break space", "\t\u00a0 ", {}},
      {"zero time", "0001-01-01T00:00:00Z", {}},
      {"zero time with an offset", "0001-01-01T00:00:00+05:30", {}},
      {"zero time with a fraction", "0001-01-01T00:00:00.000000000Z", {}},
      {"zero time with anything after", "0001-01-01T00:00:00 whatever", {}},
      {"zero time padded", "  0001-01-01T00:00:00Z ", {}},
      {"UTC", "2024-05-01T10:00:00Z", at(10, 0, 0)},
      {"half a second", "2024-05-01T10:00:00.5Z", at(10, 0, 0, 500)},
      {"nine digits, two hours ahead", "2024-05-01T12:00:00.123456789+02:00", at(10, 0, 0, 123)},
      {"behind UTC by a half hour", "2024-05-01T10:00:00-07:30", at(17, 30, 0)},
      {"offset zero", "2024-05-01T10:00:00.25+00:00", at(10, 0, 0, 250)},
      {"fraction rounds to the nearest millisecond", "2024-05-01T10:00:00.9996Z", at(10, 0, 1)},
      {"one digit more than nine", "2024-05-01T10:00:00.0004999999Z", at(10, 0, 0)},
      {"across midnight", "2024-05-01T01:00:00+03:00",
       QDateTime(QDate(2024, 4, 30), QTime(22, 0), Qt::UTC)},
      {"blanks around", "  2024-05-01T10:00:00Z\t", at(10, 0, 0)},
      {"empty fraction", "2024-05-01T10:00:00.Z", {}, true},
      {"second dot left for the parser", "2024-05-01T10:00:00.1.2Z", {}, true},
      {"date only", "2024-05-01", {}, true},
      {"no zone", "2024-05-01T10:00:00", {}, true},
      {"no zone with a fraction", "2024-05-01T10:00:00.5", {}, true},
      {"space for T", "2024-05-01 10:00:00Z", {}, true},
      {"offset without minutes", "2024-05-01T10:00:00+02", {}, true},
      {"no such day", "2024-02-30T10:00:00Z", {}, true},
      {"hour 24", "2024-05-01T24:00:00Z", {}, true},
      {"line break before", "\n2024-05-01T10:00:00Z", {}, true},
      {"line break after", "2024-05-01T10:00:00Z\n", {}, true},
      {"trailing text", "2024-05-01T10:00:00Zs", {}, true},
      {"not a time", "abc", {}, true},
      {"malformed with blanks", "  abc  ", {}, true},
      {"year zero", "0000-01-01T00:00:00Z", {}, true},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DaemonTimestamp::parse(c.text);
    if (c.malformed) {
      // An ASSERT leaves the whole test, so error() is not read from a result that holds a value.
      ASSERT_FALSE(got.has_value())
          << got->value_or(QDateTime()).toString(Qt::ISODateWithMs).toStdString();
      // The error keeps the text as handed in, blanks and line breaks included.
      EXPECT_EQ(got.error(), DaemonTimestampError::malformed(c.text));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().description().toStdString();
    // *got is itself an optional, so a row without a date compares none with none.
    EXPECT_EQ(*got, c.want);
    if (*got) {
      // QDateTime's equality compares instants whatever their time spec, so UTC needs its own
      // check.
      EXPECT_EQ((*got)->timeSpec(), Qt::UTC);
    }
  }
}

TEST(DaemonTimestamp, ErrorDescriptionQuotesTheText) {
  EXPECT_EQ(DaemonTimestampError::malformed("abc").description(), "invalid timestamp \"abc\"");
  EXPECT_EQ(DaemonTimestamp::parse(" x ").error().description(), "invalid timestamp \" x \"");
  EXPECT_NE(DaemonTimestampError::malformed("a"), DaemonTimestampError::malformed("a "));
}

}  // namespace
}  // namespace skeldrin::app
