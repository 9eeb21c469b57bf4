#include "SkeldrinCore/updates/updater.h"

#include <gtest/gtest.h>

namespace skeldrin::app {
namespace {

TEST(UpdaterFeedTest, VersionOrder) {
  struct Case {
    const char *a, *ab, *b, *bb;
    int sign;
  } cases[] = {
      {"1.10", "", "1.9", "", 1},     {"1.2", "", "1.2.0", "", 0},   {"1.2.1", "", "1.2", "", 1},
      {"2.0", "5", "2.0", "12", -1},  {"2.0", "12", "2.0", "12", 0}, {"0.9", "99", "1.0", "1", -1},
      {"1.0-beta", "", "1.0", "", 1}, {"", "", "0", "", 0},
  };
  for (const auto& c : cases) {
    const int got = compareVersions(QString::fromUtf8(c.a), QString::fromUtf8(c.ab),
                                    QString::fromUtf8(c.b), QString::fromUtf8(c.bb));
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << "+" << c.ab << " vs " << c.b << "+" << c.bb;
  }
}

TEST(UpdaterFeedTest, ParsesItemsAndResolvesLinks) {
  const QUrl base(u"http://127.0.0.1:1/feed/appcast.json"_qs);
  const auto feed = parseFeed(R"({"items":[
      {"version":"2.0","build":12,"url":"Skeldrin-2.0.tar.gz","length":10,
       "signature":"AAEC","notes":"**Big**","notesFormat":"markdown",
       "releaseNotesLink":"https://example.test/2.0"},
      {"build":"1"},
      {"version":"1.9"}]})",
                              base);
  ASSERT_TRUE(feed) << feed.error().toStdString();
  ASSERT_EQ(feed->items.size(), 2u);
  const UpdateItem& first = feed->items[0];
  EXPECT_EQ(first.displayVersion, u"2.0"_qs);
  EXPECT_EQ(first.build, u"12"_qs);
  EXPECT_EQ(first.archiveURL, QUrl(u"http://127.0.0.1:1/feed/Skeldrin-2.0.tar.gz"_qs));
  EXPECT_EQ(first.length, 10);
  EXPECT_EQ(first.signature, QByteArray::fromHex("000102"));
  EXPECT_EQ(first.description, u"**Big**"_qs);
  EXPECT_EQ(first.releaseNotesLink, QUrl(u"https://example.test/2.0"_qs));
  EXPECT_EQ(feed->items[1].displayVersion, u"1.9"_qs);
  EXPECT_EQ(feed->items[1].description, std::nullopt);

  EXPECT_FALSE(parseFeed("[1,2]", base));
  EXPECT_FALSE(parseFeed("{\"items\":", base));
}

}  // namespace
}  // namespace skeldrin::app
