/*
 * Checks the layout, text and sizing helpers of the pages against tables of worked cases, and the
 * avatar path from an HTTP reply to a round image. The time-based helpers get the current moment
 * as an argument, so their results do not hang on the clock. Two tests change state shared by the
 * whole process, the default locale and the avatar cache, and set it again as their last step.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLocale>
#include <QSignalSpy>
#include <QTimeZone>

#include "Skeldrin/ui/avatar.h"
#include "Skeldrin/ui/columnlayout.h"
#include "Skeldrin/ui/fleetview.h"
#include "Skeldrin/ui/fmt.h"
#include "SkeldrinCore/github/avatarcache.h"
#include "tests/support/http/server.h"

namespace skeldrin::app {
namespace {

using Widths = std::vector<std::pair<QString, double>>;

// Reduces the solved layout to id and width in the order solve gives them; a hidden column is
// simply absent from the result.
Widths widths(const std::vector<ColumnSpec>& columns, double total, double spacing) {
  Widths out;
  for (const auto& [spec, width] : ColumnLayout::solve(columns, total, spacing)) {
    out.emplace_back(spec.id, width);
  }
  return out;
}

void expectWidths(const Widths& got, const Widths& want, const std::string& name) {
  // A wrong count leaves this helper at once, which keeps the indexing below in range; the calling
  // test still goes on to its next case.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << name;
    EXPECT_NEAR(got[i].second, want[i].second, 1e-9) << name << " " << want[i].first.toStdString();
  }
}

TEST(ColumnLayoutTest, TheExamples) {
  // The numbers after the title are the minimum width, the share of spare width and the hiding
  // priority, where 0 stays and the highest goes first. The minimums add up to 518 and four gaps
  // of 16 to 64, so all five columns need 582.
  const std::vector<ColumnSpec> five = {
      {"name", "Name", 160, 2, 0, false}, {"status", "Status", 100, 0, 0, false},
      {"job", "Job", 140, 1, 2, false},   {"jobs", "Jobs", 60, 0, 3, true},
      {"action", "", 58, 0, 0, true},
  };
  struct Case {
    const char* name;
    double total;
    Widths want;
  };
  // At 700 the spare 118 is split 2:1 between name and job. At 581 jobs goes, the rest need 506,
  // and the spare 75 gives name 50 and job 25. At 505 job goes too, the rest need 350, and name
  // takes all 155. Below 350 nothing more may be hidden, so the columns keep their minimums and
  // overflow.
  const Case cases[] = {
      {"spare shared 2:1",
       700,
       {{"name", 160 + 118.0 * 2 / 3},
        {"status", 100},
        {"job", 140 + 118.0 / 3},
        {"jobs", 60},
        {"action", 58}}},
      {"exact fit",
       582,
       {{"name", 160}, {"status", 100}, {"job", 140}, {"jobs", 60}, {"action", 58}}},
      {"jobs hidden", 581, {{"name", 210}, {"status", 100}, {"job", 165}, {"action", 58}}},
      {"jobs hidden, the rest exact",
       506,
       {{"name", 160}, {"status", 100}, {"job", 140}, {"action", 58}}},
      {"jobs and job hidden", 505, {{"name", 315}, {"status", 100}, {"action", 58}}},
      {"nothing left to hide", 300, {{"name", 160}, {"status", 100}, {"action", 58}}},
      {"no width", 0, {{"name", 160}, {"status", 100}, {"action", 58}}},
  };
  for (const Case& c : cases)
    expectWidths(widths(five, c.total, 16), c.want, c.name);

  // The widths and the four gaps between five columns must fill the total exactly, thirds
  // included.
  const double sum = [&] {
    double s = 4 * 16;
    for (const auto& [id, w] : widths(five, 700, 16))
      s += w;
    return s;
  }();
  EXPECT_NEAR(sum, 700, 1e-9);

  // Three columns need 320 of 250. With a gone, b and c need 210, and the spare 40 gives each 20.
  expectWidths(
      widths(
          {{"a", "", 100, 1, 1, false}, {"b", "", 100, 1, 1, false}, {"c", "", 100, 1, 0, false}},
          250, 10),
      {{"b", 120}, {"c", 120}}, "the leftmost of a tie goes");
  expectWidths(widths({{"a", "", 100, 0, 0, false}, {"b", "", 50, 0, 0, false}}, 300, 16),
               {{"a", 100}, {"b", 50}}, "no flex: the spare stays empty");
  // The last column may be hidden as well, so an empty layout is a valid result.
  expectWidths(widths({{"a", "", 500, 1, 1, false}}, 100, 16), {}, "one hideable column too wide");
  expectWidths(widths({}, 100, 16), {}, "no columns");
  // Only a priority above 0 lets a column go: a keeps its 100 although just 50 are there.
  expectWidths(widths({{"a", "", 100, 0, -3, false}, {"b", "", 100, 0, 1, false}}, 50, 16),
               {{"a", 100}}, "a negative priority is never hidden");
  expectWidths(
      widths({{"x", "", 100, 0, 2, false}, {"y", "", 50, 0, 0, false}, {"x", "", 100, 0, 1, false}},
             100, 10),
      {{"y", 50}}, "one id, both hidden in one step");
}

TEST(FmtTest, Durations) {
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1'750'000'000, QTimeZone::utc());
  struct Case {
    qint64 ms;
    const char* text;
  };
  // Only the largest whole unit is shown, always rounded down: 90,061 s is 1 d 1 h 1 min 1 s and
  // reads 1d. Negative ages stand for moments after now and read 0s.
  const Case cases[] = {
      {0, "0s"},          {59'999, "59s"},        {60'000, "1m"},      {119'000, "1m"},
      {3'599'000, "59m"}, {3'600'000, "1h"},      {86'399'000, "23h"}, {86'400'000, "1d"},
      {90'061'000, "1d"}, {1'000'000'000, "11d"}, {-500, "0s"},        {-86'400'000, "0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fmt::duration(now.addMSecs(-c.ms), now), c.text) << c.ms;
  }
}

TEST(FmtTest, StampsLeaveOutTheDateOfToday) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // The stamps below are built without a zone, which means local time, so now takes the system's
  // zone and the days agree on any machine.
  const QDateTime now(QDate(2026, 3, 5), QTime(15, 4), QTimeZone::systemTimeZone());
  EXPECT_EQ(Fmt::stamp(QDateTime(QDate(2026, 3, 5), QTime(0, 1)), now), "12:01 AM");
  // Less than a day ago, yet dated: the calendar day decides, not the time passed.
  EXPECT_EQ(Fmt::stamp(QDateTime(QDate(2026, 3, 4), QTime(23, 59)), now), "Mar 4, 11:59 PM");
  // The same day and month a year earlier must not pass for today; the text itself leaves the year
  // out.
  EXPECT_EQ(Fmt::stamp(QDateTime(QDate(2025, 3, 5), QTime(15, 4)), now), "Mar 5, 3:04 PM");
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(Fmt::stamp(QDateTime(QDate(2026, 3, 5), QTime(15, 4)), now), "15:04");
  // The default locale belongs to the process, so German formats must not reach the tests that run
  // after this one.
  QLocale::setDefault(QLocale::c());
}

TEST(UpdatedLineTest, TextAndColours) {
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1'750'000'000, QTimeZone::utc());
  struct Case {
    const char* name;
    std::optional<qint64> ageMs;
    std::optional<QString> error;
    FleetHealth health;
    bool stale;
    UpdatedLineLook want;
  };
  // Ages under 5 s, future ones included, read as just now. The first colour turns to Warning when
  // stale is set; the second follows the health: Idle for ok, Warning for degraded, Error for
  // down. With no successful poll, the error alone decides between connecting and not connected.
  const Case cases[] = {
      {"4.9 s",
       4'900,
       std::nullopt,
       FleetHealth::ok,
       false,
       {"Updated just now", ThemeColor::Muted, ThemeColor::Idle}},
      {"5 s",
       5'000,
       std::nullopt,
       FleetHealth::ok,
       false,
       {"Updated 5s ago", ThemeColor::Muted, ThemeColor::Idle}},
      {"61 s",
       61'000,
       std::nullopt,
       FleetHealth::ok,
       false,
       {"Updated 1m ago", ThemeColor::Muted, ThemeColor::Idle}},
      {"in the future",
       -30'000,
       std::nullopt,
       FleetHealth::ok,
       false,
       {"Updated just now", ThemeColor::Muted, ThemeColor::Idle}},
      {"stale",
       11'000,
       std::nullopt,
       FleetHealth::degraded,
       true,
       {"Updated 11s ago", ThemeColor::Warning, ThemeColor::Warning}},
      {"before the first poll",
       std::nullopt,
       std::nullopt,
       FleetHealth::down,
       true,
       {"Connecting\u2026", ThemeColor::Warning, ThemeColor::Error}},
      {"a failed first poll",
       std::nullopt,
       "connection refused",
       FleetHealth::down,
       true,
       {"Not connected", ThemeColor::Warning, ThemeColor::Error}},
  };
  for (const Case& c : cases) {
    std::optional<QDateTime> last;
    // Without an age, last stays empty, which stands for no poll having succeeded yet.
    if (c.ageMs) last = now.addMSecs(-*c.ageMs);
    EXPECT_EQ(updatedLine(last, now, c.error, c.health, c.stale), c.want) << c.name;
  }
  // A view that was given nothing to watch must read as connecting, not as failed.
  FleetView unwatched;
  EXPECT_EQ(unwatched.updatedText(), "Connecting\u2026");
  EXPECT_FALSE(unwatched.hasError());
}

TEST(StatCardTest, TooltipsAndBars) {
  EXPECT_EQ(statCardTooltip("Memory", "3.2", "GB", "of 16"), "Memory: 3.2 GB \u2014 of 16");
  EXPECT_EQ(statCardTooltip("Memory", "3.2", std::nullopt, "of 16"), "Memory: 3.2 \u2014 of 16");
  // Without a caption the tooltip is the label alone: value and unit are dropped too.
  EXPECT_EQ(statCardTooltip("Memory", "3.2", "GB", std::nullopt), "Memory");

  const struct {
    std::optional<QString> unit, caption;
    const char* name;
  } names[] = {{std::nullopt, std::nullopt, "Busy 3"},
               {"GB", std::nullopt, "Busy 3 GB"},
               {std::nullopt, "of 8", "Busy 3, of 8"},
               {"GB", "of 8", "Busy 3 GB, of 8"}};
  for (const auto& n : names)
    EXPECT_EQ(statCardAccessibleName("Busy", "3", n.unit, n.caption), n.name);

  struct Bar {
    double value;
    double fill;
    const char* reads;
  };
  // The track is 200 wide and a positive value fills at least 4: 0.001 would give 0.2 and is
  // raised to 4, while 0 stays empty. The fill is held within 0 to 200, but the spoken percentage
  // is not clamped, so 2 reads as 200 percent. Halves round up: 12.5 reads as 13.
  const Bar bars[] = {
      {0, 0, "0 percent"},       {0.001, 4, "0 percent"}, {0.125, 25, "13 percent"},
      {1, 200, "100 percent"},   {2, 200, "200 percent"}, {-0.5, 0, "-50 percent"},
      {1.5, 200, "150 percent"}, {0.005, 4, "1 percent"},
  };
  for (const Bar& b : bars) {
    EXPECT_DOUBLE_EQ(thinBarFill(b.value, 200, 4), b.fill) << b.value;
    EXPECT_EQ(thinBarAccessibleValue(b.value), b.reads) << b.value;
  }
}

TEST(PageTest, TheMainWindowFitsTheScreen) {
  struct Case {
    QSizeF available;
    QSize size;
  };
  // On a small screen the window stays 16 narrower and 48 lower than the space, fractions dropped:
  // 1280 / 1.5 is 853.33 and gives 837, 800 / 1.5 is 533.33 and gives 485.
  for (const Case& c : {
           // Room for the regular page under the menu bar (28) and the banner.
           Case{{1920, 1080}, {1040, 720}},
           Case{{1280, 800 - 28}, {1040, 720}},
           // 1280x800 at a scale of 1.5, less a panel: the frame stays inside too.
           Case{{1280 / 1.5, 800 / 1.5}, {837, 485}},
           Case{{1280 / 1.5, 800 / 1.5 - 32}, {837, 453}},
           // No screen known.
           Case{{0, 0}, {1040, 720}},
       }) {
    EXPECT_EQ(mainWindowSize(c.available), c.size)
        << c.available.width() << "x" << c.available.height();
  }
  // A height of 720 leaves 632 here, just 12 above the limit for compact.
  EXPECT_FALSE(Format::compact(mainWindowPreferredSize.height() - 28 - 60))
      << "a menu bar and a banner leave the page regular";
}

TEST(PageTest, CompactBelow620) {
  EXPECT_TRUE(Format::compact(619));
  // The height is compared as a fraction; rounding it first would make this one regular.
  EXPECT_TRUE(Format::compact(619.9));
  EXPECT_FALSE(Format::compact(620));
  EXPECT_FALSE(Format::compact(900));
  // The first five spacings shrink in the compact page, the last three stay the same.
  EXPECT_EQ(pageSpacing(false), (PageSpacing{14, 22, 18, 14, 12, 6, 12, 28}));
  EXPECT_EQ(pageSpacing(true), (PageSpacing{6, 14, 12, 10, 8, 6, 12, 28}));
}

TEST(AvatarTest, LoadedThroughTheCacheAndCutToACircle) {
  QImage red(8, 8, QImage::Format_ARGB32);
  red.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(red.save(&buffer, "PNG"));
  testsupport::http::Server server;
  ASSERT_TRUE(server.Start());
  // Both replies have status 200, so the second can be turned down only because its bytes do not
  // decode.
  server.Handle([&](const testsupport::http::Request& r) -> testsupport::http::Reply {
    if (r.path == "/red.png") return {200, png.toStdString(), "image/png"};
    return {200, "not an image", "text/plain"};
  });
  AvatarCache cache(std::nullopt);
  // The views share this pointer to a local cache, so it is taken back at the end of the test.
  GitHubUserView::useCache(&cache);

  GitHubUserView user;
  user.setLogin("octocat");
  EXPECT_EQ(user.initial(), "O");
  EXPECT_EQ(user.displayName(), "octocat");
  QSignalSpy loaded(&user, &GitHubUserView::sourceChanged);
  user.setAvatarURL(QUrl(QString::fromStdString(server.URL() + "/red.png")));
  // Waiting runs the event loop, in which the load completes; it fails after 10 seconds without a
  // signal.
  ASSERT_TRUE(loaded.wait(10000));
  ASSERT_TRUE(user.source().startsWith("image://avatar/"));

  AvatarImageProvider provider;
  QSize size;
  // The provider gets the id without the scheme and provider name, as the QML engine passes it.
  // The 8 x 8 picture is asked for at 40 x 40.
  const QImage round =
      provider.requestImage(user.source().mid(QString("image://avatar/").size()), &size, {40, 40});
  EXPECT_EQ(size, QSize(40, 40));
  EXPECT_EQ(QColor(round.pixel(20, 20)), QColor(Qt::red));
  // The circle has a radius of 20 around the centre, and this pixel lies about 26 away.
  EXPECT_EQ(qAlpha(round.pixel(1, 1)), 0) << "the corners are outside the circle";

  // Bytes that are no image bring the initial back.
  user.setAvatarURL(QUrl(QString::fromStdString(server.URL() + "/text")));
  ASSERT_TRUE(loaded.wait(10000));
  EXPECT_EQ(user.source(), "");
  GitHubUserView::useCache(nullptr);
}

}  // namespace
}  // namespace skeldrin::app
