/*
 * Runs the settings tab's model without its window and checks what it shows against what the
 * vault, the fleet actions and the history store really hold. The fixture owns one fake keychain,
 * one vault file path and one fleet; a test makes its vault over them and passes it to make, which
 * wires the model and awaits the first token read. Keychain failures are therefore switched on
 * before make when that first read should meet them. Operations are either awaited through the
 * model's coroutines or started through its invokable slots and then polled for their visible
 * outcome.
 */
#include "Skeldrin/settings/advancedsettingstab.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <qcoro/qcorotask.h>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/shell/fleetactions.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/history/testing/statuses.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/context.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/vault/admintokens.h"
#include "SkeldrinCore/vault/testing/keychain.h"
#include "SkeldrinCore/vault/testing/vault.h"
#include "tests/support/qt/eventually.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

using testing::contentsOf;
using testing::FakeKeychain;
using testing::updateOk;

// The admin token the actions' next request carries.
QCoro::Task<std::optional<QString>> adminTokenOf(FleetActions* actions) {
  const DaemonClient client = co_await actions->client();
  std::optional<QString> token = client.adminToken();
  co_return token;
}

// Nothing listens there; the fleet is never started.
const QString kFirst = QStringLiteral("http://127.0.0.1:1");
const QString kSecond = QStringLiteral("http://127.0.0.1:2");

// The tab's model over a vault in the Secret Service (or its file), a fleet watching kFirst and
// a history in memory.
class AdvancedTabTest : public ::testing::Test {
 protected:
  // The address goes into the preferences before the fleet is built from them, so the fleet
  // watches kFirst from the start and the vault keys the token by that address.
  AdvancedTabTest() {
    defaults.setString(pref::daemonURL.key, kFirst);
    fleet = std::make_unique<FleetModel>(defaults, nullptr, BuildFlavor::developer);
  }

  // Builds from the inside out, since the services hold raw pointers to the fleet, the actions and
  // the caller's vault. The actions read tokens from the same vault the tab writes to, which lets
  // a test compare both sides. The first token read is awaited, so its result or its error is
  // already in the model on return.
  AdvancedSettingsTabModel& make(SecretVault* v) {
    actions = std::make_unique<FleetActions>(
        fleet.get(), std::make_shared<VaultAdminTokens>(AdminTokenStore(v)));
    services = std::make_unique<AppServices>(
        AppServices::Duties{.fleet = fleet.get(), .actions = actions.get(), .vault = v});
    model = std::make_unique<AdvancedSettingsTabModel>();
    model->setServices(services.get());
    model->setHistory(history.get());
    QCoro::waitFor(model->loadToken());
    return *model;
  }

  // Each call gives a new vault over the same file and the same fake keychain, so flags set on the
  // keychain reach it, whether set before or after this call.
  std::unique_ptr<SecretVault> keychainVault() {
    return std::make_unique<SecretVault>(
        VaultStorage::keychain(QStringLiteral("com.skeldrin.vault.test"), file), keychain);
  }

  // Awaits storeToken itself instead of calling saveToken, so the outcome can be checked right
  // after this returns, with no polling.
  void save(const QString& typed) {
    model->setToken(typed);
    QCoro::waitFor(model->storeToken(model->token()));
  }

  // Declared before file, whose initializer needs the directory's path.
  testsupport::TempDir tmp{"advanced-tab"};
  QString file = QString::fromStdString((tmp / "vault.json").string());
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  Preferences defaults{Preferences::InMemory{}, {"Skeldrin"}};
  std::unique_ptr<FleetModel> fleet;
  std::shared_ptr<HistoryStore> history = *HistoryStore::inMemory(100);
  std::unique_ptr<FleetActions> actions;
  std::unique_ptr<AppServices> services;
  // Last, so it is destroyed first, while the services, actions, history and fleet it was
  // connected to still exist.
  std::unique_ptr<AdvancedSettingsTabModel> model;
};

TEST_F(AdvancedTabTest, SavingAndRemovingTheTokenKeepsEveryOtherSecret) {
  auto vault = keychainVault();
  // Two secrets the tab must not touch: one of another kind, and an admin token under another
  // address. Both are checked again after the removal.
  updateOk(*vault, [](VaultContents& c) {
    c.githubToken = QStringLiteral("ghp_kept");
    c.adminTokens[kSecond] = QStringLiteral("other-daemon");
  });
  AdvancedSettingsTabModel& m = make(vault.get());
  EXPECT_EQ(m.tokenFooter(),
            "Only for recycling, draining or resuming a daemon on another computer. Kept with "
            "Skeldrin's other secrets for http://127.0.0.1:1.");
  EXPECT_FALSE(m.hasStoredToken());
  EXPECT_EQ(m.tokenDetail(), "");
  EXPECT_EQ(m.tokenPrompt(), "The daemon's adminToken");
  EXPECT_FALSE(m.canSaveToken());

  // Blanks are no token: neither Save nor Return stores or removes anything.
  m.setToken(" \n ");
  EXPECT_FALSE(m.canSaveToken());
  m.submitToken();
  // Gives a save wrongly started by Return a turn of the event loop to show itself before the
  // checks that nothing happened.
  QCoreApplication::processEvents();
  EXPECT_EQ(m.tokenMessage(), std::nullopt);
  EXPECT_EQ(m.token(), " \n ");

  // The client made before the save goes with it: the next request carries the new token.
  EXPECT_EQ(QCoro::waitFor(adminTokenOf(actions.get())), std::nullopt);
  // The blank in front and the line break behind are dropped: the vault and the next request both
  // get "s3cret-admin".
  save(" s3cret-admin\n");
  EXPECT_EQ(m.tokenMessage(), (TabMessage{"Admin token saved.", SettingsKit::Success}));
  EXPECT_EQ(m.token(), "");
  EXPECT_TRUE(m.hasStoredToken());
  EXPECT_EQ(m.tokenDetail(), "Saved");
  EXPECT_EQ(m.tokenPrompt(), "New token to replace it");
  EXPECT_EQ(QCoro::waitFor(adminTokenOf(actions.get())), QStringLiteral("s3cret-admin"));
  VaultContents c = contentsOf(*vault);
  EXPECT_EQ(c.adminTokens[kFirst], "s3cret-admin");

  // The tab shown again reads the vault; the stored token never reaches the field.
  m.shown();
  // hasStoredToken was already true, so the save's notice going away is the change to wait for.
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return m.tokenMessage() == std::nullopt; }));
  EXPECT_TRUE(m.hasStoredToken());
  EXPECT_EQ(m.token(), "");

  m.removeToken();
  // The message was empty before the removal, so whatever appears now comes from it.
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return m.tokenMessage().has_value(); }));
  EXPECT_EQ(m.tokenMessage(), (TabMessage{"Admin token removed.", SettingsKit::Success}));
  EXPECT_FALSE(m.hasStoredToken());
  EXPECT_EQ(QCoro::waitFor(adminTokenOf(actions.get())), std::nullopt);
  c = contentsOf(*vault);
  // Asked with contains, because operator[] would add an empty entry for a missing address.
  EXPECT_FALSE(c.adminTokens.contains(kFirst));
  EXPECT_EQ(c.adminTokens[kSecond], "other-daemon");
  EXPECT_EQ(c.githubToken, "ghp_kept");
}

TEST_F(AdvancedTabTest, TheRowFollowsTheWatchedAddress) {
  auto vault = keychainVault();
  AdvancedSettingsTabModel& m = make(vault.get());
  save("first-token");
  ASSERT_TRUE(m.hasStoredToken());

  // Made after the save, so it counts only what the address change emits. No event loop runs
  // before the count is checked: the signal has to come from within setBaseURL.
  QSignalSpy changed(&m, &AdvancedSettingsTabModel::tokenChanged);
  ASSERT_TRUE(fleet->setBaseURL(kSecond));
  // At once: the footer names the new address, and the old token's state and notice go.
  EXPECT_GE(changed.count(), 1);
  EXPECT_TRUE(m.tokenFooter().endsWith("for http://127.0.0.1:2."));
  EXPECT_FALSE(m.hasStoredToken());
  EXPECT_EQ(m.tokenMessage(), std::nullopt);
  QCoro::waitFor(m.loadToken());
  EXPECT_FALSE(m.hasStoredToken());

  ASSERT_TRUE(fleet->setBaseURL(kFirst));
  // Nothing here calls loadToken, so the flag can only return if the address change itself starts
  // a read. The token saved for kFirst survived the detour to kSecond.
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return m.hasStoredToken(); }));
  EXPECT_EQ(m.tokenDetail(), "Saved");
}

TEST_F(AdvancedTabTest, AVaultThatCannotBeReadLeavesTheRowAsItWas) {
  keychain->failRead = true;
  auto vault = keychainVault();
  AdvancedSettingsTabModel& m = make(vault.get());
  ASSERT_TRUE(m.tokenMessage());
  EXPECT_EQ(m.tokenMessage()->kind, SettingsKit::Error);
  EXPECT_TRUE(m.tokenMessage()->text.startsWith("Couldn't read the admin token: "))
      << m.tokenMessage()->text.toStdString();

  // Only reading is set to fail, yet the save fails as well.
  save("typed");
  ASSERT_TRUE(m.tokenMessage());
  EXPECT_EQ(m.tokenMessage()->kind, SettingsKit::Error);
  EXPECT_TRUE(m.tokenMessage()->text.startsWith("Couldn't save the admin token: "))
      << m.tokenMessage()->text.toStdString();
  // Unlike after a successful save, the field keeps its text, so the user can try again without
  // retyping.
  EXPECT_EQ(m.token(), "typed");
  EXPECT_FALSE(m.hasStoredToken());
}

TEST_F(AdvancedTabTest, TheFileNoticeWhileTheSecretsAreInThePlainFile) {
  // The keyring answers: no notice, the tab starts with the admin token.
  {
    auto vault = keychainVault();
    AdvancedSettingsTabModel& m = make(vault.get());
    m.shown();
    EXPECT_FALSE(m.showsVaultNotice());
    EXPECT_EQ(m.vaultTitle(), "");
  }

  // A file-only vault: the notice, with nowhere to move the secrets.
  SecretVault fileOnly(VaultStorage::fileOnly(file), keychain);
  {
    AdvancedSettingsTabModel& m = make(&fileOnly);
    ASSERT_TRUE(m.showsVaultNotice());
    EXPECT_EQ(m.vaultNotice(), fileOnly.fileNotice());
    EXPECT_EQ(m.vaultAction(), "");
  }

  // The keyring refused: the notice and "Use Keyring", which fails while the keyring refuses
  // and then moves the secrets.
  keychain->denyRead = true;
  keychain->denyWrite = true;
  // Made while the keyring denies access. Unlike failRead, which ends in an error under the token
  // row, a denial leaves the vault on its file, and the tab shows the notice.
  auto vault = keychainVault();
  AdvancedSettingsTabModel& m = make(vault.get());
  ASSERT_TRUE(m.showsVaultNotice());
  EXPECT_EQ(m.vaultTitle(), "Secrets");
  EXPECT_EQ(m.vaultText(), "Secrets are stored in a protected file.");
  EXPECT_EQ(m.vaultFooter(),
            "The file can only be read by your user account. It is not encrypted, so apps running "
            "as you can read it.");
  EXPECT_EQ(m.vaultAction(), "Use Keyring");
  // Being on the file is not an error in itself; one appears only once a move has been tried and
  // failed.
  EXPECT_EQ(m.vaultError(), std::nullopt);

  QCoro::waitFor(m.moveSecrets());
  EXPECT_TRUE(m.showsVaultNotice());
  EXPECT_EQ(m.vaultError(),
            "Keyring write failed: the item is locked. Unlock your default keyring, for example in "
            "your desktop's passwords app, then try again.");
  EXPECT_FALSE(m.movingSecrets());

  keychain->denyRead = false;
  keychain->denyWrite = false;
  // The same model and vault try again: success must clear both the notice and the error left by
  // the first attempt.
  QCoro::waitFor(m.moveSecrets());
  EXPECT_FALSE(m.showsVaultNotice());
  EXPECT_EQ(m.vaultError(), std::nullopt);
  EXPECT_EQ(vault->mode(), SecretVault::Mode::keychain);
}

TEST_F(AdvancedTabTest, DeletingTheHistory) {
  // Three events and one update record, so the deletion is seen to empty both kinds.
  ASSERT_EQ(history->ingestNow(fixture::statusOf(fixture::eventRun(1, 3))), 3);
  ASSERT_TRUE(history->addUpdateRecordNow("2.0", std::nullopt, "installed", {}));
  auto vault = keychainVault();
  AdvancedSettingsTabModel& m = make(vault.get());
  EXPECT_EQ(m.historyMessage(), std::nullopt);
  QCoro::waitFor(m.resetHistory());
  EXPECT_EQ(m.historyMessage(), (TabMessage{"Local history deleted.", SettingsKit::Success}));
  EXPECT_EQ(history->eventCountNow(), 0);
  EXPECT_TRUE(history->updatesNow()->empty());

  // A store file that refuses the deletion: its words, and the archive as it was.
  const QString path = QString::fromStdString((tmp / "history.store").string());
  StoreContext context;
  context.arguments = {QStringLiteral("Skeldrin")};
  context.processName = QStringLiteral("Skeldrin");
  context.appSupport = QStringLiteral("/none");
  auto opened = HistoryStore::open(path, 100, context);
  ASSERT_TRUE(opened) << opened.error().description().toStdString();
  // The trigger below fires per deleted row, so without this record the deletion would meet no
  // refusal.
  ASSERT_TRUE((*opened)->addUpdateRecordNow("2.0", std::nullopt, "installed", {}));
  // A second connection to the store's file. The trigger becomes part of the database schema, so
  // it also stops deletes made through the store's own connection; ABORT undoes the statement and
  // hands its text back as the error message.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER locked BEFORE DELETE ON updates "
                         "BEGIN SELECT RAISE(ABORT, 'updates are locked'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // The model still shows the success of the first deletion; the next one has to replace it with
  // the error.
  m.setHistory(opened->get());
  QCoro::waitFor(m.resetHistory());
  EXPECT_EQ(m.historyMessage(),
            (TabMessage{"Could not save history: updates are locked", SettingsKit::Error}));
  EXPECT_EQ((*opened)->updatesNow()->size(), 1u);
}

}  // namespace
}  // namespace skeldrin::app
