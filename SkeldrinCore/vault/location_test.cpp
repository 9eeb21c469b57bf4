/*
 * Checks the choice of storage at three depths. The first tests call VaultLocation with made-up
 * contexts and touch neither bus nor disk. The next looks at the shared vault of this test
 * process, which runs isolated and so stays in memory. The last starts child processes with
 * different session buses, because the choice depends on the environment a process was started
 * with.
 */
#include "SkeldrinCore/vault/location.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "SkeldrinCore/vault/secretvault.h"
#include "tests/support/process/childrun.h"
#include "tests/support/temp/temp.h"
#include "tests/support/vault/secret_service.h"

namespace skeldrin::app {
namespace {

// The environment stays empty, so the context is not isolated until it is passed through isolated
// below. The fixed appSupport is what the expected paths in these tests start with.
StoreContext contextFor(std::optional<QString> bundleID, BuildFlavor flavor) {
  StoreContext c;
  c.bundleID = std::move(bundleID);
  c.flavor = flavor;
  c.arguments = {QStringLiteral("/opt/Skeldrin.app/Contents/MacOS/Skeldrin")};
  c.processName = QStringLiteral("Skeldrin");
  c.appSupport = QStringLiteral("/home/u/.local/share");
  return c;
}

// Works on a copy, so one test can use the same context both plain and isolated.
StoreContext isolated(StoreContext c) {
  c.environment.insert(QStringLiteral("SKELDRIN_ISOLATED_STORE"), QStringLiteral("1"));
  return c;
}

TEST(VaultLocationIdentity, TheSameTableAsTheDaemon) {
  struct Case {
    std::optional<QString> bundle;
    BuildFlavor flavor;
    const char* service;
    const char* directory;
  };
  using enum BuildFlavor;
  // The pairs to watch are the near misses. The developer flavor of com.skeldrin.app and the
  // bundle com.skeldrin.app.dev share one vault, while .dev is not added twice. And
  // com.skeldrin.application merely begins like com.skeldrin.app, so it is handled as a foreign
  // bundle, with its full ID appended to the service.
  const Case cases[] = {
      {std::nullopt, release, "com.skeldrin.vault.cli", "com.skeldrin.cli"},
      {QString(), developer, "com.skeldrin.vault.cli", "com.skeldrin.cli"},
      {"com.skeldrin.app", release, "com.skeldrin.vault", "com.skeldrin.app"},
      {"com.skeldrin.app", developer, "com.skeldrin.vault.dev", "com.skeldrin.app.dev"},
      {"com.skeldrin.app.dev", release, "com.skeldrin.vault.dev", "com.skeldrin.app.dev"},
      {"com.skeldrin.app.beta", developer, "com.skeldrin.vault.beta", "com.skeldrin.app.beta"},
      {"org.example.runner", release, "com.skeldrin.vault.org.example.runner",
       "org.example.runner"},
      {"com.skeldrin.application", release, "com.skeldrin.vault.com.skeldrin.application",
       "com.skeldrin.application"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VaultLocation::identity(c.bundle, c.flavor),
              (VaultIdentity{QString::fromLatin1(c.service), QString::fromLatin1(c.directory)}))
        << c.bundle.value_or("(none)").toStdString();
  }
}

TEST(VaultLocationResolve, TheSecretServiceDecidesItemOrFile) {
  const StoreContext app = contextFor(QStringLiteral("com.skeldrin.app"), BuildFlavor::release);
  const QString file = QStringLiteral("/home/u/.local/share/com.skeldrin.app/vault.json");
  EXPECT_EQ(VaultLocation::resolve(app, true),
            VaultStorage::keychain(QStringLiteral("com.skeldrin.vault"), file));
  EXPECT_EQ(VaultLocation::resolve(app, false), VaultStorage::fileOnly(file));
  // A Secret Service that answers makes no difference here: isolation is decided first, and its
  // reason becomes the reason of the memory storage.
  EXPECT_EQ(VaultLocation::resolve(isolated(app), true),
            VaultStorage::memory(QStringLiteral("SKELDRIN_ISOLATED_STORE=1")));
}

TEST(VaultLocationGuarded, AnIsolatedProcessNeverGetsTheReleaseStores) {
  const StoreContext app =
      isolated(contextFor(QStringLiteral("com.skeldrin.app"), BuildFlavor::developer));
  const QString releaseFile = QStringLiteral("/home/u/.local/share/com.skeldrin.app/vault.json");
  const QString refused = QStringLiteral(
      "Refusing the release app's secrets: this process is isolated (SKELDRIN_ISOLATED_STORE=1).");
  // One case for each way to the release secrets: by service name with an unrelated file, by the
  // fallback file under another service, and by the file alone.
  const VaultStorage bad[] = {
      VaultStorage::keychain(QStringLiteral("com.skeldrin.vault"), QStringLiteral("/elsewhere")),
      VaultStorage::keychain(QStringLiteral("com.skeldrin.vault.dev"), releaseFile),
      VaultStorage::fileOnly(releaseFile),
  };
  for (const VaultStorage& s : bad) {
    QStringList calls;
    EXPECT_EQ(VaultLocation::guarded(s, app, [&](const QString& t) { calls << t; }),
              VaultStorage::memory(refused));
    // The list is new for each case, so equality means one call, with the same text that the
    // returned memory storage carries.
    EXPECT_EQ(calls, QStringList{refused});
  }
  // Harmless storage must come back unchanged; the memory case keeps its own reason "r" instead of
  // getting the isolation text.
  const VaultStorage fine[] = {
      VaultStorage::keychain(
          QStringLiteral("com.skeldrin.vault.dev"),
          QStringLiteral("/home/u/.local/share/com.skeldrin.app.dev/vault.json")),
      VaultStorage::memory(QStringLiteral("r")),
  };
  for (const VaultStorage& s : fine) {
    int calls = 0;
    EXPECT_EQ(VaultLocation::guarded(s, app, [&](const QString&) { calls++; }), s);
    EXPECT_EQ(calls, 0);
  }
  // Not isolated: nothing is refused.
  const StoreContext real = contextFor(QStringLiteral("com.skeldrin.app"), BuildFlavor::release);
  // The empty callback is allowed, as nothing is reported when the context is not isolated.
  EXPECT_EQ(VaultLocation::guarded(bad[0], real, {}), bad[0]);
}

TEST(VaultLocationLegacy, OnlyTheReleaseAppOwnsTheOldItems) {
  // This context meets all three conditions. The cases below then break them: isolation, the
  // developer flavor, another bundle, and no bundle at all.
  const StoreContext app = contextFor(QStringLiteral("com.skeldrin.app"), BuildFlavor::release);
  EXPECT_TRUE(VaultLocation::ownsLegacyItems(app));
  EXPECT_FALSE(VaultLocation::ownsLegacyItems(isolated(app)));
  EXPECT_FALSE(VaultLocation::ownsLegacyItems(
      contextFor(QStringLiteral("com.skeldrin.app"), BuildFlavor::developer)));
  EXPECT_FALSE(VaultLocation::ownsLegacyItems(
      contextFor(QStringLiteral("com.skeldrin.app.beta"), BuildFlavor::release)));
  EXPECT_FALSE(VaultLocation::ownsLegacyItems(contextFor(std::nullopt, BuildFlavor::release)));
}

TEST(VaultShared, OneVaultInMemoryForThisIsolatedProcess) {
  SecretVault* a = QCoro::waitFor(SecretVault::shared());
  SecretVault* b = QCoro::waitFor(SecretVault::shared());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // Asked only after shared has finished, so the vault exists by then and the immediate accessor
  // must return the same one.
  EXPECT_EQ(a, SecretVault::sharedAtOnce());
  EXPECT_TRUE(a->isReady());
  ASSERT_NE(a->storage().asMemory(), nullptr);
  EXPECT_EQ(a->mode(), SecretVault::Mode::memory);
}

TEST(VaultForCurrentProcess, ProbesTheSessionBus) {
  using testsupport::process::ChildRun;
  using testsupport::process::ExpectChildRunPasses;
  // The runs with another session bus are child processes, each deciding once in the
  // environment it was started with.
  if (auto run = ChildRun()) {
    StoreContext app = contextFor(QStringLiteral("org.example.runner"), BuildFlavor::release);
    // The parent chooses the directory and hands it over in the environment, so the path expected
    // here lies in the parent's temporary directory.
    app.appSupport = qEnvironmentVariable("VAULT_TEST_APP_SUPPORT");
    const QString file = app.appSupport + QStringLiteral("/org.example.runner/vault.json");
    auto v = QCoro::waitFor(SecretVault::forCurrentProcess(app));
    if (*run == "no-bus") {
      EXPECT_EQ(v->storage(), VaultStorage::fileOnly(file));
    } else {
      EXPECT_EQ(v->storage(), VaultStorage::keychain(
                                  QStringLiteral("com.skeldrin.vault.org.example.runner"), file));
    }
    return;
  }

  testsupport::TempDir tmp("vault-probe");
  StoreContext app = contextFor(QStringLiteral("org.example.runner"), BuildFlavor::release);
  app.appSupport = QString::fromStdString(tmp.path().string());
  // This test process itself runs isolated; the context it hands in does not.
  auto memory = QCoro::waitFor(SecretVault::forCurrentProcess(isolated(app)));
  EXPECT_EQ(memory->storage(), VaultStorage::memory(QStringLiteral("SKELDRIN_ISOLATED_STORE=1")));

  const std::string support = "VAULT_TEST_APP_SUPPORT=" + tmp.path().string();
  // The address names a socket in the new temporary directory that nothing has created, so the
  // probe finds no bus and the child must settle on the file.
  ExpectChildRunPasses("no-bus",
                       {"SKELDRIN_ISOLATED_STORE", support,
                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp.path() / "no-bus").string()});
  testsupport::vault::TestKeyring keyring;
  // Started only after the run without a bus, so a machine that can't run the keyring has still
  // checked that half before the skip.
  if (std::string why = keyring.Start(tmp.path() / "keyring"); !why.empty()) GTEST_SKIP() << why;
  ExpectChildRunPasses("keyring", {"SKELDRIN_ISOLATED_STORE", support,
                                   "DBUS_SESSION_BUS_ADDRESS=" + keyring.bus.address});
}

}  // namespace
}  // namespace skeldrin::app
