/*
 * Pins the vault format from both sides: the exact error texts and bytes of the app's
 * VaultContents, and its exchange with the daemon's own reader and writer in the vault namespace.
 * The first tests feed literal JSON to decode or compare what encoded returns. The daemon tests
 * pass the bytes of one program to the other, partly against golden files, so a change in either
 * writer's key order, escaping or number format shows up here.
 */
#include "SkeldrinCore/vault/contents.h"

#include <gtest/gtest.h>

#include <QFile>
#include <string>

#include "internal/vault/contents.h"
#include "internal/vault/errors.h"

namespace skeldrin::app {
namespace {

QByteArray bytes(const char* s) {
  return QByteArray(s);
}

// A file that cannot be opened fails the test with its name, but the function still returns, with
// no bytes, and the test runs on.
QByteArray testdata(const char* name) {
  QFile f(QStringLiteral(VAULT_TESTDATA "/") + QString::fromLatin1(name));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
  return f.readAll();
}

QString reasonOf(const QByteArray& data) {
  auto c = VaultContents::decode(data);
  // Input that decodes by mistake gives a text no error has, so the case fails on the comparison
  // instead of reading an error that is not there.
  if (c) return QStringLiteral("(decoded)");
  return c.error().description();
}

TEST(VaultContentsDecode, FailuresAndTheirTexts) {
  struct Case {
    const char* data;
    const char* description;
  };
  // Grouped by the step of decode that refuses them: no object at the top, no usable version, a
  // newer version, then a field of the wrong type. The number 9223372036854775808 is 2^63, too
  // large for a signed 64-bit integer, and takes the branch of description that prints the double
  // itself.
  const Case cases[] = {
      {"", "Skeldrin's saved secrets are unreadable (not a JSON object)."},
      {"not json", "Skeldrin's saved secrets are unreadable (not a JSON object)."},
      {"[]", "Skeldrin's saved secrets are unreadable (not a JSON object)."},
      {R"("s")", "Skeldrin's saved secrets are unreadable (not a JSON object)."},
      {"5", "Skeldrin's saved secrets are unreadable (not a JSON object)."},
      {"null", "Skeldrin's saved secrets are unreadable (not a JSON object)."},
      {"{}", "Skeldrin's saved secrets are unreadable (missing version)."},
      {R"({"v":"1"})", "Skeldrin's saved secrets are unreadable (missing version)."},
      {R"({"v":0})", "Skeldrin's saved secrets are unreadable (missing version)."},
      {R"({"v":-3})", "Skeldrin's saved secrets are unreadable (missing version)."},
      {R"({"v":1.5})", "Skeldrin's saved secrets are unreadable (missing version)."},
      {R"({"v":null})", "Skeldrin's saved secrets are unreadable (missing version)."},
      {R"({"githubToken":"t"})", "Skeldrin's saved secrets are unreadable (missing version)."},
      {R"({"v":2})",
       "A newer Skeldrin saved your secrets (format v2). Update this copy of Skeldrin."},
      {R"({"v":9223372036854775808})",
       "A newer Skeldrin saved your secrets (format v9223372036854775808). Update this copy of "
       "Skeldrin."},
      {R"({"v":1,"githubToken":5})",
       "Skeldrin's saved secrets are unreadable (githubToken is not a string)."},
      {R"({"v":1,"githubLogin":true})",
       "Skeldrin's saved secrets are unreadable (githubLogin is not a string)."},
      {R"({"v":1,"adminTokens":[]})",
       "Skeldrin's saved secrets are unreadable (adminTokens is not an object)."},
      {R"({"v":1,"adminTokens":{"http://a":5}})",
       "Skeldrin's saved secrets are unreadable (admin token is not a string)."},
      // The first failure in the order of the steps is the one reported.
      {R"({"v":1.5,"githubToken":5})",
       "Skeldrin's saved secrets are unreadable (missing version)."},
      {R"({"v":1,"githubToken":5,"adminTokens":7})",
       "Skeldrin's saved secrets are unreadable (githubToken is not a string)."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reasonOf(bytes(c.data)), QString::fromUtf8(c.description)) << c.data;
  }
  // The texts alone would not show the kind and the stored version, so two errors are compared as
  // values too.
  EXPECT_EQ(VaultContents::decode(bytes(R"({"v":2})")).error(), VaultCodingError::newerVersion(2));
  EXPECT_EQ(VaultContents::decode(bytes("[]")).error(),
            VaultCodingError::corrupt(QStringLiteral("not a JSON object")));
}

TEST(VaultContentsDecode, FieldsAsRead) {
  auto empty = VaultContents::decode(bytes(R"({"v":1})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isEmpty());
  // 1.0 is version 1 here.
  EXPECT_TRUE(VaultContents::decode(bytes(R"({"v":1.0})")));

  // One input for three rules: null reads as absent, an empty text stays present, and a token
  // keeps its surrounding spaces.
  auto c = VaultContents::decode(
      bytes(R"({"v":1,"githubToken":null,"githubLogin":"","adminTokens":{"http://a:1":" t "}})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->githubToken, std::nullopt);
  EXPECT_EQ(c->githubLogin, QString());  // the empty text stays present
  EXPECT_FALSE(c->isEmpty());
  EXPECT_EQ(c->adminTokens, (std::map<QString, QString>{{"http://a:1", " t "}}));

  auto noAdmin = VaultContents::decode(bytes(R"({"v":1,"adminTokens":{}})"));
  ASSERT_TRUE(noAdmin);
  // An empty adminTokens object leaves no trace in the contents, so the next write drops the key.
  EXPECT_TRUE(noAdmin->isEmpty());
  EXPECT_EQ(noAdmin->encoded(), bytes(R"({"v":1})"));
}

TEST(VaultContentsEncode, Bytes) {
  EXPECT_EQ(VaultContents{}.encoded(), bytes(R"({"v":1})"));

  VaultContents c;
  c.githubToken = QString();
  // A present but empty token is written out; only an absent one leaves its key away.
  EXPECT_EQ(c.encoded(), bytes(R"({"githubToken":"","v":1})"));

  // Takes the writer through a quote, a backslash, a newline, a slash, a control character and a
  // letter of two UTF-8 bytes. Only the last goes out unescaped.
  c.githubToken = QStringLiteral("t\"\\\n/\x01é");
  c.githubLogin = QStringLiteral("octo");
  c.adminTokens[QStringLiteral("http://127.0.0.1:8825")] = QStringLiteral("a/b");
  EXPECT_EQ(c.encoded(),
            bytes(R"({"adminTokens":{"http:\/\/127.0.0.1:8825":"a\/b"},"githubLogin":"octo",)"
                  R"("githubToken":"t\"\\\n\/\u0001é","v":1})"));

  // Other keys survive, sorted at every level; whole numbers lose their fraction.
  auto other = VaultContents::decode(
      bytes(R"({"v":1,"zeta":{"b":[1.0,2.5,true,null,"s"],"a":{}},"alpha":0,"big":1e15,)"
            R"("huge":12345678901234567890,"tiny":1e-7,"neg":-4})"));
  ASSERT_TRUE(other);
  // The six are zeta, alpha, big, huge, tiny and neg; "v" is checked and not kept here, because
  // encoded adds it again.
  EXPECT_EQ(other->unknown.size(), 6u);
  const QByteArray out = other->encoded();
  // Shows both number paths: 1.0 and -4 are whole and small enough to be written as integers,
  // while 1e15 is just past the limit and keeps an exponent.
  EXPECT_EQ(out, bytes(R"({"alpha":0,"big":1e+15,"huge":1.2345678901234567e+19,"neg":-4,)"
                       R"("tiny":1e-07,"v":1,"zeta":{"a":{},"b":[1,2.5,true,null,"s"]}})"));
  // What is written reads back as the same values.
  EXPECT_EQ(VaultContents::decode(out).value(), *other);
}

TEST(VaultContentsEquality, NumbersAsDoublesNeverAsBools) {
  auto a = VaultContents::decode(bytes(R"({"v":1,"x":[1,{"k":2}]})")).value();
  auto b = VaultContents::decode(bytes(R"({"v":1,"x":[1.0,{"k":2.0}]})")).value();
  auto c = VaultContents::decode(bytes(R"({"v":1,"x":[true,{"k":2}]})")).value();
  EXPECT_EQ(a, b);
  // Only the first array element differs, true against 1. They are held as different types of the
  // variant, so they are unequal whatever their values.
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(JSONValue(true) == JSONValue(1.0));
}

// The daemon's reader and writer on the same bytes, and each program reading the other's.
TEST(VaultContentsDaemon, WhereTheTwoReadersDiffer) {
  // The app accepts 1.0 as version 1 but the daemon does not, so the app's writer has to put out a
  // bare 1. Writing the version with a fraction would lock the daemon out of the vault.
  auto daemonVersion = vault::Decode(R"({"v":1.0})");
  ASSERT_FALSE(daemonVersion);
  EXPECT_EQ(daemonVersion.error().Text(), "vault: corrupt (missing version)");
  auto newer = vault::Decode(R"({"v":2})");
  ASSERT_FALSE(newer);
  EXPECT_TRUE(base::Is(newer.error(), vault::ErrNewerVersion));
  EXPECT_EQ(newer.error().Text(),
            "vault: written by a newer Skeldrin; update this copy (format v2)");

  // The app's empty token is dropped by the daemon's next write.
  VaultContents c;
  // The app writes this as {"githubToken":"","v":1}. After the daemon's write the key is gone, so
  // the app would then read an absent token instead of an empty one.
  c.githubToken = QString();
  auto read = vault::Decode(c.encoded().toStdString());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->Encode().value(), R"({"v":1})");
}

// Passes one vault through daemon, app, daemon and app again. Each program starts from the bytes
// the other wrote, and the two golden files fix those bytes at the first two steps.
TEST(VaultContentsDaemon, GoldenFilesReadByTheOtherProgram) {
  // What the daemon's setup writes over an object that held another program's key.
  auto before = vault::Decode(R"({"v":1,"extra":{"note":"<a&b>","n":[1,2.5]}})");
  ASSERT_TRUE(before) << before.error();
  before->GitHubToken = "ghp_fromTheDaemon";
  const QByteArray daemonBytes = testdata("daemon_written.json");
  // Checked before the app reads the file, so the golden bytes are known to be what the daemon
  // really writes.
  EXPECT_EQ(QByteArray::fromStdString(before->Encode().value()), daemonBytes);

  // The app reads it, signs in and saves an admin token.
  auto app = VaultContents::decode(daemonBytes);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->githubToken, QStringLiteral("ghp_fromTheDaemon"));
  app->githubLogin = QStringLiteral("octo");
  app->adminTokens[QStringLiteral("http://127.0.0.1:8825")] = QStringLiteral("admin-1");
  const QByteArray appBytes = testdata("app_written.json");
  // The app has added two fields and must carry the daemon's token and the foreign "extra" key
  // along, in its own key order and escaping.
  EXPECT_EQ(app->encoded(), appBytes);

  // The daemon stores a new token into the app's bytes and keeps every key of the app.
  auto daemon = vault::Decode(appBytes.toStdString());
  ASSERT_TRUE(daemon) << daemon.error();
  EXPECT_EQ(daemon->GitHubToken, "ghp_fromTheDaemon");
  daemon->GitHubToken = "ghp_second";
  auto again = VaultContents::decode(QByteArray::fromStdString(daemon->Encode().value()));
  ASSERT_TRUE(again);
  // Expected is the app's own contents with just the token replaced, so a login, admin token or
  // unknown key that the daemon lost or changed makes the comparison fail.
  VaultContents want = *app;
  want.githubToken = QStringLiteral("ghp_second");
  EXPECT_EQ(*again, want);
}

}  // namespace
}  // namespace skeldrin::app
