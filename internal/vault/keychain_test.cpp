#include "internal/vault/keychain.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/vault/errors.h"
#include "internal/vault/location.h"
#include "internal/vault/store.h"
#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::vault {
namespace {

using testsupport::TempDir;
using testsupport::process::ScopedEnv;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// A child process with its own environment, ended by its owner.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // stdinData goes to the child's standard input, which is then closed; with captureOut the
  // first line of its standard output is returned by FirstLine.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::optional<std::string>& stdinData, bool captureOut) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on. The child dies with the test even if the test
      // crashes before its teardown.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(stdinData ? in[0] : devnull, 0);
      ::dup2(captureOut ? out[1] : devnull, 1);
      ::dup2(devnull, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(devnull);
    if (pid < 0) {
      ::close(in[1]);
      ::close(out[0]);
      return false;
    }
    pid_ = pid;
    if (stdinData) {
      [[maybe_unused]] auto n = ::write(in[1], stdinData->data(), stdinData->size());
    }
    ::close(in[1]);
    outFd_ = out[0];
    return true;
  }

  std::string FirstLine() {
    std::string line;
    char c;
    while (::read(outFd_, &c, 1) == 1 && c != '\n')
      line += c;
    return line;
  }

  void Stop() {
    if (outFd_ >= 0) ::close(outFd_);
    outFd_ = -1;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 250; i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
};

// A private session bus in a temporary folder, with no services to start on demand.
class PrivateBus {
 public:
  bool Start(const fs::path& dir) {
    std::string daemon = FindProgram("dbus-daemon");
    if (daemon.empty()) return false;
    fs::path conf = dir / "bus.conf";
    std::ofstream(conf)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
           "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (dir / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    if (!daemon_.Start({daemon, "--config-file=" + conf.string(), "--nofork", "--print-address=1"},
                       {"PATH=/usr/bin:/bin"}, std::nullopt, true)) {
      return false;
    }
    address = daemon_.FirstLine();
    return !address.empty();
  }
  void Stop() { daemon_.Stop(); }

  std::string address;

 private:
  Child daemon_;
};

// Plain D-Bus calls to the test's Secret Service, to look at items the way another program would.
class RawClient {
 public:
  explicit RawClient(const std::string& address) {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (err) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
    }
  }
  ~RawClient() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }

  // Calls method and returns its reply, or null after recording a test failure.
  GVariant* Call(const char* path, const char* iface, const char* method, GVariant* args) {
    GError* err = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(conn_, "org.freedesktop.secrets", path, iface, method, args,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err) {
      ADD_FAILURE() << method << ": " << err->message;
      g_error_free(err);
    }
    return reply;
  }

  // Paths of the unlocked and the locked items with these attributes.
  std::pair<std::vector<std::string>, std::vector<std::string>> Search(const std::string& service,
                                                                       const std::string& account) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&b, "{ss}", "service", service.c_str());
    g_variant_builder_add(&b, "{ss}", "account", account.c_str());
    GVariant* reply = Call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                           "SearchItems", g_variant_new("(a{ss})", &b));
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    if (!reply) return out;
    GVariantIter *unlocked, *locked;
    g_variant_get(reply, "(aoao)", &unlocked, &locked);
    const gchar* path;
    while (g_variant_iter_next(unlocked, "&o", &path))
      out.first.push_back(path);
    while (g_variant_iter_next(locked, "&o", &path))
      out.second.push_back(path);
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    g_variant_unref(reply);
    return out;
  }

  std::string Label(const std::string& item) {
    GVariant* reply = Call(item.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Label"));
    if (!reply) return {};
    GVariant* v;
    g_variant_get(reply, "(v)", &v);
    std::string label = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(reply);
    return label;
  }

  // Makes an item in the default collection as another program would, under its own schema name.
  void CreateItem(const std::string& service, const std::string& account,
                  const std::string& secret) {
    GVariant* opened =
        Call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
             g_variant_new("(sv)", "plain", g_variant_new_string("")));
    ASSERT_NE(opened, nullptr);
    GVariant* out;
    const gchar* session;
    g_variant_get(opened, "(v&o)", &out, &session);
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attrs, "{ss}", "service", service.c_str());
    g_variant_builder_add(&attrs, "{ss}", "account", account.c_str());
    g_variant_builder_add(&attrs, "{ss}", "xdg:schema", "org.example.OtherSchema");
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string("made elsewhere"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&attrs));
    GVariant* value =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1);
    GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
    GVariant* reply = Call(
        "/org/freedesktop/secrets/aliases/default", "org.freedesktop.Secret.Collection",
        "CreateItem",
        g_variant_new("(a{sv}(o@ay@ays)b)", &props, session, params, value, "text/plain", TRUE));
    if (reply) g_variant_unref(reply);
    g_variant_unref(out);
    g_variant_unref(opened);
  }

  // Locks the default collection the way a screen lock would.
  void LockDefaultCollection() {
    const gchar* paths[] = {"/org/freedesktop/secrets/aliases/default", nullptr};
    GVariant* reply = Call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                           g_variant_new("(^ao)", paths));
    if (reply) g_variant_unref(reply);
  }

 private:
  GDBusConnection* conn_ = nullptr;
};

// A Secret Service (gnome-keyring) on a private bus, with an unlocked default collection in a
// temporary home. Never the user's keyring.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string keyring = FindProgram("gnome-keyring-daemon");
    if (keyring.empty()) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
    tmp_.emplace("vault-ss");
    dir = tmp_->path();
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    if (!bus.Start(dir)) GTEST_SKIP() << "dbus-daemon is not available";
    std::string home = (dir / "home").string();
    ASSERT_TRUE(
        service.Start({keyring, "--foreground", "--unlock", "--components=secrets"},
                      {"HOME=" + home, "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                       "XDG_DATA_HOME=" + home + "/.local/share",
                       "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache",
                       "DBUS_SESSION_BUS_ADDRESS=" + bus.address, "PATH=/usr/bin:/bin"},
                      std::string("test-password"), false));
    for (int i = 0; i < 500 && !SecretServiceAnswers(bus.address); i++)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(SecretServiceAnswers(bus.address)) << "the test keyring did not start";
  }
  void TearDown() override {
    service.Stop();
    bus.Stop();
    tmp_.reset();
  }

  std::optional<TempDir> tmp_;
  fs::path dir;
  PrivateBus bus;
  Child service;
};

TEST_F(SecretServiceTest, StoreAndLoadTheItem) {
  Keychain k("com.skeldrin.vault.test", "default", bus.address);
  EXPECT_TRUE(base::Is(k.Load().error(), ErrNotFound));

  ASSERT_TRUE(k.Store(R"({"githubToken":"one","v":1})"));
  EXPECT_EQ(k.Load().value(), R"({"githubToken":"one","v":1})");
  ASSERT_TRUE(k.Store(R"({"githubToken":"two","v":1})"));
  EXPECT_EQ(k.Load().value(), R"({"githubToken":"two","v":1})");
  ASSERT_TRUE(k.Store(""));
  EXPECT_EQ(k.Load().value(), "");

  // Another service or account is another item.
  EXPECT_TRUE(base::Is(Keychain("com.skeldrin.vault.other", "default", bus.address).Load().error(),
                       ErrNotFound));
  EXPECT_TRUE(base::Is(Keychain("com.skeldrin.vault.test", "other", bus.address).Load().error(),
                       ErrNotFound));
}

TEST_F(SecretServiceTest, OneItemLabelledWithItsService) {
  Keychain k("com.skeldrin.vault.test", "default", bus.address);
  ASSERT_TRUE(k.Store("a"));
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
  RawClient(bus.address).LockDefaultCollection();

  auto r = k.Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDenied)) << r.error();
  auto st = k.Store(R"({"githubToken":"u","v":1})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrDenied)) << st.error();
  const StatusError* se = base::As<StatusError>(st.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Op, "write");

  // A new item would need the locked collection too.
  auto fresh = Keychain("com.skeldrin.vault.new", "default", bus.address).Store("x");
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
    EXPECT_FALSE(fs::exists(file));
  }
  RawClient(bus.address).LockDefaultCollection();
  Store s(keychain, std::make_shared<File>(file));
  auto t = s.Token();
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), ErrDenied)) << t.error();
  ASSERT_TRUE(s.SetToken("in-file"));
  EXPECT_EQ(s.Location(), "file");
  EXPECT_EQ(File(file).Load().value(), R"({"githubToken":"in-file","v":1})");
  EXPECT_EQ(s.Fresh(0ns).value(), "in-file");
}

TEST(SecretServiceDenied, NoBus) {
  TempDir tmp("vault-nobus");
  const fs::path& dir = tmp.path();
  std::string address = "unix:path=" + (dir / "no-bus-here").string();
  Keychain k("com.skeldrin.vault.test", "default", address);
  for (auto err : {k.Load().error(), k.Store("x").error()}) {
    EXPECT_TRUE(base::Is(err, ErrDenied)) << err;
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
  Keychain k("com.skeldrin.vault.test", "default", bus.address);
  auto r = k.Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDenied)) << r.error();
  EXPECT_FALSE(SecretServiceAnswers(bus.address));
  bus.Stop();
}

TEST(SecretServiceDenied, IsolatedProcessKeepsAwayFromItsSessionBus) {
  TempDir tmp("vault-iso");
  const fs::path& dir = tmp.path();
  ScopedEnv isolated("SKELDRIN_ISOLATED_STORE", "1");
  // Even a reachable-looking address is not used.
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "bus").string()).c_str());
  Keychain k("com.skeldrin.vault", "default");
  auto r = k.Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDenied));
  EXPECT_NE(r.error().Text().find("isolated"), std::string::npos) << r.error();
  EXPECT_FALSE(SecretServiceAnswers());
}

TEST(SessionBusAddress, FromTheEnvironment) {
  TempDir tmp("vault-addr");
  const fs::path& dir = tmp.path();
  {
    ScopedEnv a("DBUS_SESSION_BUS_ADDRESS", "unix:path=/x/bus");
    EXPECT_EQ(SessionBusAddress(), "unix:path=/x/bus");
  }
  ScopedEnv a("DBUS_SESSION_BUS_ADDRESS", nullptr);
  {
    ScopedEnv r("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(SessionBusAddress(), std::nullopt);
  }
  ScopedEnv r("XDG_RUNTIME_DIR", dir.c_str());
  EXPECT_EQ(SessionBusAddress(), std::nullopt) << "no socket there";
  std::ofstream(dir / "bus") << "not a socket";
  EXPECT_EQ(SessionBusAddress(), std::nullopt);
  fs::remove(dir / "bus");

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = (dir / "bus").string();
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  path.copy(sa.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(SessionBusAddress(), "unix:path=" + path);
  ::close(fd);
}

}  // namespace
}  // namespace skeldrin::vault
