/*
 * Pins the boundaries and the precedence of the fleet's glance rules with tables of cases. Ages
 * are turned into times relative to fixture::noon, which is also passed as the current time, so no
 * case depends on the real clock. The cases for health start from one sound status and spoil one
 * thing at a time, so each result traces back to a single rule.
 */
#include "SkeldrinCore/status/display.h"

#include <gtest/gtest.h>

#include "SkeldrinCore/status/testing/fixtures.h"

namespace skeldrin::app {
namespace {

TEST(FleetDisplayTest, StaleOnlyWellAfterTheLastPoll) {
  struct Case {
    std::optional<qint64> ageMs;  // none: never polled
    bool stale;
  };
  // The limit itself is still fresh: 10,000 ms is not stale and 10,001 ms is. The age of -60,000
  // ms puts the last poll a minute after now, as when the clock was set back.
  for (const Case& c :
       {Case{std::nullopt, true}, Case{0, false}, Case{9'900, false}, Case{10'000, false},
        Case{10'001, true}, Case{10'100, true}, Case{-60'000, false}}) {
    // -1 in the trace stands for never polled; no case has that age.
    SCOPED_TRACE(c.ageMs ? *c.ageMs : -1);
    const std::optional<QDateTime> last =
        c.ageMs ? std::optional(fixture::noon.addMSecs(-*c.ageMs)) : std::nullopt;
    EXPECT_EQ(FleetDisplay::isStale(last, fixture::noon), c.stale);
  }
}

TEST(FleetDisplayTest, TitleIsBusyOfSlotsMarkedWhenStale) {
  const QString enDash(QChar(0x2013));
  // Without a status the stale flag changes nothing: the dash gets no question mark.
  EXPECT_EQ(FleetDisplay::title(std::nullopt, true), enDash);
  EXPECT_EQ(FleetDisplay::title(std::nullopt, false), enDash);
  EXPECT_EQ(FleetDisplay::title(fixture::fleet(2, 4), false), "2/4");
  EXPECT_EQ(FleetDisplay::title(fixture::fleet(2, 4), true), "2/4?");
  EXPECT_EQ(FleetDisplay::title(fixture::fleet(0, 0), false), "0/0");
  EXPECT_EQ(FleetDisplay::title(fixture::fleet(12, 130), false), "12/130");
}

TEST(FleetDisplayTest, HealthTakesTheFirstRuleThatHolds) {
  const Status fine = fixture::fleet(1, 4);
  Status unhealthy = fine;
  unhealthy.summary.unhealthy = 1;
  // One failing pool among several, wherever it stands.
  Status poolErrorLast = fine;
  poolErrorLast.pools = {fixture::pool("a/one"), fixture::pool("a/two"),
                         fixture::pool("a/three", "list runners: HTTP 500")};
  Status poolErrorFirst = fine;
  poolErrorFirst.pools = {fixture::pool("a/one", "HTTP 401"), fixture::pool("a/two")};

  struct Case {
    const char* name;
    std::optional<Status> status;
    bool hasError;
    bool isStale;
    // How long before noon the failure count last rose; negative is after noon, none is no rise.
    std::optional<qint64> riseAgoMs;
    FleetHealth want;
  };
  // Where two rules hold at once the stronger level has to win: a failed poll with stale data and
  // a rise one second ago is down, not degraded. The memory of a rise ends at exactly 60 s, so
  // 59,999 ms is degraded and 60,000 ms is ok.
  const Case cases[] = {
      {"no status", std::nullopt, false, false, std::nullopt, FleetHealth::down},
      {"no status, stale", std::nullopt, false, true, std::nullopt, FleetHealth::down},
      {"last poll failed", fine, true, false, std::nullopt, FleetHealth::down},
      {"last poll failed, stale", fine, true, true, 1'000, FleetHealth::down},
      {"stale", fine, false, true, std::nullopt, FleetHealth::degraded},
      {"unhealthy slot", unhealthy, false, false, std::nullopt, FleetHealth::degraded},
      {"pool error last", poolErrorLast, false, false, std::nullopt, FleetHealth::degraded},
      {"pool error first", poolErrorFirst, false, false, std::nullopt, FleetHealth::degraded},
      {"failure rise 59 s ago", fine, false, false, 59'000, FleetHealth::degraded},
      {"failure rise 59.999 s ago", fine, false, false, 59'999, FleetHealth::degraded},
      {"failure rise 60 s ago", fine, false, false, 60'000, FleetHealth::ok},
      {"failure rise in the future", fine, false, false, -5'000, FleetHealth::degraded},
      {"all fine", fine, false, false, std::nullopt, FleetHealth::ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<QDateTime> rise =
        c.riseAgoMs ? std::optional(fixture::noon.addMSecs(-*c.riseAgoMs)) : std::nullopt;
    EXPECT_EQ(FleetDisplay::health(c.status, c.hasError, c.isStale, rise, fixture::noon), c.want);
  }
}

TEST(FleetDisplayTest, HealthLevelsByRawValueSymbolAndTone) {
  struct Case {
    FleetHealth health;
    const char* raw;
    const char* symbol;
    Tone tone;
  };
  for (const Case& c :
       {Case{FleetHealth::ok, "ok", "server.rack", Tone::idle},
        Case{FleetHealth::degraded, "degraded", "exclamationmark.triangle", Tone::warning},
        Case{FleetHealth::down, "down", "exclamationmark.triangle.fill", Tone::error}}) {
    EXPECT_EQ(rawValue(c.health), c.raw);
    EXPECT_EQ(fleetHealthFrom(c.raw), c.health);
    EXPECT_EQ(symbolName(c.health), c.symbol);
    EXPECT_EQ(tone(c.health), c.tone) << c.raw;
  }
  // The raw text is matched exactly: another case or an empty text gives no level, not a default
  // one.
  EXPECT_EQ(fleetHealthFrom("OK"), std::nullopt);
  EXPECT_EQ(fleetHealthFrom(""), std::nullopt);
}

}  // namespace
}  // namespace skeldrin::app
