#include "SkeldrinCore/github/avatarcache.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <string>

#include "tests/support/http/server.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::github_avatarcache_test {
namespace {

using testsupport::TempDir;
using testsupport::http::Reply;
using testsupport::http::Server;

const QDateTime kNow(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);

// The bytes, or the failure's text in brackets.
QByteArray bytesOf(const AvatarCache::Result& r) {
  return r ? r->data : "[" + r.error().localizedDescription.toUtf8() + "]";
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

class AvatarCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Handle([](const testsupport::http::Request& r) {
      return Reply{.body = "png of " + r.target, .contentType = "image/png"};
    });
    ASSERT_TRUE(server.Start());
  }
  void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  QUrl url(const std::string& path) const {
    return QUrl(QString::fromStdString(server.URL() + path));
  }
  AvatarCache cache(std::optional<QString> directory) {
    return AvatarCache(std::move(directory), nullptr, [this] { return now; });
  }
  int gets() const { return static_cast<int>(server.Requests().size()); }

  TempDir tmp{"avatars"};
  QString dir = QString::fromStdString((tmp / "com.skeldrin.app" / "avatars").string());
  QDateTime now = kNow;
  Server server;
};

TEST_F(AvatarCacheTest, TheFileNameIsTheHashOfTheURL) {
  const AvatarCache c = cache(dir);
  const QUrl u("https://avatars.githubusercontent.com/u/1?v=4&s=128");
  const QString name = QFileInfo(*c.file(u)).fileName();
  EXPECT_EQ(name.size(), 64);
  EXPECT_EQ(
      name,
      QString::fromLatin1(
          QCryptographicHash::hash(u.toString().toUtf8(), QCryptographicHash::Sha256).toHex()));
  EXPECT_EQ(QFileInfo(*c.file(u)).path(), dir);
  EXPECT_EQ(cache(std::nullopt).file(u), std::nullopt);
}

TEST_F(AvatarCacheTest, ConcurrentRequestsShareOneDownload) {
  AvatarCache c = cache(dir);
  const QUrl u = url("/u/1?s=128");
  auto first = c.data(u);
  auto second = c.data(u);
  EXPECT_TRUE(c.isLoading(u));
  EXPECT_EQ(bytesOf(QCoro::waitFor(std::move(first))), QByteArray("png of /u/1?s=128"));
  EXPECT_EQ(bytesOf(QCoro::waitFor(std::move(second))), QByteArray("png of /u/1?s=128"));
  EXPECT_EQ(gets(), 1);
  EXPECT_FALSE(c.isLoading(u));
  EXPECT_EQ(readFile(*c.file(u)), QByteArray("png of /u/1?s=128"));

  // Later, even a day later with the file gone, memory answers.
  now = kNow.addDays(2);
  QFile::remove(*c.file(u));
  EXPECT_EQ(bytesOf(QCoro::waitFor(c.data(u))), QByteArray("png of /u/1?s=128"));
  EXPECT_EQ(gets(), 1);
}

TEST_F(AvatarCacheTest, AFileIsFreshForLessThanADay) {
  const struct {
    const char* name;
    qint64 age;  // seconds
    bool used;
  } cases[] = {
      {"86,399 s", 86399, true},
      {"86,400 s", 86400, false},
      {"two days", 2 * 86400, false},
      {"dated in the future", -3600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AvatarCache fresh = cache(dir);
    const QUrl u = url("/u/2");
    {
      QFile f(*fresh.file(u));
      ASSERT_TRUE(QDir().mkpath(dir));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write("from disk");
      f.flush();  // a later write would date the file again
      ASSERT_TRUE(f.setFileTime(kNow.addSecs(-c.age), QFileDevice::FileModificationTime));
    }
    const int before = gets();
    EXPECT_EQ(bytesOf(QCoro::waitFor(fresh.data(u))),
              c.used ? QByteArray("from disk") : QByteArray("png of /u/2"));
    EXPECT_EQ(gets() - before, c.used ? 0 : 1);
    // A stale file is replaced by the download.
    EXPECT_EQ(readFile(*fresh.file(u)),
              c.used ? QByteArray("from disk") : QByteArray("png of /u/2"));
  }
}

TEST_F(AvatarCacheTest, NoImageNothingCached) {
  const struct {
    int status;
    std::string body;
  } cases[] = {{200, ""}, {204, ""}, {304, ""}, {404, "{}"}, {500, "oops"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Server bad;
    bad.Answer({.status = c.status, .body = c.body});
    ASSERT_TRUE(bad.Start());
    AvatarCache ac = cache(dir);
    const QUrl u(QString::fromStdString(bad.URL() + "/u/3"));
    for (int round = 1; round <= 2; ++round) {
      const auto r = QCoro::waitFor(ac.data(u));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), AvatarCache::badServerResponse());
      EXPECT_EQ(bad.Requests().size(), static_cast<size_t>(round)) << "no negative caching";
    }
    EXPECT_FALSE(QFileInfo::exists(*ac.file(u)));
    EXPECT_FALSE(ac.isLoading(u));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(AvatarCacheTest, WorksWithoutACacheFolder) {
  AvatarCache c = cache(std::nullopt);
  const QUrl u = url("/u/4");
  EXPECT_EQ(bytesOf(QCoro::waitFor(c.data(u))), QByteArray("png of /u/4"));
  EXPECT_EQ(bytesOf(QCoro::waitFor(c.data(u))), QByteArray("png of /u/4"));
  EXPECT_EQ(gets(), 1);
}

TEST_F(AvatarCacheTest, AFolderThatCannotBeMadeStillGivesTheBytes) {
  QFile blocker(QString::fromStdString((tmp / "file").string()));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  AvatarCache c = cache(blocker.fileName() + "/avatars");
  EXPECT_EQ(bytesOf(QCoro::waitFor(c.data(url("/u/5")))), QByteArray("png of /u/5"));
  // The next process downloads again.
  AvatarCache next = cache(blocker.fileName() + "/avatars");
  EXPECT_EQ(bytesOf(QCoro::waitFor(next.data(url("/u/5")))), QByteArray("png of /u/5"));
  EXPECT_EQ(gets(), 2);
}

TEST_F(AvatarCacheTest, StoredBytesAnswerWithoutARequestOrAFile) {
  AvatarCache c = cache(dir);
  const QUrl u = url("/u/6");
  c.store("stored", u);
  EXPECT_EQ(bytesOf(QCoro::waitFor(c.data(u))), QByteArray("stored"));
  EXPECT_EQ(gets(), 0);
  EXPECT_FALSE(QFileInfo::exists(*c.file(u)));
}

TEST_F(AvatarCacheTest, AUsersAvatarAtItsSizeAndNoneWithoutOne) {
  AvatarCache c = cache(dir);
  GitHubUser user{"octo", std::nullopt, url("/u/7?v=4&s=40")};
  const auto got = QCoro::waitFor(c.data(user));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->data, QByteArray("png of /u/7?v=4&s=128"));
  // Another size is another URL and another file.
  EXPECT_EQ(bytesOf(QCoro::waitFor(c.data(url("/u/7?v=4&s=40")))),
            QByteArray("png of /u/7?v=4&s=40"));
  EXPECT_EQ(gets(), 2);
  EXPECT_NE(c.file(url("/u/7?v=4&s=40")), c.file(url("/u/7?v=4&s=128")));

  const auto none = QCoro::waitFor(c.data(GitHubUser{"ghost"}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(gets(), 2);
}

}  // namespace
}  // namespace skeldrin::app::github_avatarcache_test
