#include "SkeldrinCore/diagnostics/exporter.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include "SkeldrinCore/diagnostics/system.h"
#include "SkeldrinCore/diagnostics/testing/seededsecrets.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::exporter_test {
namespace {

using testsupport::TempDir;

QString readText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("(missing)");
  return QString::fromUtf8(f.readAll());
}

QString testdata(const QString& name) {
  return readText(QStringLiteral(DIAGNOSTICS_TESTDATA "/") + name);
}

DiagnosticsExporter::Facts facts() {
  return {.shortVersion = "1.4.0",
          .build = "140",
          .osVersion = "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64",
          .now = QDateTime(QDate(2026, 3, 1), QTime(10, 15, 0, 750), QTimeZone(3600)),
          .home = QDir::homePath()};
}

// Tokens, an admin token and the home folder go; names, addresses and links stay.
TEST(DiagnosticsExporter, GoldenReport) {
  const QString status =
      testdata("export-status.json").replace(QStringLiteral("@HOME@"), QDir::homePath());
  const QString report =
      DiagnosticsExporter::report(QUrl("http://mini.local:8825"), status, facts());
  EXPECT_EQ(report.toStdString(), testdata("export-report.txt").toStdString());
  for (const QString& gone :
       {QString("ghp_0123456789"), QString("gho_AbCd"), QString("s3cret-admin"), QDir::homePath()})
    EXPECT_FALSE(report.contains(gone)) << gone.toStdString();
  for (const QString& kept :
       {QString("acme-corp/payments-api"), QString("https://api.github.com/repos/acme-corp"),
        QString("http://alices-workstation.local:8825/"),
        QString("~/.skeldrin/slots/ws-payments-1"), QString("0.0.0.0:8825")})
    EXPECT_TRUE(report.contains(kept)) << kept.toStdString();
}

// A status, its events (the daemon's log) and a configuration seeded with every shape a secret
// takes, and two secrets the app holds: the file written holds no piece of any, and everything
// else stays byte for byte.
TEST(DiagnosticsExporter, NoSecretOfAnyShapeReachesTheFile) {
  ASSERT_EQ(testing::seededSecrets().size(), 13);
  auto f = facts();
  f.secrets = testing::heldSecrets;
  const QString report = DiagnosticsExporter::report(
      QUrl("http://admin:hunter2-daemon@127.0.0.1:8825"), testing::seededStatus(), f);
  TempDir tmp{"export-secrets"};
  const QString path = QString::fromStdString((tmp / "skeldrin-diagnostics.txt").string());
  ASSERT_TRUE(DiagnosticsExporter::write(path, report));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray written = file.readAll();

  EXPECT_EQ(testing::leakedSecret(written), std::nullopt) << written.toStdString();
  EXPECT_EQ(written.toStdString(),
            testing::testdataBytes("export-secrets.report.txt").toStdString());
  for (const char* kept :
       {"Daemon URL: http://[REDACTED]@127.0.0.1:8825\n", "\"target\": \"acme-corp/payments-api\"",
        "(the authorization flow timed out)", "runner 2.319.1", "refused after 1.5s",
        "ssh://git@github.com/acme-corp/payments-api.git works", "?per_page=1&access_token=",
        "\\\"token_type\\\":\\\"bearer\\\"", "\"site\": \"Gr\\u00fc\\u00dfe aus K\\u00f6ln\"",
        "from 10.0.0.12", "\"Accept\": \"application/json\"", "\"listen\": \"0.0.0.0:8825\""})
    EXPECT_TRUE(written.contains(kept)) << kept;
}

TEST(DiagnosticsExporter, NoResponseAndNoVersions) {
  auto f = facts();
  f.shortVersion.reset();
  f.build.reset();
  const QStringList lines =
      DiagnosticsExporter::report(QUrl("http://127.0.0.1:8825"), std::nullopt, f).split(u'\n');
  EXPECT_EQ(lines, (QStringList{"Skeldrin diagnostics", "Generated: 2026-03-01T09:15:00Z",
                                "App version: unknown (unknown)",
                                "OS: Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64",
                                "Daemon URL: http://127.0.0.1:8825", "", "--- GET /api/status ---",
                                "(no response)", ""}));
}

TEST(DiagnosticsExporter, WritesTheWholeFileOrNothing) {
  TempDir tmp{"export"};
  const QString path = QString::fromStdString((tmp / "skeldrin-diagnostics.txt").string());
  ASSERT_TRUE(DiagnosticsExporter::write(path, "first\n"));
  ASSERT_TRUE(DiagnosticsExporter::write(path, QString::fromUtf8("second ✓\n")));
  EXPECT_EQ(readText(path), QString::fromUtf8("second ✓\n"));
  EXPECT_EQ(QDir(QString::fromStdString(tmp.path().string())).entryList(QDir::Files),
            QStringList{"skeldrin-diagnostics.txt"})
      << "no temporary file is left";

  const QString missing = QString::fromStdString((tmp / "gone" / "x.txt").string());
  const auto failed = DiagnosticsExporter::write(missing, "x");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().isEmpty());
  EXPECT_FALSE(QFile::exists(missing));
}

TEST(SystemFacts, OsVersionFromOsRelease) {
  TempDir tmp{"os-release"};
  struct Case {
    const char* name;
    QByteArray file;
    QString kernel;
    QString want;
  };
  const Case cases[] = {
      {"quoted", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"},
      {"unquoted", "PRETTY_NAME=Arch\n", "6.7.1", "Arch, kernel 6.7.1"},
      {"single quotes", "PRETTY_NAME='Fedora Linux 39'\n", "6.5", "Fedora Linux 39, kernel 6.5"},
      {"no name", "ID=x\n", "6.1", "Linux, kernel 6.1"},
      {"no kernel", "PRETTY_NAME=\"Ubuntu 24.04 LTS\"\n", "", "Ubuntu 24.04 LTS"},
  };
  for (const auto& c : cases) {
    const QString path = QString::fromStdString((tmp / "os-release").string());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(c.file);
    f.close();
    EXPECT_EQ(SystemFacts::osVersion(path, c.kernel), c.want) << c.name;
  }
  EXPECT_EQ(SystemFacts::osVersion(QString::fromStdString((tmp / "absent").string()), "6.1"),
            "Linux, kernel 6.1");
  EXPECT_TRUE(SystemFacts::osVersion().contains(", kernel ")) << "uname always answers";
}

}  // namespace
}  // namespace skeldrin::app::exporter_test
