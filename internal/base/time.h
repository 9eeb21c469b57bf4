#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace skeldrin::base {

using SysTime = std::chrono::sys_time<Duration>;
using SteadyTime = std::chrono::steady_clock::time_point;

// A wall-clock instant with nanosecond precision, or the zero time (unset), which sorts before
// every other time and prints as "0001-01-01T00:00:00Z".
class Time {
 public:
  Time() = default;
  explicit Time(SysTime t) : t_(t), set_(true) {}
  static Time Now() {
    return Time(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
  }
  static Time FromUnixNano(int64_t ns) { return Time(SysTime(Duration(ns))); }

  bool IsZero() const { return !set_; }
  SysTime Sys() const { return t_; }
  int64_t UnixNano() const { return t_.time_since_epoch().count(); }

  Time Add(Duration d) const { return set_ ? Time(t_ + d) : *this; }
  // The time from other to this; zero when either is unset.
  Duration Sub(Time other) const { return set_ && other.set_ ? t_ - other.t_ : Duration(0); }

  friend bool operator==(const Time& a, const Time& b) {
    return a.set_ == b.set_ && (!a.set_ || a.t_ == b.t_);
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (a.set_ != b.set_)
      return a.set_ ? std::strong_ordering::greater : std::strong_ordering::less;
    if (!a.set_) return std::strong_ordering::equal;
    return a.t_ <=> b.t_;
  }

 private:
  SysTime t_{};
  bool set_ = false;
};

// The steady time d after t, held at the ends of the clock's range instead of overflowing.
SteadyTime AddSaturated(SteadyTime t, Duration d);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, at the given offset from UTC
// ("Z" when zero, else "+hh:mm").
std::string FormatRFC3339Nano(Time t, int offsetSeconds = 0);
// The same in the machine's local time zone.
std::string FormatRFC3339NanoLocal(Time t);
// The local zone's offset from UTC at t, in seconds.
int LocalOffsetSeconds(Time t);

// Parses RFC 3339 ("2024-05-01T12:00:00.5+02:00"); "0001-01-01T00:00:00Z" is the zero time.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace skeldrin::base
