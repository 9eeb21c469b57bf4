/*
 * Checks formatting, parsing, the zero time's ordering and arithmetic, and saturated addition,
 * mostly with tables of inputs and expected results. Expected instants are built from UTC calendar
 * fields by one helper, so they do not depend on the parser or formatter under test. The
 * local-zone test changes the process-wide TZ variable, while the others pass their offsets
 * explicitly.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace skeldrin::base {
namespace {

using namespace std::chrono;

// Builds a UTC instant from its fields. They are added up unchecked, so callers must pass a real
// calendar date.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return Time(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
              nanoseconds(ns));
}

TEST(FormatRFC3339Nano, Table) {
  // The offset cases cross midnight and the year boundary to show that the date shifts along with
  // the clock: 00:15 UTC on 1 January at -05:30 is 18:45 on 31 December. The 1969 case covers a
  // negative count since 1970.
  struct {
    Time t;
    int offset;
    std::string want;
  } cases[] = {
      {Time(), 0, "0001-01-01T00:00:00Z"},
      {Time(), 3600, "0001-01-01T00:00:00Z"},
      {At(2024, 5, 1, 12, 0, 0), 0, "2024-05-01T12:00:00Z"},
      {At(2024, 5, 1, 12, 0, 0, 500'000'000), 0, "2024-05-01T12:00:00.5Z"},
      {At(2024, 5, 1, 12, 0, 0, 120'000), 0, "2024-05-01T12:00:00.00012Z"},
      {At(2024, 5, 1, 12, 0, 0, 1), 0, "2024-05-01T12:00:00.000000001Z"},
      {At(2024, 5, 1, 23, 30, 0), 2 * 3600, "2024-05-02T01:30:00+02:00"},
      {At(2024, 1, 1, 0, 15, 0), -(5 * 3600 + 30 * 60), "2023-12-31T18:45:00-05:30"},
      {At(1969, 12, 31, 23, 59, 59, 999'999'999), 0, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.want);
}

TEST(FormatRFC3339Nano, LocalUsesTheZone) {
  setenv("TZ", "Asia/Kolkata", 1);
  // localtime_r need not reread TZ by itself, so each change of the variable is followed by
  // tzset().
  tzset();
  EXPECT_EQ(FormatRFC3339NanoLocal(At(2024, 5, 1, 12, 0, 0)), "2024-05-01T17:30:00+05:30");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339NanoLocal(At(2024, 5, 1, 12, 0, 0)), "2024-05-01T12:00:00Z");
  unsetenv("TZ");
  tzset();
}

TEST(ParseRFC3339, Accepts) {
  struct {
    std::string in;
    Time want;
  } cases[] = {
      {"0001-01-01T00:00:00Z", Time()},
      {"2024-05-01T12:00:00Z", At(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01T12:00:00.5Z", At(2024, 5, 1, 12, 0, 0, 500'000'000)},
      {"2024-05-01T12:00:00.123456789Z", At(2024, 5, 1, 12, 0, 0, 123'456'789)},
      {"2024-05-01T14:00:00+02:00", At(2024, 5, 1, 12, 0, 0)},
      {"2023-12-31T18:45:00-05:30", At(2024, 1, 1, 0, 15, 0)},
      {"2024-02-29T00:00:00Z", At(2024, 2, 29, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(got->IsZero(), c.want.IsZero());
  }
}

TEST(ParseRFC3339, Rejects) {
  // Each input breaks one rule, such as a missing zone, a point without digits, a tenth fraction
  // digit, 29 February in a common year, a one-digit offset hour or text after the zone.
  for (std::string in :
       {"", "2024-05-01", "2024-05-01 12:00:00Z", "2024-05-01T12:00:00", "2024-05-01T12:00:00.Z",
        "2024-05-01T12:00:00.1234567891Z", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2024-05-01T24:00:00Z", "2024-05-01T12:00:00+2:00", "2024-05-01T12:00:00Zjunk",
        "1500-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(in).has_value()) << in;
  }
}

TEST(ParseRFC3339, RoundTripsFormat) {
  // The same instant is written at three offsets. All must parse back to an equal Time, since Time
  // keeps only the instant and not the offset.
  for (int offset : {0, 3600, -(9 * 3600 + 30 * 60)}) {
    Time t = At(2031, 7, 4, 6, 5, 4, 321'000);
    auto back = ParseRFC3339(FormatRFC3339Nano(t, offset));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
}

TEST(Time, ZeroSortsFirstAndSubtractsToNothing) {
  Time t = At(2024, 1, 1, 0, 0, 0);
  EXPECT_LT(Time(), t);
  EXPECT_EQ(Time(), Time());
  EXPECT_EQ(t.Sub(Time()), nanoseconds(0));
  EXPECT_TRUE(Time().Add(seconds(5)).IsZero());
  EXPECT_EQ(t.Add(seconds(90)).Sub(t), seconds(90));
}

TEST(AddSaturated, HoldsAtTheEndsOfTheClock) {
  const SteadyTime t0{seconds(1000)};
  // The cases start one second inside each end and step two seconds, so the true sum would lie one
  // second outside the range.
  const SteadyTime max = SteadyTime::max(), min = SteadyTime::min();
  struct {
    SteadyTime from;
    Duration d;
    SteadyTime want;
  } cases[] = {
      {t0, seconds(5), t0 + seconds(5)},
      {t0, -seconds(5), t0 - seconds(5)},
      {t0, Duration::max(), max},
      {max - seconds(1), seconds(2), max},
      {SteadyTime(-seconds(1)), Duration::min(), min},
      {min + seconds(1), -seconds(2), min},
      {max, Duration::min(), max + Duration::min()},  // no overflow: just the sum
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddSaturated(c.from, c.d), c.want)
        << c.from.time_since_epoch().count() << " + " << c.d.count();
  }
}

}  // namespace
}  // namespace skeldrin::base
