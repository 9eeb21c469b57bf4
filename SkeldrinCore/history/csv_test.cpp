/*
 * Checks the exact bytes of the CSV export, after conversion to UTF-8. The table-driven tests send
 * one row at a time through renderOne and compare the result with the header plus one expected
 * line, so a case varies only the fields it is about. The last test takes several events through
 * rows and then render, to show that the order and the field mapping survive both steps.
 */
#include "SkeldrinCore/history/csv.h"

#include <gtest/gtest.h>

#include "SkeldrinCore/history/testing/dates.h"

namespace skeldrin::app {
namespace {

using fixture::at;
using fixture::utc;
using std::chrono::nanoseconds;

const QByteArray headerLine = "time,daemon_started_at,seq,slot,kind,message\r\n";

const HistoryDate started = utc("2025-03-14T08:00:00Z");
const HistoryDate seen = utc("2025-03-14T09:26:53.589Z");

// Fixes the dates and seq so that a case differs only in its text fields; the quoting test's head
// string has to spell out these same three values.
HistoryCSV::Row row(const QString& slot, const QString& kind, const QString& message) {
  return {seen, started, 42, slot, kind, message};
}

// The vector is a named local because render takes a span, which does not own the row it looks at.
QByteArray renderOne(const HistoryCSV::Row& r) {
  const std::vector<HistoryCSV::Row> rows{r};
  return HistoryCSV::render(rows).toUtf8();
}

TEST(HistoryCSVTest, NoRowsIsTheHeaderLine) {
  EXPECT_EQ(HistoryCSV::render({}).toUtf8(), headerLine);
}

TEST(HistoryCSVTest, TextFieldsQuotedOnlyWhenTheyNeedIt) {
  // The start time was given without a fraction, yet three digits are expected: the milliseconds
  // are padded to .000.
  const QByteArray head = "2025-03-14T09:26:53.589Z,2025-03-14T08:00:00.000Z,42,";
  struct Case {
    const char* name;
    HistoryCSV::Row row;
    QByteArray line;  // after the two dates and seq, CR LF included
  };
  // The escaping is easiest to follow in the lone quote: one character is doubled to two, then
  // wrapped in a pair, which makes four quotes in the output. Line breaks inside a field stay as
  // they were, so a quoted CR LF in a message is data, while the CR LF after the closing quote
  // ends the record.
  const Case cases[] = {
      {"plain", row("studio-2", "job_started", "Job started"),
       "studio-2,job_started,Job started\r\n"},
      {"empty slot", row("", "mode_changed", "Fleet drained"), ",mode_changed,Fleet drained\r\n"},
      {"spaces at either end stay unquoted", row("a", "k", "  padded\t "), "a,k,  padded\t \r\n"},
      {"a comma", row("a", "k", "labels self-hosted,Linux,skeldrin"),
       "a,k,\"labels self-hosted,Linux,skeldrin\"\r\n"},
      {"a double quote", row("a", "k", "said \"hi\""), "a,k,\"said \"\"hi\"\"\"\r\n"},
      {"only a double quote", row("a", "k", "\""), "a,k,\"\"\"\"\r\n"},
      {"a line feed", row("a", "k", "one\ntwo"), "a,k,\"one\ntwo\"\r\n"},
      {"a lone carriage return", row("a", "k", "one\rtwo"), "a,k,\"one\rtwo\"\r\n"},
      {"a CR LF pair", row("a", "k", "one\r\ntwo\r\n"), "a,k,\"one\r\ntwo\r\n\"\r\n"},
      {"quoting in slot and kind too", row("a,b", "k\"", "m"), "\"a,b\",\"k\"\"\",m\r\n"},
      {"an empty message", row("a", "k", ""), "a,k,\r\n"},
      {"non-ASCII as UTF-8", row("büro-ß", "k", "Grüße 👋 日本語, done"),
       "büro-ß,k,\"Grüße 👋 日本語, done\"\r\n"},
      {"a semicolon and a tab need no quotes", row("a", "k", "x;\ty"), "a,k,x;\ty\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderOne(c.row), headerLine + head + c.line);
  }
}

TEST(HistoryCSVTest, DatesInUTCWithMillisecondsCutAndSeqInDecimal) {
  struct Case {
    const char* name;
    HistoryDate time;
    qint64 seq;
    QByteArray line;
  };
  // The extra 999,999 ns is one short of a full millisecond, so rounding would move .589 to .590
  // and push the leap-day case into March. In the case before 1970, -62.5 ms goes down to -63 ms
  // and gives .937; cutting towards zero would give .938. The large negative seq is -(2^53 + 1),
  // which a detour through double could not keep exactly.
  const Case cases[] = {
      {"milliseconds", seen, 42, "2025-03-14T09:26:53.589Z,1970-01-01T00:00:00.000Z,42,s,k,m\r\n"},
      {"a whole second", utc("2025-03-14T09:26:53Z"), 1,
       "2025-03-14T09:26:53.000Z,1970-01-01T00:00:00.000Z,1,s,k,m\r\n"},
      {"a fraction just below the next millisecond is cut", seen + nanoseconds(999'999), 7,
       "2025-03-14T09:26:53.589Z,1970-01-01T00:00:00.000Z,7,s,k,m\r\n"},
      {"cutting never carries into the next day",
       utc("2024-02-29T23:59:59.999Z") + nanoseconds(999'999), 0,
       "2024-02-29T23:59:59.999Z,1970-01-01T00:00:00.000Z,0,s,k,m\r\n"},
      {"half a millisecond is cut too", at(62'500'000), 0,
       "1970-01-01T00:00:00.062Z,1970-01-01T00:00:00.000Z,0,s,k,m\r\n"},
      {"before 1970", at(-62'500'000), -1,
       "1969-12-31T23:59:59.937Z,1970-01-01T00:00:00.000Z,-1,s,k,m\r\n"},
      {"a large negative seq", at(0), -9'007'199'254'740'993,
       "1970-01-01T00:00:00.000Z,1970-01-01T00:00:00.000Z,-9007199254740993,s,k,m\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderOne({c.time, at(0), c.seq, "s", "k", "m"}), headerLine + c.line);
  }
}

TEST(HistoryCSVTest, RowsKeepTheEventsOrderAndRenderKeepsTheRows) {
  // The events list the daemon's start and seq before the time, while a row begins with the time.
  // The two dates have the same type, so swapping them would compile; the distinct values here
  // catch it.
  const std::vector<ArchivedEvent> newestFirst{
      {started, 3, utc("2025-03-14T09:00:03Z"), "b", "job_completed", "Job done, ok"},
      {started, 2, utc("2025-03-14T09:00:02.5Z"), "", "mode_changed", "drained"},
      {started, 1, utc("2025-03-14T09:00:01Z"), "a", "job_started", "Job \"x\"\nstarted"},
  };
  const std::vector<HistoryCSV::Row> rows = HistoryCSV::rows(newestFirst);
  const std::vector<HistoryCSV::Row> expected{
      {utc("2025-03-14T09:00:03Z"), started, 3, "b", "job_completed", "Job done, ok"},
      {utc("2025-03-14T09:00:02.5Z"), started, 2, "", "mode_changed", "drained"},
      {utc("2025-03-14T09:00:01Z"), started, 1, "a", "job_started", "Job \"x\"\nstarted"},
  };
  EXPECT_TRUE(rows == expected);
  EXPECT_TRUE(HistoryCSV::rows({}).empty());

  // The third message holds quotes and a line feed, so its record spans two lines of text.
  EXPECT_EQ(HistoryCSV::render(rows).toUtf8(),
            headerLine +
                "2025-03-14T09:00:03.000Z,2025-03-14T08:00:00.000Z,3,b,job_completed,"
                "\"Job done, ok\"\r\n"
                "2025-03-14T09:00:02.500Z,2025-03-14T08:00:00.000Z,2,,mode_changed,drained\r\n"
                "2025-03-14T09:00:01.000Z,2025-03-14T08:00:00.000Z,1,a,job_started,"
                "\"Job \"\"x\"\"\nstarted\"\r\n");
}

}  // namespace
}  // namespace skeldrin::app
