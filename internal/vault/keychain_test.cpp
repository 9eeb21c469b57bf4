/*
 * Checks the Secret Service backend against a test keyring on a private bus, and its denials when
 * there is no bus, no service or an isolated process. The fixture starts a keyring for each of its
 * tests and skips the test when that fails. Tests drive Keychain, while RawClient gives a second
 * view of the same service to count items, read labels and lock the collection. Tests that change
 * the environment run again in a child process, because the environment is shared by the whole
 * process.
 */
#include "internal/vault/keychain.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "internal/vault/errors.h"
#include "internal/vault/location.h"
#include "internal/vault/store.h"
#include "tests/support/process/childrun.h"
#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"
#include "tests/support/vault/secret_service.h"

namespace skeldrin::vault {
namespace {

using testsupport::TempDir;
using testsupport::process::ScopedEnv;
using testsupport::vault::PrivateBus;
using testsupport::vault::RawClient;
using testsupport::vault::TestKeyring;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A Secret Service (gnome-keyring) on a private bus, with an unlocked default collection in a
// temporary home. Never the user's keyring.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("vault-ss");
    dir = tmp_->path();
    // Start returns an empty string on success and otherwise the reason, which becomes the skip
    // message. GoogleTest calls TearDown after a skip here too.
    if (std::string why = keyring_.Start(dir); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    // The keyring was started in the temporary folder, so it is stopped before the folder is
    // removed.
    keyring_.Stop();
    tmp_.reset();
  }

  // Optional so that SetUp can create the folder and TearDown can remove it at a chosen moment,
  // after the keyring has stopped.
  std::optional<TempDir> tmp_;
  fs::path dir;
  TestKeyring keyring_;
  // Another name for the keyring's own bus, so bus.address is the address the keyring was started
  // with.
  PrivateBus& bus = keyring_.bus;
};

TEST_F(SecretServiceTest, StoreAndLoadTheItem) {
  Keychain k("com.skeldrin.vault.test", "default", bus.address);
  EXPECT_TRUE(base::Is(k.Load().error(), ErrNotFound));

  ASSERT_TRUE(k.Store(R"({"githubToken":"one","v":1})"));
  EXPECT_EQ(k.Load().value(), R"({"githubToken":"one","v":1})");
  ASSERT_TRUE(k.Store(R"({"githubToken":"two","v":1})"));
  EXPECT_EQ(k.Load().value(), R"({"githubToken":"two","v":1})");
  // An empty secret is still an item: Load gives an empty string and not ErrNotFound.
  ASSERT_TRUE(k.Store(""));
  EXPECT_EQ(k.Load().value(), "");

  // Another service or account is another item.
  EXPECT_TRUE(base::Is(Keychain("com.skeldrin.vault.other", "default", bus.address).Load().error(),
                       ErrNotFound));
  EXPECT_TRUE(base::Is(Keychain("com.skeldrin.vault.test", "other", bus.address).Load().error(),
                       ErrNotFound));
}

TEST_F(SecretServiceTest, DeleteRemovesTheItemAndAMissingOneIsNoFailure) {
  Keychain k("com.skeldrin.vault.test", "default", bus.address);
  Keychain other("com.skeldrin.vault.test", "other", bus.address);
  ASSERT_TRUE(k.Store("a"));
  // Differs only in the account, so its survival shows that Delete matches both attributes.
  ASSERT_TRUE(other.Store("b"));
  ASSERT_TRUE(k.Delete());
  EXPECT_TRUE(base::Is(k.Load().error(), ErrNotFound));
  EXPECT_EQ(other.Load().value(), "b");
  // The item is already gone, so the search finds nothing and Delete succeeds without deleting.
  EXPECT_TRUE(k.Delete());

  // A locked item is not unlocked to be deleted.
  RawClient(bus.address).LockDefaultCollection();
  auto st = other.Delete();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrDenied)) << st.error();
  // The denied error wraps the StatusError as a cause, and it can still be found by type.
  EXPECT_EQ(base::As<StatusError>(st.error())->Op, "delete");
}

TEST_F(SecretServiceTest, OneItemLabelledWithItsService) {
  Keychain k("com.skeldrin.vault.test", "default", bus.address);
  ASSERT_TRUE(k.Store("a"));
  // The first Store creates the item and the second has to take the replacing path; creating again
  // would make the search below return two.
  ASSERT_TRUE(k.Store("b"));
  RawClient raw(bus.address);
  auto [unlocked, locked] = raw.Search("com.skeldrin.vault.test", "default");
  ASSERT_EQ(unlocked.size(), 1u);
  EXPECT_TRUE(locked.empty());
  EXPECT_EQ(raw.Label(unlocked[0]), "com.skeldrin.vault.test");
}

TEST_F(SecretServiceTest, FindsAnItemMadeUnderAnotherSchemaName) {
  // The app may make the item under its own schema; only service and account matter. Updating it
  // keeps that item (and its label) rather than adding a second one.
  RawClient raw(bus.address);
  // Made by the raw client with its own label, which the last check uses to tell this item from
  // one that Keychain would create.
  raw.CreateItem("com.skeldrin.vault.test", "default", R"({"v":1})");
  Keychain k("com.skeldrin.vault.test", "default", bus.address);
  EXPECT_EQ(k.Load().value(), R"({"v":1})");
  ASSERT_TRUE(k.Store(R"({"githubToken":"t","v":1})"));
  EXPECT_EQ(k.Load().value(), R"({"githubToken":"t","v":1})");
  auto [unlocked, locked] = raw.Search("com.skeldrin.vault.test", "default");
  ASSERT_EQ(unlocked.size(), 1u);
  EXPECT_EQ(raw.Label(unlocked[0]), "made elsewhere");
}

TEST_F(SecretServiceTest, LockedCollectionIsDeniedWithoutAPrompt) {
  Keychain k("com.skeldrin.vault.test", "default", bus.address);
  ASSERT_TRUE(k.Store(R"({"githubToken":"t","v":1})"));
  // Locked only after the store, so that a matching but locked item exists for the calls below.
  RawClient(bus.address).LockDefaultCollection();

  auto r = k.Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDenied)) << r.error();
  // The locked match stops the write; Store does not add a second item beside it.
  auto st = k.Store(R"({"githubToken":"u","v":1})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrDenied)) << st.error();
  const StatusError* se = base::As<StatusError>(st.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Op, "write");

  // A new item would need the locked collection too.
  auto fresh = Keychain("com.skeldrin.vault.new", "default", bus.address).Store("x");
  // Nothing matches this service name, so the denial comes from the check of the default
  // collection and not from a locked item.
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(base::Is(fresh.error(), ErrDenied)) << fresh.error();
}

TEST_F(SecretServiceTest, StoreFallsBackToTheFileWhenLocked) {
  fs::path file = dir / "data" / "vault.json";
  auto keychain = std::make_shared<Keychain>("com.skeldrin.vault.test", "default", bus.address);
  {
    Store s(keychain, std::make_shared<File>(file));
    ASSERT_TRUE(s.SetToken("in-keychain"));
    EXPECT_EQ(s.Location(), "keychain");
    // While the keychain accepts the token, the file is not even created.
    EXPECT_FALSE(fs::exists(file));
  }
  RawClient(bus.address).LockDefaultCollection();
  // A new Store on the same two places, so nothing remembered by the first one can answer for the
  // locked keychain.
  Store s(keychain, std::make_shared<File>(file));
  auto t = s.Token();
  // The token exists but cannot be read, and the error says so instead of reporting that there is
  // none.
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), ErrDenied)) << t.error();
  // Writing goes on where reading failed: the keychain refuses and the token lands in the file.
  ASSERT_TRUE(s.SetToken("in-file"));
  EXPECT_EQ(s.Location(), "file");
  EXPECT_EQ(File(file).Load().value(), R"({"githubToken":"in-file","v":1})");
  EXPECT_EQ(s.Fresh(0ns).value(), "in-file");
}

TEST(SecretServiceDenied, NoBus) {
  TempDir tmp("vault-nobus");
  const fs::path& dir = tmp.path();
  // A well-formed address in a new, empty folder, so it is the connection that fails and not the
  // parsing.
  std::string address = "unix:path=" + (dir / "no-bus-here").string();
  Keychain k("com.skeldrin.vault.test", "default", address);
  for (auto err : {k.Load().error(), k.Store("x").error()}) {
    EXPECT_TRUE(base::Is(err, ErrDenied)) << err;
    // Checked before the next line reads through the pointer.
    ASSERT_NE(base::As<StatusError>(err), nullptr);
    EXPECT_TRUE(base::As<StatusError>(err)->Denied);
  }
  EXPECT_EQ(base::As<StatusError>(k.Load().error())->Op, "read");
  EXPECT_FALSE(SecretServiceAnswers(address));
}

TEST(SecretServiceDenied, BusWithoutASecretService) {
  TempDir tmp("vault-bus");
  const fs::path& dir = tmp.path();
  PrivateBus bus;
  if (!bus.Start(dir)) GTEST_SKIP() << "dbus-daemon is not available";
  // The connection succeeds here, unlike in the test above, so the denial has to come from
  // IsDenial sorting the error of a later call.
  Keychain k("com.skeldrin.vault.test", "default", bus.address);
  auto r = k.Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDenied)) << r.error();
  EXPECT_FALSE(SecretServiceAnswers(bus.address));
  bus.Stop();
}

TEST(SecretServiceDenied, IsolatedProcessKeepsAwayFromItsSessionBus) {
  // It changes the environment, so it runs alone in a child process.
  if (!testsupport::process::ChildRun()) {
    // The parent process only starts the child and checks that it passed; the child gets past this
    // block and runs the test itself.
    testsupport::process::ExpectChildRunPasses("alone", {});
    return;
  }
  TempDir tmp("vault-iso");
  const fs::path& dir = tmp.path();
  ScopedEnv isolated("SKELDRIN_ISOLATED_STORE", "1");
  // Even a reachable-looking address is not used.
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "bus").string()).c_str());
  // No bus is given, which leads Open to the session bus branch, where isolation is checked.
  Keychain k("com.skeldrin.vault", "default");
  auto r = k.Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDenied));
  // A failed connection would be denied as well, so the text is what shows that isolation stopped
  // the call before the address was tried.
  EXPECT_NE(r.error().Text().find("isolated"), std::string::npos) << r.error();
  EXPECT_FALSE(SecretServiceAnswers());
}

TEST(SessionBusAddress, FromTheEnvironment) {
  // It changes the environment, so it runs alone in a child process.
  if (!testsupport::process::ChildRun()) {
    testsupport::process::ExpectChildRunPasses("alone", {});
    return;
  }
  TempDir tmp("vault-addr");
  const fs::path& dir = tmp.path();
  {
    ScopedEnv a("DBUS_SESSION_BUS_ADDRESS", "unix:path=/x/bus");
    EXPECT_EQ(SessionBusAddress(), "unix:path=/x/bus");
  }
  // Without the first variable, everything from here on tests the fallback to the runtime folder.
  ScopedEnv a("DBUS_SESSION_BUS_ADDRESS", nullptr);
  {
    ScopedEnv r("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(SessionBusAddress(), std::nullopt);
  }
  ScopedEnv r("XDG_RUNTIME_DIR", dir.c_str());
  EXPECT_EQ(SessionBusAddress(), std::nullopt) << "no socket there";
  // The name is right but the type is not, so a plain check for existence would wrongly accept it.
  std::ofstream(dir / "bus") << "not a socket";
  EXPECT_EQ(SessionBusAddress(), std::nullopt);
  // bind fails when the name is taken, so the ordinary file has to go first.
  fs::remove(dir / "bus");

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = (dir / "bus").string();
  // Strictly less leaves at least one byte after the path, and the zeroed struct supplies its
  // terminator.
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  path.copy(sa.sun_path, path.size());
  // bind alone creates the socket file. No listen is needed, because SessionBusAddress looks at
  // the file's type and does not connect.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The plain path matches as long as the temporary folder's name has no character that needs
  // escaping.
  EXPECT_EQ(SessionBusAddress(), "unix:path=" + path);
  ::close(fd);
}

}  // namespace
}  // namespace skeldrin::vault
