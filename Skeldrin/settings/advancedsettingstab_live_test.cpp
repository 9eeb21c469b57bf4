// The admin token as the settings tab stores it, against the real daemon at an address that is
// not loopback (inside a network namespace of the test's own): the daemon takes a drain with
// the token and refuses one without.

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <string>

#include "Skeldrin/settings/advancedsettingstab.h"
#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/shell/fleetactions.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/daemonclient.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/status/testing/livedaemon.h"
#include "SkeldrinCore/vault/admintokens.h"
#include "SkeldrinCore/vault/keychain.h"
#include "SkeldrinCore/vault/secretvault.h"
#include "SkeldrinCore/vault/testing/vault.h"
#include "tests/support/process/process.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

using testing_status::kOtherAddress;
using testing_status::LiveDaemon;

class AdvancedTabLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::process::BecomeSubreaper(); }
};

const QString kOtherDaemon = QStringLiteral("http://10.99.0.2:8825");

void savedTokenReachesTheDaemon() {
  LiveDaemon daemon{std::string(kOtherAddress)};
  ASSERT_NO_FATAL_FAILURE(daemon.Prepare("listen; idle"));
  const QString adminToken = QString::fromStdString(daemon.AdminToken());
  ASSERT_GE(adminToken.size(), 32);
  ASSERT_NO_FATAL_FAILURE(daemon.Serve(SlotState::idle));

  QTemporaryDir dir;
  SecretVault vault(VaultStorage::fileOnly(dir.filePath("vault.json")),
                    std::make_shared<SecretServiceKeychain>());
  testing::updateOk(vault, [](VaultContents& c) {
    c.githubToken = QStringLiteral("ghp_kept");
    c.githubLogin = QStringLiteral("octo");
    c.adminTokens[kOtherDaemon] = QStringLiteral("other-daemon");
  });
  Preferences defaults{Preferences::InMemory{}, {"Skeldrin"}};
  defaults.setString(pref::daemonURL.key, daemon.BaseURL().toString());
  FleetModel fleet(defaults, nullptr, BuildFlavor::developer);
  ASSERT_EQ(fleet.baseURL(), daemon.BaseURL());
  FleetActions actions(&fleet, std::make_shared<VaultAdminTokens>(AdminTokenStore(&vault)));
  AppServices services(AppServices::Duties{.fleet = &fleet, .actions = &actions, .vault = &vault});
  AdvancedSettingsTabModel tab;
  tab.setServices(&services);
  QCoro::waitFor(tab.loadToken());
  const DaemonClient reader(daemon.BaseURL());

  // Without a token the daemon refuses, and the app says so.
  QCoro::waitFor(actions.drain());
  EXPECT_TRUE(actions.noteIsError());
  EXPECT_TRUE(actions.noteText().startsWith("Not allowed: ")) << actions.noteText().toStdString();
  EXPECT_EQ(QCoro::waitFor(reader.fetchMode()), DaemonMode::active);

  // Typed with the line break a paste brings, saved with Return.
  tab.setToken(adminToken + "\n");
  tab.submitToken();
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return tab.tokenMessage().has_value(); }));
  EXPECT_EQ(tab.tokenMessageText(), "Admin token saved.");
  QCoro::waitFor(actions.drain());
  EXPECT_EQ(actions.noteText(), "Pausing: busy runners finish their current job, then stop.");
  EXPECT_NE(QCoro::waitFor(reader.fetchMode()), DaemonMode::active);

  // Removed: refused again, and the vault's other secrets are where they were.
  tab.removeToken();
  ASSERT_TRUE(skeldrin::testsupport::eventually(
      [&] { return tab.tokenMessageText() == "Admin token removed."; }));
  QCoro::waitFor(actions.resume());
  EXPECT_TRUE(actions.noteText().startsWith("Not allowed: ")) << actions.noteText().toStdString();
  EXPECT_NE(QCoro::waitFor(reader.fetchMode()), DaemonMode::active);
  const VaultContents c = testing::contentsOf(vault);
  EXPECT_FALSE(c.adminTokens.contains(daemon.BaseURL().toString()));
  EXPECT_EQ(c.adminTokens.at(kOtherDaemon), "other-daemon");
  EXPECT_EQ(c.githubToken, "ghp_kept");
  EXPECT_EQ(c.githubLogin, "octo");
}

TEST_F(AdvancedTabLive, ATokenSavedInTheTabIsWhatTheAppSendsToAnotherComputer) {
  testing_status::inNetworkNamespace(savedTokenReachesTheDaemon);
}

}  // namespace
}  // namespace skeldrin::app
