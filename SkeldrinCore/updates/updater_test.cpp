/*
 * Exercises the updater at two levels. Plain tests call the version comparison, the feed parser
 * and the address rule directly. The fixture tests run a whole check against a loopback server,
 * with a small app installed in a temporary folder. Each check builds a new Updater and waits for
 * its coroutine to end; the tests then read the delegate's records, the installed program's text
 * and, in some, the folder around the app.
 */
#include "SkeldrinCore/updates/updater.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QDir>
#include <QFileInfo>
#include <string>
#include <vector>

#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/updates/testing/release.h"
#include "tests/support/http/server.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

using testing::makeApp;
using testing::packApp;
using testing::qpath;
using testing::readAll;
using Reply = testsupport::http::Reply;

TEST(UpdaterFeedTest, VersionOrder) {
  // a and ab are one side's version and build, b and bb the other's; sign is the expected
  // direction of the first against the second.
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
    // Reduced to -1, 0 or 1, because compareVersions promises only the sign and a text comparison
    // may return other magnitudes.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << "+" << c.ab << " vs " << c.b << "+" << c.bb;
  }
}

TEST(UpdaterFeedTest, ParsesItemsAndResolvesLinks) {
  const QUrl base(u"http://127.0.0.1:1/feed/appcast.json"_qs);
  // Covers a build given as a number, a relative archive address, an entry without a version and
  // an entry with nothing but a version.
  const auto feed = parseFeed(R"({"items":[
      {"version":"2.0","build":12,"url":"Skeldrin-2.0.tar.gz","length":10,
       "signature":"AAEC","notes":"**Big**","notesFormat":"markdown",
       "releaseNotesLink":"https://example.test/2.0"},
      {"build":"1"},
      {"version":"1.9"}]})",
                              base);
  ASSERT_TRUE(feed) << feed.error().toStdString();
  // Three entries go in and two come out: the one with only a build is left out.
  ASSERT_EQ(feed->items.size(), 2u);
  const UpdateItem& first = feed->items[0];
  EXPECT_EQ(first.displayVersion, u"2.0"_qs);
  EXPECT_EQ(first.build, u"12"_qs);
  EXPECT_EQ(first.archiveURL, QUrl(u"http://127.0.0.1:1/feed/Skeldrin-2.0.tar.gz"_qs));
  EXPECT_EQ(first.length, 10);
  // "AAEC" is base64 for the three bytes 00 01 02.
  EXPECT_EQ(first.signature, QByteArray::fromHex("000102"));
  EXPECT_EQ(first.description, u"**Big**"_qs);
  EXPECT_EQ(first.releaseNotesLink, QUrl(u"https://example.test/2.0"_qs));
  EXPECT_EQ(feed->items[1].displayVersion, u"1.9"_qs);
  EXPECT_EQ(feed->items[1].description, std::nullopt);

  // The first is valid JSON but not an object, the second is cut off; both must give an error and
  // not an empty feed.
  EXPECT_FALSE(parseFeed("[1,2]", base));
  EXPECT_FALSE(parseFeed("{\"items\":", base));
}

// Keeps what the updater told it; never holds an install.
class RecordingDelegate : public UpdaterDelegate {
 public:
  // Answering false makes runCheck install as soon as the update is staged, so a finished check
  // has already swapped the app.
  bool shouldPostponeRelaunch(const UpdateItem&, std::function<void()>) override { return false; }
  bool willInstallOnQuit(const UpdateItem&, std::function<void()>) override { return false; }
  void didFinishLoading(const UpdateFeed&) override {}
  void didFindUpdate(const UpdateItem& item) override { found.push_back(item.displayVersion); }
  void didNotFindUpdate() override {}
  // Download failures and aborts go into one list, so a test can expect exactly one failure
  // whichever way it was reported.
  void didFailDownload(const UpdateItem&, const UpdaterError& e) override { failures.push_back(e); }
  void didAbort(const UpdaterError& e) override { failures.push_back(e); }

  // The delegate belongs to the fixture and is shared by the cases of a loop, so each case starts
  // by emptying it.
  void clear() {
    found.clear();
    failures.clear();
  }

  std::vector<QString> found;
  std::vector<UpdaterError> failures;
};

// An installed 1.0 (build 10) and a feed on loopback naming 2.0 (build 20) with a signed archive
// of whatever app the test packs.
class UpdaterInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server speaks plain http, which fetch refuses in a build that does not allow it on
    // loopback.
    if (!loopbackHTTPAllowed()) GTEST_SKIP() << "this build takes no http feed on loopback";
    ASSERT_TRUE(key_.key);
    ASSERT_TRUE(makeApp(home_ / "prefix/Skeldrin.app", "1.0", "10"));
    ASSERT_TRUE(server_.Start());
  }

  // Serves feed at /appcast.json and archive at /Skeldrin-2.0.tar.gz.
  void serve(const std::string& feed, const QByteArray& archive) {
    // The handler runs after this function has returned, so it owns copies of the feed and the
    // archive.
    server_.Handle([feed, archive = archive.toStdString()](const testsupport::http::Request& r) {
      if (r.path == "/appcast.json") return Reply{200, feed};
      if (r.path == "/Skeldrin-2.0.tar.gz") return Reply{200, archive, "application/gzip"};
      return Reply{404, "{}"};
    });
  }

  // The item is named 2.0 (20) whatever the archive really holds, while length and signature fit
  // the given bytes. That lets a test sign an app of another version correctly and still
  // contradict the feed.
  std::string feedNaming(const QByteArray& archive,
                         const std::string& url = "Skeldrin-2.0.tar.gz") {
    return R"({"items":[{"version":"2.0","build":"20","url":")" + url + R"(","length":)" +
           std::to_string(archive.size()) + R"(,"signature":")" +
           key_.sign(archive).toBase64().toStdString() + R"("}]})";
  }

  // A release packed from an app that names version and build in its Info.plist.
  QByteArray release(const std::string& version, const std::string& build) {
    // Cleared first so that nothing from the previous case is packed, in particular an Info.plist
    // when the case wants none.
    std::filesystem::remove_all(home_ / "release");
    // An empty result means the app could not be made; the tests assert against it before serving
    // the archive.
    if (!makeApp(home_ / "release/Skeldrin.app", version, build)) return {};
    return packApp(home_ / "release", home_ / "release.tar.gz");
  }

  QUrl url(const std::string& path) const {
    return QUrl(QString::fromStdString(server_.URL() + path));
  }

  // One check the user asked for, against a fresh updater.
  void check(QUrl feedURL, std::optional<QList<QByteArray>> keys = std::nullopt) {
    Updater::Options o;
    o.feedURL = std::move(feedURL);
    o.appPath = qpath(home_ / "prefix/Skeldrin.app");
    o.currentVersion = u"1.0"_qs;
    o.currentBuild = u"10"_qs;
    // No argument means the fixture's own key. An empty list is passed on as it is, which is how
    // the case without any key is made.
    o.publicKeys = keys.value_or(QList{key_.publicKey()});
    o.cacheFolder = qpath(home_ / "cache");
    o.relaunch = [](const QString&) { return true; };
    // Does nothing, so an install that relaunches does not end the test program.
    o.quit = [] {};
    Updater updater(o, defaults_);
    updater.setDelegate(&delegate_);
    updater.start();
    // The coroutine has begun before the event loop turns, so a timer tick armed by start finds
    // the check running and returns. Once this wait ends, the delegate has been called and an
    // install, if allowed, is done.
    QCoro::waitFor(updater.runCheck(true));
  }

  QByteArray installedProgram() const {
    return readAll(home_ / "prefix/Skeldrin.app/Contents/MacOS/Skeldrin");
  }
  // Nothing but the installed app is left beside it.
  QStringList besideTheApp() const {
    // Hidden is needed because staging folders begin with a dot; without it a leftover one would
    // go unnoticed.
    return QDir(qpath(home_ / "prefix"))
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  }

  testsupport::TempDir home_{"skeldrin-updater"};
  testing::SigningKey key_;
  testsupport::http::Server server_;
  // Kept in memory, so the tests neither read nor change stored settings.
  Preferences defaults_{Preferences::InMemory{}};
  RecordingDelegate delegate_;
};

// The archives here are all signed with the accepted key and have the stated length, so a refusal
// comes from the version comparison and not from an earlier step.
TEST_F(UpdaterInstallTest, TheUnpackedAppMustNameTheFeedsVersion) {
  struct Case {
    const char* what;
    std::string version, build;  // of the packed app; no version: no Info.plist
    std::optional<QString> refusal;
  };
  const Case cases[] = {
      {"an older signed release listed as 2.0", "1.5", "15",
       "The update's app is version 1.5 (15), not 2.0 (20) as the feed says."},
      {"the same version with another build", "2.0", "19",
       "The update's app is version 2.0 (19), not 2.0 (20) as the feed says."},
      {"a newer app than the feed says", "3.0", "30",
       "The update's app is version 3.0 (30), not 2.0 (20) as the feed says."},
      {"no Info.plist", "", "", "The update's app does not name its version in its Info.plist."},
      {"the release the feed names", "2.0", "20", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts 1.0 back, since a case that succeeds replaces the installed app.
    ASSERT_TRUE(makeApp(home_ / "prefix/Skeldrin.app", "1.0", "10"));
    delegate_.clear();
    const QByteArray archive = release(c.version, c.build);
    ASSERT_FALSE(archive.isEmpty());
    serve(feedNaming(archive), archive);
    check(url("/appcast.json"));
    // Holds for refused cases as well: didFindUpdate reports what the feed names, before the
    // archive is opened.
    EXPECT_EQ(delegate_.found, std::vector<QString>{u"2.0"_qs});
    if (c.refusal) {
      ASSERT_EQ(delegate_.failures.size(), 1u);
      // The updater's kWrongVersion, which is private to its source file and so written as a
      // number.
      EXPECT_EQ(delegate_.failures[0].code, 3003);
      EXPECT_EQ(delegate_.failures[0].localizedDescription, *c.refusal);
      EXPECT_TRUE(installedProgram().contains("echo 1.0 ")) << "the installed app stays";
    } else {
      EXPECT_TRUE(delegate_.failures.empty())
          << delegate_.failures[0].localizedDescription.toStdString();
      EXPECT_TRUE(installedProgram().contains("echo 2.0 "));
    }
    // Both ways must clean up: a refusal removes the unpacked app, a success removes the old one
    // that the exchange moved into the staging folder.
    EXPECT_EQ(besideTheApp(), QStringList{u"Skeldrin.app"_qs}) << "nothing staged is left";
  }
}

// One archive, signed by the fixture's key, is offered to updaters that accept different keys. The
// last case puts the signer second, so a failure with the first key must not end the search.
TEST_F(UpdaterInstallTest, AnyTrustedKeyMaySignTheArchive) {
  const testing::SigningKey other;
  const QByteArray archive = release("2.0", "20");
  ASSERT_FALSE(archive.isEmpty());
  struct Case {
    const char* what;
    QList<QByteArray> keys;
    std::optional<QString> refusal;
  };
  const Case cases[] = {
      {"no key", {}, u"This build has no update signing key, so it installs no updates."_qs},
      {"another key only",
       {other.publicKey()},
       u"The update's signature is not valid (the signature does not match)."_qs},
      {"the signer's key after another", {other.publicKey(), key_.publicKey()}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(makeApp(home_ / "prefix/Skeldrin.app", "1.0", "10"));
    delegate_.clear();
    serve(feedNaming(archive), archive);
    check(url("/appcast.json"), c.keys);
    // With no key the update is refused before the download; with only the other key it is fetched
    // and then fails verification.
    if (c.refusal) {
      ASSERT_EQ(delegate_.failures.size(), 1u);
      EXPECT_EQ(delegate_.failures[0].localizedDescription, *c.refusal);
      EXPECT_TRUE(installedProgram().contains("echo 1.0 "));
    } else {
      EXPECT_TRUE(delegate_.failures.empty())
          << delegate_.failures[0].localizedDescription.toStdString();
      EXPECT_TRUE(installedProgram().contains("echo 2.0 "));
    }
    EXPECT_EQ(besideTheApp(), QStringList{u"Skeldrin.app"_qs});
  }
}

TEST_F(UpdaterInstallTest, FeedAndArchiveComeOnlyOverHTTPS) {
  const QByteArray archive = release("2.0", "20");
  ASSERT_FALSE(archive.isEmpty());
  struct Case {
    const char* what;
    QUrl feed;
    // Empty stands for the normal archive address on the test server.
    std::string archiveURL;
    QString failure;
  };
  // The first two cases fail on the feed's address, so the server is not asked. The third reads
  // the feed and fails on the archive, whose absolute address is left unchanged when resolved
  // against the feed's.
  const Case cases[] = {
      {"a feed in a file", QUrl(u"file:///etc/passwd"_qs), "",
       "Could not read the update feed: the address is not https: file:///etc/passwd"},
      {"a feed over ftp", QUrl(u"ftp://127.0.0.1:1/appcast.json"_qs), "",
       "Could not read the update feed: the address is not https: ftp://127.0.0.1:1/appcast.json"},
      {"an archive in a file", url("/appcast.json"), "file:///tmp/Skeldrin-2.0.tar.gz",
       "Could not download the update: the address is not https: "
       "file:///tmp/Skeldrin-2.0.tar.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    delegate_.clear();
    serve(feedNaming(archive, c.archiveURL.empty() ? "Skeldrin-2.0.tar.gz" : c.archiveURL),
          archive);
    check(c.feed);
    ASSERT_EQ(delegate_.failures.size(), 1u);
    EXPECT_EQ(delegate_.failures[0].localizedDescription, c.failure);
    EXPECT_TRUE(installedProgram().contains("echo 1.0 "));
  }
}

TEST(UpdaterAddresses, OnlyHTTPSOrLoopbackHTTPInATestBuild) {
  struct Case {
    const char* url;
    bool secure;
  };
  const Case cases[] = {
      {"https://updates.example/appcast.json", true},
      {"HTTPS://updates.example/appcast.json", true},
      {"http://updates.example/appcast.json", false},
      {"http://127.0.0.2/appcast.json", false},
      {"file:///etc/passwd", false},
      {"https:///appcast.json", false},
      {"ftp://updates.example/appcast.json", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isSecureWebURL(QUrl(QString::fromUtf8(c.url))), c.secure) << c.url;
  // Expected to equal loopbackHTTPAllowed() and not simply true, so the test holds in both kinds
  // of build.
  for (const char* loopback : {"http://127.0.0.1:8/a", "http://[::1]:8/a", "http://localhost/a"})
    EXPECT_EQ(isSecureWebURL(QUrl(QString::fromUtf8(loopback))), loopbackHTTPAllowed()) << loopback;
}

TEST_F(UpdaterInstallTest, AFeedPastItsCapEndsAsItArrives) {
  // One entry is 18 bytes, so the loop stops at 3641 entries, or 65538 bytes. Version 0.1 is below
  // the running 1.0.
  std::string items;
  while (items.size() < (64 << 10))
    items += R"({"version":"0.1"},)";
  std::string longFeed = R"({"items":[)";
  // Starting from 10 bytes, 64 rounds bring the text to 4194442 bytes, just past the cap of
  // 4194304. The document is still closed properly, so its size and not its syntax must be what
  // fails.
  while (longFeed.size() <= (4u << 20))
    longFeed += items;
  longFeed += R"({"version":"0.1"}]})";
  // The second reply has a body of only 65538 bytes but declares the long feed's length, so the
  // declared size alone must be enough. The third begins like a feed and sets flood in place of a
  // declared length.
  const Reply replies[] = {{.status = 200, .body = longFeed},
                           {.status = 200, .body = items, .declaredLength = longFeed.size()},
                           {.status = 200, .body = R"({"items":[)" + items, .flood = true}};
  for (const Reply& reply : replies) {
    delegate_.clear();
    server_.Answer(reply);
    check(url("/appcast.json"));
    ASSERT_EQ(delegate_.failures.size(), 1u);
    EXPECT_EQ(delegate_.failures[0].localizedDescription,
              "Could not read the update feed: the answer is larger than 4 MiB");
  }
}

}  // namespace
}  // namespace skeldrin::app
