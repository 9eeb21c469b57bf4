/*
 * Converts Time values to and from RFC 3339 text and adds durations to steady time points without
 * overflow. Formatting shifts the instant by an offset, splits it into calendar and clock fields
 * and appends the offset; the local variant first looks up the system zone's offset at that
 * instant. Parsing goes left to right, checks syntax before ranges and subtracts the offset to get
 * back to UTC. The zero time has one fixed text in both directions.
 */
#include "internal/base/time.h"

#include <ctime>
#include <type_traits>

namespace skeldrin::base {
namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Reads exactly n digits and sets out only on success. A field that would run past the end fails
// before any byte of it is read, so callers may probe positions near the end of s.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(Time t, int offsetSeconds) {
  using namespace std::chrono;
  if (t.IsZero()) return std::string(kZeroTime);
  SysTime local = t.Sys() + seconds(offsetSeconds);
  // floor rounds towards the past, so tod is never negative: one nanosecond before 1970 is day -1
  // with a tod of 23:59:59.999999999.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  Duration tod = local - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  int64_t ns = (tod - h - m - s).count();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), h.count(), m.count(), s.count());
  if (ns != 0) {
    // Padding to nine digits keeps the leading zeros: 120000 ns gives "000120000", stripped to
    // "00012". Since ns is not zero, the loop stops at a digit.
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.back() == '0')
      frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out += fmt::format("{}{:02d}:{:02d}", offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

int LocalOffsetSeconds(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.Sys()));
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatRFC3339NanoLocal(Time t) {
  return FormatRFC3339Nano(t, t.IsZero() ? 0 : LocalOffsetSeconds(t));
}

Result<Time> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Fail(Errorf("parse time {}: not an RFC 3339 time", Quote(s))); };
  int Y, M, D, h, m, sec;
  // The length check has to come before s[4] is read. The minimum of 20 is the 19 fixed characters
  // plus a zone.
  if (!ParseDigits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, M) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, D) || s[10] != 'T' || !ParseDigits(s, 11, 2, h) ||
      s[13] != ':' || !ParseDigits(s, 14, 2, m) || s[16] != ':' || !ParseDigits(s, 17, 2, sec)) {
    return bad();
  }
  size_t i = 19;
  int64_t ns = 0;
  if (s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i;
    size_t n = i - start;
    if (n == 0 || n > 9) return bad();
    // Scales the fraction to nanoseconds by padding on the right: ".5" becomes 500000000.
    for (size_t k = 0; k < 9; ++k)
      ns = ns * 10 + (k < n ? s[start + k] - '0' : 0);
  }
  int offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!ParseDigits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !ParseDigits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) {
    return Fail(Errorf("parse time {}: value out of range", Quote(s)));
  }
  // This has to come before the year check, which would reject year 1.
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && ns == 0 && offset == 0) {
    return Time();
  }
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  if (Y < 1678 || Y > 2261) {
    return Fail(Errorf("parse time {}: year outside 1678 to 2261", Quote(s)));
  }
  // Local time minus offset gives UTC: 14:00 at +02:00 is 12:00.
  SysTime tp =
      sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + Duration(ns) - seconds(offset);
  return Time(tp);
}

SteadyTime AddSaturated(SteadyTime t, Duration d) {
  static_assert(std::is_same_v<SteadyTime::duration, Duration>);
  Duration::rep sum = 0;
  // A sum overflows only when both operands have the same sign, so the sign of d tells which end
  // was passed.
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d > Duration::zero() ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(Duration(sum));
}

}  // namespace skeldrin::base
