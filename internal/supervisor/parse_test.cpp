/*
 * Table-driven checks of how a runner's output line is classified, which of several lines counts
 * as the last, and how long the poll interval grows with the configuration.
 */
#include <gtest/gtest.h>

#include "internal/supervisor/testutil.h"

namespace skeldrin::supervisor::testing {
namespace {

TEST(ParseLine, Kinds) {
  struct Case {
    std::string line;
    LineKind kind;
    std::string detail;
  };
  // The cases pin down that a leading timestamp is optional, that padding and line ends are
  // dropped from the detail, and that a marker with nothing behind it counts as Other.
  const Case cases[] = {
      {"2024-05-01 10:00:00Z: Listening for Jobs\r\n", LineKind::LineConnected, ""},
      {"Listening for Jobs; Running job: build", LineKind::LineConnected, ""},
      {"2024-05-01 10:00:01Z: Running job: Build [macos, arm64] (push)", LineKind::LineJobStarted,
       "Build [macos, arm64] (push)"},
      {"Running job: deploy  \r\n", LineKind::LineJobStarted, "deploy"},
      {"Running job:    ", LineKind::LineOther, ""},
      {"Running job:", LineKind::LineOther, ""},
      {"2024-05-01 10:03:00Z: Job build completed with result: Succeeded",
       LineKind::LineJobFinished, "build completed with result: Succeeded"},
      {"Job  lint  completed with result: Failed after retry", LineKind::LineJobFinished,
       "lint completed with result: Failed"},
      // The finished pattern wins over the started one.
      {"Running job: x Job x completed with result: Canceled", LineKind::LineJobFinished,
       "x completed with result: Canceled"},
      {"Job build completed with result: ", LineKind::LineOther, ""},
      {"√ Connected to GitHub", LineKind::LineOther, ""},
      {"", LineKind::LineOther, ""},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the printed line tells which one
  // failed.
  for (const Case& c : cases) {
    auto [kind, detail] = ParseLine(c.line);
    EXPECT_EQ(kind, c.kind) << c.line;
    EXPECT_EQ(detail, c.detail) << c.line;
  }
}

TEST(LastLine, NewestNonBlankTrimmed) {
  // Blank entries at the end are skipped, so the second entry is found behind two of them.
  EXPECT_EQ(lastLine({"first", "  second  ", "   ", ""}), "second");
  EXPECT_EQ(lastLine({" ", "\t"}), "");
  EXPECT_EQ(lastLine({}), "");
}

TEST(PollIntervalFor, StretchesWithTargetsAndRepositories) {
  auto cfg = [](int64_t seconds, std::vector<config::Pool> pools) {
    config::Config c;
    c.NamePrefix = "mac";
    c.PollSeconds = seconds;
    c.OfflineGrace = 120;
    c.Pools = std::move(pools);
    EXPECT_TRUE(c.Validate().has_value());
    return c;
  };
  // One target and one repository make 1 + 2 = 3 counts, or 4.5 s, so the configured 5 s stands.
  EXPECT_EQ(pollIntervalFor(cfg(5, {makePool({"a/x"}, 1)})), 5s);
  // Here 4 + 2 * 4 = 12 counts of 1.5 s exceed the configured 5 s.
  EXPECT_EQ(pollIntervalFor(cfg(5, {makePool({"a/w", "a/x", "a/y", "a/z"}, 1)})), 18s);

  // Two repositories and an organisation watching four more: 3 + 2 * 6 = 15 counts.
  config::Pool org = makePool({"org:acme"}, 1);
  // Names are compared without case, so these five entries are four repositories.
  org.WatchRepos = std::vector<std::string>{"acme/a", "acme/b", "ACME/A", "acme/c", "acme/d"};
  EXPECT_EQ(pollIntervalFor(cfg(15, {makePool({"b/x", "b/y"}, 1), org})), 22500ms);
}

}  // namespace
}  // namespace skeldrin::supervisor::testing
