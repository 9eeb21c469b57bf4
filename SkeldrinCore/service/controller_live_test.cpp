// The controller against the real daemon program: its version, its capacity plan, and setup
// against the fake GitHub API with the token on standard input.

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "SkeldrinCore/github/setuptoken.h"
#include "SkeldrinCore/service/controller.h"
#include "SkeldrinCore/service/starter.h"
#include "SkeldrinCore/service/testing/fakes.h"
#include "SkeldrinCore/status/daemonconfig.h"
#include "tests/support/github/fake_github.h"

namespace skeldrin::app::controller_live_test {
namespace {

using testsupport::process::ScopedEnv;

constexpr const char* kToken = "ghp_serviceLiveTestToken0123456789";

class RealDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gh_.Start());
    gh_.SetAcceptedTokens({kToken});
    gh_.SetRepo("acme/web", {.isPrivate = true, .visibility = "private"});
    api_.emplace("SKELDRIN_GITHUB_API", gh_.URL());
  }

  DaemonServiceController controller() const {
    auto runner = std::make_shared<SystemProcessRunner>();
    return DaemonServiceController(QStringLiteral(SKELDRIN_BINARY), runner, Systemctl(runner),
                                   std::nullopt);
  }
  SetupOptions options(const char* token) const {
    return {QStringList{QStringLiteral("acme/web")},
            1,
            {},
            TokenSource::paste(QString::fromUtf8(token)),
            true};
  }

  testsupport::TempHome home_{"skeldrin-service-live"};
  ScopedEnv isolated_{"SKELDRIN_ISOLATED_STORE", "1"};
  testsupport::FakeGitHub gh_;
  std::optional<ScopedEnv> api_;
};

TEST_F(RealDaemon, VersionAndCapacity) {
  const auto version = QCoro::waitFor(controller().bundledVersion());
  ASSERT_TRUE(version) << version.error().description().toStdString();
  EXPECT_FALSE(version->isEmpty());

  const auto plan = QCoro::waitFor(controller().capacityPlan());
  ASSERT_TRUE(plan) << plan.error().description().toStdString();
  // The same figures the program prints when run by hand.
  const auto direct = testsupport::process::Run(
      SKELDRIN_BINARY, {"capacity", "--json"},
      {.env = {"HOME=" + home_.path().string(), "SKELDRIN_ISOLATED_STORE=1"}});
  ASSERT_EQ(direct.code, 0) << direct.err;
  const QJsonObject printed =
      QJsonDocument::fromJson(QByteArray::fromStdString(direct.out)).object();
  EXPECT_EQ(plan->maxSlots, printed.value(QStringLiteral("maxSlots")).toInteger(-1));
  EXPECT_EQ(plan->limitedBy, printed.value(QStringLiteral("limitedBy")).toString());
}

TEST_F(RealDaemon, SetupWritesTheConfigurationAndTellsARejectedToken) {
  const auto done = QCoro::waitFor(controller().setup(options(kToken)));
  ASSERT_TRUE(done) << done.error().description().toStdString();
  QFile config(QString::fromStdString((home_ / ".skeldrin/config.json").string()));
  ASSERT_TRUE(config.open(QIODevice::ReadOnly));
  const QByteArray bytes = config.readAll();
  EXPECT_TRUE(QJsonDocument::fromJson(bytes).isObject());
  EXPECT_TRUE(bytes.contains("acme/web")) << bytes.toStdString();
  EXPECT_FALSE(bytes.contains(kToken));

  const auto rejected = QCoro::waitFor(controller().setup(options("ghp_someoneElsesToken0000")));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, DaemonServiceError::Kind::commandFailed);
  EXPECT_TRUE(rejected.error().description().contains("HTTP 401"))
      << rejected.error().description().toStdString();
  const StartRunnersError shown = RunnerStarter::map(rejected.error());
  EXPECT_EQ(shown.kind, StartRunnersError::Kind::tokenRejected);
  // The daemon's error line, without the help on token permissions it prints below it.
  EXPECT_TRUE(
      shown.description().startsWith(u"GitHub rejected the token: skeldrin: verify token: "_qs))
      << shown.description().toStdString();
  EXPECT_TRUE(shown.description().contains(u"HTTP 401"_qs)) << shown.description().toStdString();
  EXPECT_FALSE(shown.description().contains(u'\n')) << shown.description().toStdString();
  EXPECT_FALSE(shown.description().contains(u"Required permissions"_qs));
}

// The labels the app shows for a text are the labels setup writes for it, whatever white space
// surrounds them.
TEST_F(RealDaemon, SetupWritesTheLabelsTheAppShows) {
  for (const char* text : {"\vgpu\f, arm\u00a0", "\ngpu,\u3000big disk\u2003,\t"}) {
    const QStringList shown = DaemonServiceController::parseLabels(QString::fromUtf8(text));
    SetupOptions o = options(kToken);
    o.labels = shown;
    const auto done = QCoro::waitFor(controller().setup(o));
    ASSERT_TRUE(done) << done.error().description().toStdString();
    const auto written =
        DaemonConfig::read(QString::fromStdString((home_ / ".skeldrin/config.json").string()));
    ASSERT_TRUE(written) << written.error().toStdString();
    EXPECT_EQ(written->labels(), shown) << text;
  }
}

// The permissions the daemon's setup names for a repository target, and the app's list for a
// pasted token, are one list; the daemon's command-line advice below them reads as the app's way.
TEST_F(RealDaemon, ADeniedTokenNamesThePermissionsTheAppAsksFor) {
  gh_.ScriptAlways(testsupport::FakeGitHub::Route::ListRunners,
                   testsupport::FakeGitHub::Reply::Error(
                       403, "Resource not accessible by personal access token"),
                   "acme/web");
  const auto denied = QCoro::waitFor(controller().setup(options(kToken)));
  ASSERT_FALSE(denied);
  const QString printed = denied.error().detail;
  ASSERT_TRUE(printed.contains(u"Required permissions"_qs)) << printed.toStdString();

  // The quoted names on the daemon's fine-grained line.
  QStringList daemonPermissions;
  for (const QString& line : printed.split(u'\n')) {
    if (!line.contains(u"fine-grained"_qs)) continue;
    const QStringList pieces = line.split(u'"');
    for (qsizetype i = 1; i < pieces.size(); i += 2)
      daemonPermissions << pieces[i];
  }
  ASSERT_FALSE(daemonPermissions.isEmpty()) << printed.toStdString();
  const QString asked = tokenPermissionsText();
  for (const QString& permission : daemonPermissions)
    EXPECT_TRUE(asked.contains(permission))
        << permission.toStdString() << " | " << asked.toStdString();
  // Nothing the app asks for that the daemon does not: the app's repository part is the
  // daemon's names joined.
  EXPECT_TRUE(asked.startsWith(daemonPermissions.join(u" and "_qs))) << asked.toStdString();

  const QString shown = denied.error().description();
  EXPECT_FALSE(shown.contains(u"`skeldrin setup"_qs)) << shown.toStdString();
  EXPECT_FALSE(shown.contains(u"--token-stdin"_qs)) << shown.toStdString();
}

}  // namespace
}  // namespace skeldrin::app::controller_live_test
