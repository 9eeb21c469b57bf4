// The controller against the real daemon program: its version, its capacity plan, and setup
// against the fake GitHub API with the token on standard input.

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "SkeldrinCore/service/controller.h"
#include "SkeldrinCore/service/starter.h"
#include "SkeldrinCore/service/testing/fakes.h"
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

}  // namespace
}  // namespace skeldrin::app::controller_live_test
