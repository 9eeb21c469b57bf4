/*
 * Runs a throwaway gnome-keyring on its own D-Bus session bus and talks to it with raw GLib calls.
 * TestKeyring::Start brings up PrivateBus first, because the bus address read from dbus-daemon's
 * output goes into the keyring's environment, and then polls until the service answers. Both
 * daemons are Child processes, which fork, exec and later reap them. RawClient opens its own
 * connection to the same address and turns D-Bus errors into gtest failures.
 */
#include "tests/support/vault/secret_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "internal/vault/keychain.h"

namespace skeldrin::testsupport::vault {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Looks in fixed folders and not in PATH; the first executable match wins. The full path matters
// because Child::Start uses execve, which does no search.
std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

bool Child::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::optional<std::string>& stdinData, bool captureOut) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes on 0, 1 and 2
  // do not carry the flag and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Built before the fork, since allocating memory in the child is not async-signal-safe. The
  // pointers borrow from argv and env.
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
    // If the test died between fork and prctl, the death signal would never arrive; a changed
    // parent id reveals that. The signal is tied to the thread that forked, so that thread has to
    // outlive the child.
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
  // True means only that the fork worked. A failed execve shows up later, as exit code 127 and an
  // end of file on the output.
  pid_ = pid;
  if (stdinData) {
    [[maybe_unused]] auto n = ::write(in[1], stdinData->data(), stdinData->size());
  }
  ::close(in[1]);
  outFd_ = out[0];
  return true;
}

std::string Child::FirstLine() {
  std::string line;
  char c;
  // Reads one byte at a time so that nothing after the newline is consumed. Blocks until a
  // newline, an end of file or an error, and returns what came before it.
  while (::read(outFd_, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

void Child::Stop() {
  if (outFd_ >= 0) ::close(outFd_);
  outFd_ = -1;
  // Makes a repeated Stop harmless, and keeps -1 away from kill, where it would address every
  // process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Allows about 5 s (250 waits of 20 ms) for a clean exit before SIGKILL; either way waitpid
  // reaps the child, so no zombie is left.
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

bool PrivateBus::Start(const fs::path& dir) {
  std::string daemon = FindProgram("dbus-daemon");
  if (daemon.empty()) return false;
  fs::path conf = dir / "bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it. The policy lets any client own any name, which the keyring needs to claim its
  // own.
  std::ofstream(conf)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
         "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path="
      << (dir / "bus").string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  // With --nofork the daemon stays the direct child, so Stop signals the right process.
  if (!daemon_.Start({daemon, "--config-file=" + conf.string(), "--nofork", "--print-address=1"},
                     {"PATH=/usr/bin:/bin"}, std::nullopt, true)) {
    return false;
  }
  // Also serves as the wait for the bus to come up; an empty line means the daemon ended without
  // printing an address.
  address = daemon_.FirstLine();
  return !address.empty();
}
RawClient::RawClient(const std::string& address) {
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
RawClient::~RawClient() {
  if (conn_) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
}

// Takes over a floating args value, and the caller must unref a non-null reply. Gives up after
// 5000 ms.
GVariant* RawClient::Call(const char* path, const char* iface, const char* method, GVariant* args) {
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

std::pair<std::vector<std::string>, std::vector<std::string>> RawClient::Search(
    const std::string& service, const std::string& account) {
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
  // The "&o" format lends a pointer into the reply, so each path is copied into out before the
  // reply is released.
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

std::string RawClient::Label(const std::string& item) {
  GVariant* reply = Call(item.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Label"));
  if (!reply) return {};
  // Get wraps the property in a variant, so the string is one level down; it is copied before both
  // references go.
  GVariant* v;
  g_variant_get(reply, "(v)", &v);
  std::string label = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(reply);
  return label;
}

void RawClient::CreateItem(const std::string& service, const std::string& account,
                           const std::string& secret) {
  GVariant* opened = Call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                          "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
  ASSERT_NE(opened, nullptr);
  GVariant* out;
  // Borrowed from opened, which must therefore stay referenced until the CreateItem call is done.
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
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1);
  GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
  // The inner tuple is the secret: session, parameters, value and content type. The final TRUE
  // asks to replace an item with the same attributes.
  GVariant* reply = Call(
      "/org/freedesktop/secrets/aliases/default", "org.freedesktop.Secret.Collection", "CreateItem",
      g_variant_new("(a{sv}(o@ay@ays)b)", &props, session, params, value, "text/plain", TRUE));
  if (reply) g_variant_unref(reply);
  g_variant_unref(out);
  g_variant_unref(opened);
}

void RawClient::LockDefaultCollection() {
  const gchar* paths[] = {"/org/freedesktop/secrets/aliases/default", nullptr};
  GVariant* reply = Call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                         g_variant_new("(^ao)", paths));
  // The reply's contents are not examined; only a failed call is recorded.
  if (reply) g_variant_unref(reply);
}

void RawClient::DeleteDefaultCollection() {
  GVariant* reply = Call("/org/freedesktop/secrets/aliases/default",
                         "org.freedesktop.Secret.Collection", "Delete", nullptr);
  if (reply) g_variant_unref(reply);
}

std::string TestKeyring::Start(const fs::path& dir) {
  std::string keyring = FindProgram("gnome-keyring-daemon");
  if (keyring.empty()) return "gnome-keyring-daemon is not installed";
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  if (!bus.Start(dir)) return "dbus-daemon is not available";
  std::string home = (dir / "home").string();
  // The environment is replaced whole, so home, data and runtime paths all lie below dir. --unlock
  // reads the password from standard input up to its end, which Child::Start provides by closing
  // the pipe.
  if (!service_.Start({keyring, "--foreground", "--unlock", "--components=secrets"},
                      {"HOME=" + home, "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                       "XDG_DATA_HOME=" + home + "/.local/share",
                       "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache",
                       "DBUS_SESSION_BUS_ADDRESS=" + bus.address, "PATH=/usr/bin:/bin"},
                      std::string("test-password"), false)) {
    return "gnome-keyring-daemon did not start";
  }
  // Up to 500 tries 20 ms apart, at least 10 s in all for a service that stays silent; the check
  // after the loop tells an answer from running out of tries.
  for (int i = 0; i < 500 && !skeldrin::vault::SecretServiceAnswers(bus.address); i++)
    std::this_thread::sleep_for(20ms);
  if (!skeldrin::vault::SecretServiceAnswers(bus.address)) return "the test keyring did not answer";
  return {};
}

// The keyring goes first, while its bus is still there.
void TestKeyring::Stop() {
  service_.Stop();
  bus.Stop();
}

}  // namespace skeldrin::testsupport::vault
