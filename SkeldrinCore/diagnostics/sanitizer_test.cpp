#include "SkeldrinCore/diagnostics/sanitizer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace skeldrin::app::sanitizer_test {
namespace {

QString testdata(const QString& name) {
  QFile f(QStringLiteral(DIAGNOSTICS_TESTDATA "/") + name);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
  return QString::fromUtf8(f.readAll());
}

QJsonObject sanitizedObject(const QString& status) {
  const QString text = DiagnosticsSanitizer::sanitize(status);
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  EXPECT_TRUE(doc.isObject()) << text.toStdString();
  return doc.object();
}

QString eventsDocument(int count) {
  QJsonArray events;
  for (int i = 0; i < count; ++i)
    events.append(QJsonObject{{"seq", count - i}, {"kind", "k"}, {"message", QString::number(i)}});
  return QString::fromUtf8(QJsonDocument(QJsonObject{{"events", events}}).toJson());
}

// A status with secrets, the home folder, repository, organisation, runner, job and host names,
// and IPv4 and IPv6 addresses in its errors and events.
TEST(DiagnosticsSanitizer, GoldenReportKeepsNoNameOrSecret) {
  const QString status =
      testdata("status-leaky.json").replace(QStringLiteral("@HOME@"), QDir::homePath());
  const QString report = DiagnosticsSanitizer::sanitize(status);
  EXPECT_EQ(report.toStdString(), testdata("status-leaky.sanitized.json").toStdString());

  const QList<QString> secrets = {
      "ghs_AbCdEfGhIjKlMnOpQrStUv", "github_pat_11AAAAAAA0aBcDeFgHiJkLmNoPqRsTuVwXyZ",
      "eyJhbGciOiJSUzI1NiJ9", "s3cret-admin-0123", "abcdefghijklmnop0123"};
  const QList<QString> names = {
      "acme-corp",  "payments-api",   "globex",    "storefront", "initech",
      "alices",     "ws-payments",    "ws-globex", "ws-retired", "legacy-mac-mini",
      "postgres",   "ledger",         "renovate",  "Rotate",     "Ship",
      "github.com", QDir::homePath(), ".skeldrin", "192.168",    "140.82",
      "2001:db8",   "fe80",           "::1",       "en0",        "build-cache",
      ".internal",  ".local"};
  for (const QString& s : secrets + names)
    EXPECT_FALSE(report.contains(s)) << s.toStdString() << " survived in\n" << report.toStdString();
}

TEST(DiagnosticsSanitizer, KeepsTheFirstTwentyEventsInOrder) {
  for (int count : {25, 3}) {
    const QJsonArray events = sanitizedObject(eventsDocument(count))["recentEvents"].toArray();
    ASSERT_EQ(events.size(), std::min(count, DiagnosticsSanitizer::maxEvents)) << count;
    for (int i = 0; i < events.size(); ++i)
      EXPECT_EQ(events[i].toObject()["message"].toString(), QString::number(i)) << count;
  }
}

TEST(DiagnosticsSanitizer, MissingOptionalsHaveNoKeys) {
  EXPECT_EQ(DiagnosticsSanitizer::sanitize(QStringLiteral("{}")).toStdString(),
            R"({
  "capacity": 0,
  "poolErrors": [],
  "pools": 0,
  "recentEvents": [],
  "runStatuses": {},
  "slots": [],
  "summary": {
    "busy": 0,
    "failures": 0,
    "idle": 0,
    "jobsCompleted": 0,
    "queuedRuns": 0,
    "runningRuns": 0,
    "slots": 0,
    "unhealthy": 0
  },
  "version": ""
})");
}

TEST(DiagnosticsSanitizer, OneLetterPartsOfATargetStay) {
  const QString status =
      R"({"pools": [{"target": "a/toolbox", "size": 1, "pollError": "a toolbox"}],
    "slots": [{"name": "s1", "lastError": "x: a/toolbox"}]})";
  const QJsonObject report = sanitizedObject(status);
  EXPECT_EQ(report["poolErrors"].toArray()[0].toString(), "a <redacted>");
  EXPECT_EQ(report["slots"].toArray()[0].toObject()["lastError"].toString(), "x: <redacted>");
}

TEST(DiagnosticsSanitizer, UndecodableInput) {
  struct Case {
    const char* name;
    QString in;
    QString want;
  };
  const QString prefix = QStringLiteral("daemon status not parseable (DecodeError): ");
  const QString longText = QString(498, u'x') + QStringLiteral("abcdef");
  const Case cases[] = {
      {"not JSON", "connection refused", prefix + "connection refused"},
      {"a fetch failure, scrubbed",
       "daemon status unavailable: Could not connect to http://127.0.0.1:8825/api/status",
       prefix + "daemon status unavailable: Could not connect to <redacted>"},
      {"a value of the wrong type", R"({"slots": 5})", prefix + R"({"slots": 5})"},
      {"not an object", "[1,2]", prefix + "[1,2]"},
      {"only the first 500 characters", longText, prefix + QString(498, u'x') + "ab"},
      {"characters, not code units", QString(499, u'x') + QString::fromUtf8("😀tail"),
       prefix + QString(499, u'x') + QString::fromUtf8("😀")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DiagnosticsSanitizer::sanitize(c.in).toStdString(), c.want.toStdString()) << c.name;
}

TEST(DiagnosticsSanitizer, ScrubsAddresses) {
  struct Case {
    QString in;
    QString want;
  };
  const Case cases[] = {
      {"from 10.0.0.12 and 999.1.1.1", "from <redacted> and <redacted>"},
      {"peer fe80::1c2:3ff:fe4d:5e6f%en0 left", "peer <redacted> left"},
      {"peer 2001:db8::1 left", "peer <redacted> left"},
      {"full 2001:0db8:0000:0000:0000:ff00:0042:8329.", "full <redacted>."},
      {"loopback ::1 and [::1]:8825", "loopback <redacted> and [<redacted>]:8825"},
      {"at 10:15:30 in std::string", "at 10:15:30 in std::string"},
      {"mail.example.com and mini.local", "<redacted> and <redacted>"},
      {"see ~/x/y and owner/repo", "see ~/<redacted> and <redacted>"},
      {"lookup proxy.corp.example: no such host", "lookup <redacted>: no such host"},
      {"via CACHE.Acme.XYZ:3128 and build-7.ci.internal.", "via <redacted>:3128 and <redacted>."},
      {"runner 2.319.1 retried in 1.5s from 10.0.0.12",
       "runner 2.319.1 retried in 1.5s from <redacted>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DiagnosticsSanitizer::scrub(c.in, {}).toStdString(), c.want.toStdString());
}

// A host name goes whole, whatever its labels hold; a file's name, which a report needs to
// tell what failed, stays.
TEST(DiagnosticsSanitizer, HostNamesGoWholeAndFileNamesStay) {
  struct Case {
    QString in;
    QString want;
  };
  const Case cases[] = {
      // Removed.
      {"lookup my_host.corp.example: no such host", "lookup <redacted>: no such host"},
      {"SRV _ldap._tcp.corp.example failed", "SRV <redacted> failed"},
      {"connect build_7.ci.internal:443", "connect <redacted>:443"},
      {QString::fromUtf8("resolve münchen.example timed out"), "resolve <redacted> timed out"},
      {QString::fromUtf8("resolve mu\u0308nchen.example"), "resolve <redacted>"},
      {QString::fromUtf8("via straße.beispiel.de and ÖL.example."),
       "via <redacted> and <redacted>."},
      {QString::fromUtf8("host ci.ĳssel.nl"), "host <redacted>"},
      {"mirror json.corp.example and log.example.com", "mirror <redacted> and <redacted>"},
      {"proxy cache.logs down", "proxy <redacted> down"},
      // Kept.
      {"open config.json: permission denied", "open config.json: permission denied"},
      {"see skeldrin.err.log and skeldrin.out.log", "see skeldrin.err.log and skeldrin.out.log"},
      {"wrote Settings.YAML and runner.yml", "wrote Settings.YAML and runner.yml"},
      {"unit com.skeldrin.daemon.service failed; see com.skeldrin.daemon.plist",
       "unit com.skeldrin.daemon.service failed; see com.skeldrin.daemon.plist"},
      {"read runner.conf, notes.txt, app.ini and build.toml.",
       "read runner.conf, notes.txt, app.ini and build.toml."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DiagnosticsSanitizer::scrub(c.in, {}).toStdString(), c.want.toStdString());
}

// A name goes however a message writes it, and a host name stays gone around one.
TEST(DiagnosticsSanitizer, KnownNamesInAnyCase) {
  const QList<QString> known = {"payments-api", "acme"};
  EXPECT_EQ(DiagnosticsSanitizer::scrub("ACME's Payments-API failed on ci.Acme.example", known)
                .toStdString(),
            "<redacted>'s <redacted> failed on <redacted>");
}

}  // namespace
}  // namespace skeldrin::app::sanitizer_test
