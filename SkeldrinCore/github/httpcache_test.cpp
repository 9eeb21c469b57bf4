/*
 * Checks how rate-limit headers are read and how the cache keys, replaces and counts what it is
 * given. There is no network: headers and entries are built by hand and passed straight to
 * GitHubRateLimit::from and GitHubHTTPCache. The parsing cases form one table in which an absent
 * limit means the headers were refused as a whole, since a good count with a bad reset gives no
 * reading at all.
 */
#include "SkeldrinCore/github/httpcache.h"

#include <gtest/gtest.h>

#include "SkeldrinCore/github/testing/printers.h"

namespace skeldrin::app::github_httpcache_test {
namespace {

QDateTime epochPlusMs(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// The names are in mixed case while the parser asks for them in lower case, so each row of the
// table also depends on a lookup that ignores case.
GitHubHeaders limitHeaders(QByteArray remaining, QByteArray reset) {
  return {{"X-RateLimit-Remaining", std::move(remaining)}, {"X-RateLimit-Reset", std::move(reset)}};
}

TEST(GitHubRateLimit, ReadsTheRemainingCountAndTheResetTime) {
  struct Case {
    QByteArray remaining;
    QByteArray reset;
    std::optional<GitHubRateLimit> limit;
  };
  // The reset may have a fraction or an exponent and is rounded to milliseconds: 1714564800.25
  // becomes 1714564800250. The count may not, and one past the 64-bit maximum is refused, not
  // clamped. 1e308 is finite but lies beyond the parser's bound of 9.2e15 seconds.
  const Case cases[] = {
      {"59", "1714564800", GitHubRateLimit{59, epochPlusMs(1714564800000)}},
      {"0", "1714564800", GitHubRateLimit{0, epochPlusMs(1714564800000)}},
      {"+3", "1714564800.25", GitHubRateLimit{3, epochPlusMs(1714564800250)}},
      {"-1", "1.7145648e9", GitHubRateLimit{-1, epochPlusMs(1714564800000)}},
      {"9223372036854775807", "0", GitHubRateLimit{INT64_MAX, epochPlusMs(0)}},
      // The remaining count is digits with an optional sign, nothing else.
      {" 59", "1714564800", std::nullopt},
      {"59 ", "1714564800", std::nullopt},
      {"5.0", "1714564800", std::nullopt},
      {"fifty", "1714564800", std::nullopt},
      {"", "1714564800", std::nullopt},
      {"+", "1714564800", std::nullopt},
      {"9223372036854775808", "1714564800", std::nullopt},
      // The reset is a whole number as strtod reads it in the C locale.
      {"59", " 1714564800", std::nullopt},
      {"59", "1714564800 ", std::nullopt},
      {"59", "1714564800,5", std::nullopt},
      {"59", "", std::nullopt},
      {"59", "soon", std::nullopt},
      // A reset that is no finite time would block loads for the life of the process.
      {"0", "inf", std::nullopt},
      {"0", "-infinity", std::nullopt},
      {"0", "nan", std::nullopt},
      {"0", "1e308", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto limit = GitHubRateLimit::from(limitHeaders(c.remaining, c.reset));
    EXPECT_EQ(limit, c.limit) << '"' << c.remaining.toStdString() << "\" \""
                              << c.reset.toStdString() << '"';
  }
  // Either header alone gives no reading.
  EXPECT_FALSE(GitHubRateLimit::from({{"x-ratelimit-remaining", "59"}}));
  EXPECT_FALSE(GitHubRateLimit::from({{"x-ratelimit-reset", "1714564800"}}));
  // Header names in any letter case.
  EXPECT_TRUE(
      GitHubRateLimit::from({{"x-ratelimit-remaining", "1"}, {"X-RATELIMIT-RESET", "1714564800"}}));
}

TEST(GitHubRateLimit, ExhaustedBelowOne) {
  EXPECT_FALSE((GitHubRateLimit{1, epochPlusMs(0)}.isExhausted()));
  EXPECT_TRUE((GitHubRateLimit{0, epochPlusMs(0)}.isExhausted()));
  // A negative count passes the parser, so the test for exhaustion has to be "below one" and not
  // "equal to zero".
  EXPECT_TRUE((GitHubRateLimit{-3, epochPlusMs(0)}.isExhausted()));
}

TEST(GitHubHTTPCache, KeysSeparateTokensAndKeepTheQuery) {
  const QUrl url("https://api.github.com/user/repos?per_page=100&affiliation=owner,collaborator");
  const QString a = GitHubHTTPCache::key("token-a", url);
  EXPECT_EQ(a, GitHubHTTPCache::key("token-a", url));
  EXPECT_NE(a, GitHubHTTPCache::key("token-b", url));
  // A SHA-256 digest is 32 bytes, hence 64 hex digits, followed by one space and the URL.
  EXPECT_EQ(a.size(), 64 + 1 + url.toString().size());
  // The key holds the fully encoded URL. Plain toString() gives the same text here because this
  // URL has nothing that would need percent-encoding.
  EXPECT_EQ(a.mid(64), " " + url.toString());
  // SHA-256 of "abc".
  EXPECT_EQ(GitHubHTTPCache::key("abc", QUrl("https://h/")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad https://h/");
  EXPECT_FALSE(a.contains("token-a"));
}

TEST(GitHubHTTPCache, RecordsTheLastReadingAndKeepsEntries) {
  GitHubHTTPCache cache;
  EXPECT_EQ(cache.rateLimit(), std::nullopt);
  EXPECT_EQ(cache.entryCount(), 0);
  EXPECT_EQ(cache.notModifiedCount(), 0);

  const GitHubRateLimit first{10, epochPlusMs(1000)};
  cache.record(first);
  // An answer without readable limit headers must not wipe out the last known reading.
  cache.record(std::nullopt);
  EXPECT_EQ(cache.rateLimit(), first);
  cache.record(GitHubRateLimit{9, epochPlusMs(2000)});
  EXPECT_EQ(cache.rateLimit()->remaining, 9);

  const QString key = GitHubHTTPCache::key("t", QUrl("https://h/user"));
  cache.store(key, {"\"e1\"", "one", {{"ETag", "\"e1\""}}});
  // Storing under the same key replaces the entry, so the count stays at one.
  cache.store(key, {"\"e2\"", "two", {{"ETag", "\"e2\""}}});
  EXPECT_EQ(cache.entryCount(), 1);
  EXPECT_EQ(cache.entry(key)->data, "two");
  // The same URL under another token misses, which keeps one account's data from being served to
  // another.
  EXPECT_EQ(cache.entry(GitHubHTTPCache::key("u", QUrl("https://h/user"))), std::nullopt);
}

}  // namespace
}  // namespace skeldrin::app::github_httpcache_test
