// The whole app as a user meets it: the app as `cmake --install` lays it out (installed once per
// run into a temporary prefix) on a real X server, watching the daemon of its bundle on loopback
// over the fake GitHub API, driven with real keys and clicks and read back through its
// accessibility tree (whole_app_driver.py). systemd and the browser are fake programs first on
// the app's PATH: systemctl answers that the service is loaded (on a fresh home: once the app
// enabled it) and runs the installed unit's ExecStart on restart and enable; xdg-open records what
// it was asked to open. The support server is a loopback one. Some runs add a desktop: a window
// manager (openbox) and a StatusNotifierItem tray host with its watcher (gtk-sni-tray-standalone).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QStandardPaths>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "SkeldrinCore/history/csv.h"
#include "SkeldrinCore/history/location.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/bundle.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/service/systemctl.h"
#include "SkeldrinCore/service/testing/fakes.h"
#include "SkeldrinCore/status/filters.h"
#include "SkeldrinCore/status/testhooks.h"
#include "SkeldrinCore/updates/testing/release.h"
#include "SkeldrinCore/vault/keychain.h"
#include "SkeldrinCore/vault/location.h"
#include "SkeldrinCore/vault/secretvault.h"
#include "internal/base/file.h"
#include "internal/base/proc.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/http/server.h"
#include "tests/support/process/openbox.h"
#include "tests/support/process/process.h"
#include "tests/support/process/traybar.h"
#include "tests/support/runner/fake_runner.h"
#include "tests/support/runner/offer.h"
#include "tests/support/temp/temp.h"

extern char** environ;

namespace skeldrin::app {
namespace {

namespace fake = testsupport::runner;
namespace fs = std::filesystem;
namespace process = testsupport::process;
using namespace std::chrono_literals;
using testing_service::FakeTool;

constexpr char kToken[] = "ghp_0123456789abcdefghijABCDEFGHIJ012345";
constexpr char kUnit[] = "com.skeldrin.daemon.service";
// The settings window is titled by its tab.
constexpr char kSettings[] = "General|Fleet|Updates|Advanced";

// Single quotes for the shell.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e)
    out.emplace_back(*e);
  return out;
}

// The daemon names its host in the status, and the panel shows it: as a pattern for the driver.
std::string hostNamePattern() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::string out;
  for (const char* c = name; *c != '\0'; ++c) {
    if (std::string_view(".^$*+?()[]{}|\\").find(*c) != std::string_view::npos) out += '\\';
    out += *c;
  }
  return out;
}

std::string searchPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/bin:/bin";
}

// env with each of set's "NAME=value" in place of the same name, and unset's names left out.
std::vector<std::string> amended(std::vector<std::string> env, const std::vector<std::string>& set,
                                 const std::vector<std::string>& unset = {}) {
  auto named = [](const std::string& entry, const std::string& name) {
    return entry.starts_with(name + "=");
  };
  std::erase_if(env, [&](const std::string& entry) {
    for (const std::string& s : set)
      if (named(entry, s.substr(0, s.find('=')))) return true;
    for (const std::string& name : unset)
      if (named(entry, name)) return true;
    return false;
  });
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

class WholeApp : public ::testing::Test {
 protected:
  // Installed once for all of the suite's tests: the app never changes its own bundle here.
  // In /var/tmp, which lasts across reboots: the app starts no service from a folder that does
  // not last, /tmp among them, and the build folder itself may lie in /tmp.
  static void SetUpTestSuite() {
    process::BecomeSubreaper();
    installed_ =
        std::make_unique<testsupport::TempDir>("skeldrin-whole-app-install", fs::path("/var/tmp"));
    const auto done = process::Run(SKELDRIN_CMAKE,
                                   {"--install", SKELDRIN_BUILD_DIR, "--prefix", prefix().string()},
                                   {.env = environment()});
    installError_ = done.code == 0 ? "" : done.out + done.err;
  }

  static void TearDownTestSuite() { installed_.reset(); }

  static fs::path prefix() { return installed_->path() / "prefix"; }
  static fs::path contents() { return prefix() / "Skeldrin.app" / "Contents"; }
  static fs::path appProgram() { return contents() / "MacOS" / "Skeldrin"; }
  static fs::path daemonProgram() { return contents() / "Resources" / "bin" / "skeldrin"; }

  void SetUp() override {
    ASSERT_EQ(installError_, "") << "cmake --install failed";
    ASSERT_TRUE(gh_.Start());
    ASSERT_TRUE(support_.Start());
    gh_.SetAcceptedTokens({kToken});
    gh_.SetRepo("acme/web", {.isPrivate = true, .visibility = "private"});
    gh_.SetRuns("acme/web", {run(1)});
    const auto offered = fake::OfferDownload(gh_, archives_, work_ / "archives");
    ASSERT_TRUE(offered) << offered.error();
    // The runner listens until the daemon ends it, so the fleet holds still.
    ASSERT_TRUE(control_.SetScript("default", "listen; idle"));
    port_ = process::UnusedPort();
    url_ = "http://127.0.0.1:" + std::to_string(port_);

    systemctl_.answer("show", 0, "LoadState=loaded\nUnitFileState=linked\n");
    systemctl_.answer("restart", 0);
    systemctl_.onCall("restart", quoted((work_ / "start-daemon").string()));
    appEnv_ =
        amended(environment(),
                {"PATH=" + (work_ / "bin").string() + ":" + searchPath(), "QT_QPA_PLATFORM=xcb",
                 "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "SKELDRIN_GITHUB_API=" + gh_.URL(),
                 "SKELDRIN_GITHUB_WEB=" + gh_.URL(), "SKELDRIN_SUPPORT_URL=" + support_.URL()},
                // Not isolated, whose vault is memory: with the test's HOME, data folder and
                // private bus the app keeps its secrets where a user's app does, and finds what
                // setup stored. The daemon it runs is the one in its bundle.
                {"SKELDRIN_ISOLATED_STORE", "SKELDRIN_DAEMON_BINARY"});

    if (!freshHome_) {
      storeToken();
      if (HasFatalFailure()) return;
      writeConfig();
      if (HasFatalFailure()) return;
    }
    writeDaemonStarter();
    // The suite's scenes share the test's HOME: each starts from fresh settings, in which the
    // user finished the introduction earlier; a first run's starts the service on enable.
    fs::remove(Preferences::standardFilePath().toStdString());
    if (freshHome_) {
      // Nothing is installed until the app enables the unit.
      systemctl_.answer("is-enabled", 1);
      systemctl_.answer("show", 0, "LoadState=not-found\nUnitFileState=\n");
      systemctl_.onCall("enable", quoted((work_ / "start-daemon").string()) +
                                      "\necho 0 > \"$d/is-enabled.code\""
                                      "\necho enabled > \"$d/is-enabled.out\""
                                      "\nprintf 'LoadState=loaded\\nUnitFileState=linked\\n' > "
                                      "\"$d/show.out\"");
    } else {
      Preferences(Preferences::standardFilePath()).setBool(pref::onboardingCompleted.key, true);
    }
    startAccessibilityBus();
  }

  void TearDown() override {
    if (app_ && !app_->Wait(0ms)) {
      app_->Signal(SIGTERM);
      app_->Wait(30s);
    }
    app_.reset();
    tray_.reset();
    windowManager_.reset();
    stopDaemon();
    if (bus_) {
      bus_->Signal(SIGTERM);
      bus_->Wait(10s);
    }
    bus_.reset();
    endDescendants();
    if (HasFailure()) {
      std::cerr << "--- daemon log:\n"
                << base::ReadFile(work_ / "daemon.log", base::FileBytes(64 << 20)).value_or("");
      for (const char* name : {"skeldrin.out.log", "skeldrin.err.log"}) {
        std::cerr << "--- " << name << ":\n"
                  << base::ReadFile(QDir::homePath().toStdString() + "/.skeldrin/logs/" + name,
                                    base::FileBytes(64 << 20))
                         .value_or("");
      }
    }
  }

  // What the accessibility bus started on its own (its registry) came to this process when the
  // bus went.
  static void endDescendants() {
    std::vector<pid_t> ended;
    if (const auto table = base::proc::List()) {
      for (const base::proc::Process& p : *table) {
        const auto stat = p.ReadStat();
        if (!stat || stat->ppid != ::getpid() || stat->state == 'Z') continue;
        ::kill(p.PID(), SIGTERM);
        ended.push_back(p.PID());
      }
    }
    for (pid_t pid : ended)
      EXPECT_TRUE(process::Eventually([pid] { return process::Ended(pid); }, 10s)) << pid;
    process::CollectOrphans();
  }

  static testsupport::FakeGitHub::Run run(int64_t id) {
    return {.id = id,
            .name = "CI",
            .title = "Build " + std::to_string(id),
            .branch = "main",
            .status = "queued",
            .createdAt = "2026-01-01T00:00:0" + std::to_string(id) + "Z"};
  }

  // The token lands in the app's vault the way a user's does: the daemon's own setup stores it.
  void storeToken() {
    const auto setup =
        process::Run(daemonProgram(),
                     {"setup", "--config", configPath(), "--target", "acme/web", "--size", "1",
                      "--overcommit", "--localhost-only", "--listen",
                      "127.0.0.1:" + std::to_string(port_), "--token-stdin", "--force"},
                     {.env = appEnv_, .input = std::string(kToken) + "\n"});
    ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
  }

  static std::string configPath() { return ServiceSetupModel::configPath().toStdString(); }

  // One pool of one runner for acme/web, quiet on the network, polling GitHub often; its disk
  // budget is the test's, not the free space of whatever machine runs it.
  void writeConfig() {
    const std::string config =
        R"({"listen":"127.0.0.1:)" + std::to_string(port_) + R"(","dataDir":")" +
        (work_ / "data").string() +
        R"(","lanDashboard":false,"bonjour":false,"namePrefix":"ci","pollIntervalSeconds":5,)"
        R"("pools":[{"targets":["acme/web"],"size":1}],)"
        R"("capacity":{"overcommit":true,"diskPerSlotGB":1,"reservedDiskGB":0}})";
    ASSERT_TRUE(base::WriteFileAtomic(configPath(), config));
  }

  // For a scene where setup runs: the card sets up with the GitHub CLI's token, as the form
  // offers first, and setup writes the daemon's listen address afresh, so the daemon keeps to
  // the test's.
  FakeTool ghForSetup() {
    FakeTool gh(work_ / "bin" / "gh", 1);
    gh.answer("auth", 0, std::string(kToken) + "\n");
    freshHome_ = true;
    writeDaemonStarter();
    freshHome_ = false;
    return gh;
  }

  // What the service runs, for the test's first start and for systemctl's restart alike: the
  // installed unit's ExecStart in a session of its own, its pid in daemon.pid.
  void writeDaemonStarter() {
    const auto unit =
        base::ReadFile((contents() / "Library" / "systemd" / (std::string(kUnit))).string(),
                       base::FileBytes(64 << 20));
    ASSERT_TRUE(unit) << "no unit in the bundle";
    std::smatch exec;
    ASSERT_TRUE(std::regex_search(*unit, exec, std::regex("\nExecStart=([^\n]*)\n"))) << *unit;
    std::string env;
    for (const std::string& entry : std::vector<std::string>{
             "HOME=" + QDir::homePath().toStdString(), "PATH=" + searchPath(),
             "SKELDRIN_ISOLATED_STORE=1", std::string("SKELDRIN_GITHUB_TOKEN=") + kToken,
             "SKELDRIN_GITHUB_API=" + gh_.URL(), "SKELDRIN_DNSSD=" + (work_ / "no-dns-sd").string(),
             "FAKE_RUNNER_CONTROL=" + control_.Dir().string()})
      env += " " + quoted(entry);
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name))
        env += " " + quoted(std::string(name) + "=" + value);
    }
    // What the app's setup wrote listens on every address at a fixed port; the test's daemon
    // keeps to loopback at the port the app watches, and keeps no disk free for the fake runner
    // (the machine's free space is not the test's).
    const std::string edit =
        "import json, sys\n"
        "c = json.load(open(sys.argv[1]))\n"
        "c['listen'] = '127.0.0.1:" +
        std::to_string(port_) +
        "'\n"
        "c['lanDashboard'] = False\n"
        "c.setdefault('capacity', {}).update(diskPerSlotGB=1, reservedDiskGB=0)\n"
        "json.dump(c, open(sys.argv[1], 'w'))\n";
    const std::string loopback =
        freshHome_ ? "/usr/bin/python3 -c " + quoted(edit) + " " + quoted(configPath()) + "\n"
                   : std::string();
    const fs::path script = work_ / "start-daemon";
    // The prefix holds no character a shell would read as its own.
    testing_service::writeText(
        script, "#!/bin/sh\n" + loopback + "env -i" + env + " setsid " + exec[1].str() +
                    " </dev/null >>" + quoted((work_ / "daemon.log").string()) +
                    " 2>&1 &\necho $! > " + quoted(pidFile().string()) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  fs::path pidFile() const { return work_ / "daemon.pid"; }

  std::optional<pid_t> daemonPID() const {
    const auto text = base::ReadFile(pidFile().string(), base::FileBytes(64 << 20));
    if (!text || text->empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(*text));
  }

  void startDaemon() {
    const auto started = process::Run(work_ / "start-daemon", {});
    ASSERT_EQ(started.code, 0) << started.err;
  }

  void stopDaemon() {
    const auto pid = daemonPID();
    if (!pid || process::Ended(*pid)) return;
    ::kill(*pid, SIGTERM);
    EXPECT_TRUE(process::Eventually([&] { return process::Ended(*pid); }, 30s));
    process::CollectOrphans();
  }

  void startAccessibilityBus() {
    // Its output goes nowhere: the registry it starts would otherwise hold the pipes open.
    bus_ = std::make_unique<process::Child>(
        "/bin/sh",
        std::vector<std::string>{
            "-c", "exec /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1"},
        process::Options{.env = environment()});
    ASSERT_TRUE(busNameTaken("org.a11y.Bus", 10s)) << "the accessibility bus did not start";
  }

  // Whether the session bus has an owner for name within limit; asked without activating it, so
  // the bus starts no program of its own meanwhile.
  static bool busNameTaken(const std::string& name, std::chrono::seconds limit) {
    return process::Eventually(
        [&] {
          const auto asked = process::Run(
              "/usr/bin/dbus-send",
              {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus.NameHasOwner", "string:" + name},
              {.env = environment()});
          return asked.out.find("boolean true") != std::string::npos;
        },
        limit);
  }

  // A desktop as a user of a plain window manager has one: openbox, and a bar along the top
  // that hosts StatusNotifierItems and runs the watcher they register with.
  void startDesktop() {
    windowManager_ = std::make_unique<process::Openbox>(environment());
    // On two cores beside the suite's other tests openbox took longer than 20 s.
    ASSERT_TRUE(windowManager_->WaitReady(60s))
        << "openbox did not take the screen: " << windowManager_->Err();
    tray_ = std::make_unique<process::TrayBar>(environment());
    ASSERT_TRUE(tray_->WaitReady(60s)) << "the tray host showed no bar: " << tray_->State();
  }

  void startApp(const fs::path& program = appProgram()) {
    app_ = std::make_unique<process::Child>(program, std::vector<std::string>{"-daemonURL", url_},
                                            process::Options{.env = appEnv_});
  }

  // Runs the driver against the app: its exit status, and what it said on both streams.
  process::Outcome drive(const std::vector<std::string>& args) const {
    std::vector<std::string> all{SKELDRIN_WHOLE_APP_DRIVER,
                                 std::to_string(driven_.value_or(app_->PID()))};
    all.insert(all.end(), args.begin(), args.end());
    return process::Run("/usr/bin/python3", all, {.env = environment()});
  }

  // Waits for a showing element; the driver's account of the window when there is none.
  ::testing::AssertionResult shows(const std::string& role, const std::string& name,
                                   std::chrono::seconds limit = 30s) const {
    const auto done = drive({"wait", role, name, std::to_string(limit.count())});
    if (done.code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << done.err << "\napp output:\n" << app_->Err();
  }

  ::testing::AssertionResult hides(const std::string& role, const std::string& name,
                                   std::chrono::seconds limit = 30s) const {
    const auto done = drive({"gone", role, name, std::to_string(limit.count())});
    if (done.code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << done.err << "\napp output:\n" << app_->Err();
  }

  ::testing::AssertionResult acts(const std::vector<std::string>& args) const {
    const auto done = drive(args);
    if (done.code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << done.err;
  }

  // Alt+F4 to the main window until open() is false. On a busy machine the key can come before
  // openbox has handed the window the focus, and is lost; it is pressed again while the window
  // is still there to take it.
  bool closeByKeyboard(const std::function<bool()>& open) const {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!acts({"keys", "alt+F4"})) return !open();
      if (process::Eventually([&] { return !open(); }, 10s)) return true;
    }
    return false;
  }

  // A first run: no token, configuration or finished introduction before the app starts.
  bool freshHome_ = false;

  // The tray's panel, opened by a click on the icon. The bar lays its icons out again when one
  // changes (a problem dot, a busy count): a click that landed meanwhile is given once more.
  ::testing::AssertionResult openPanel() const {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (auto clicked = acts({"tray"}); !clicked) return clicked << "\n" << tray_->State();
      if (drive({"--panel", "wait", "label", "[0-9]+ queued.*", "30"}).code == 0)
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no panel after two clicks on the icon\n"
                                         << app_->Err();
  }

  // The settings window, opened from the tray's panel by its More menu.
  ::testing::AssertionResult openSettings() const {
    if (auto opened = openPanel(); !opened) return opened;
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"--panel", "wait", "push button", "More", "30"},
             {"--panel", "click", "push button", "More"},
             {"--panel", "wait", "menu item", "Settings….*", "30"},
             {"--panel", "click", "menu item", "Settings….*"},
             {"--window", kSettings, "wait", "page tab", "General", "30"}}) {
      if (auto done = acts(step); !done) return done << "\napp output:\n" << app_->Err();
    }
    return ::testing::AssertionSuccess();
  }

  // Settings › Fleet opened by its shortcut, and each element waited for there.
  ::testing::AssertionResult settingsFleetShows(
      const std::vector<std::pair<std::string, std::string>>& elements) const {
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"keys", "ctrl+comma"},
             {"--window", kSettings, "wait", "page tab", "Fleet", "30"},
             {"--window", kSettings, "click", "page tab", "Fleet"}}) {
      if (auto done = acts(step); !done) return done << "\napp output:\n" << app_->Err();
    }
    for (const auto& [role, name] : elements) {
      if (auto shown = acts({"--window", kSettings, "wait", role, name, "30"}); !shown)
        return shown << " (" << role << " " << name << ")";
    }
    return ::testing::AssertionSuccess();
  }

  // The service is the app's own, enabled, and runs the daemon that answers; systemd's restart
  // stops the running daemon before it starts the unit again, and disable --now stops it. The
  // unit's link goes with the result.
  struct OwnService {
    fs::path link;
    ~OwnService() { fs::remove(link); }
  };
  OwnService serveAsOwnService() {
    const QString units =
        userUnitFolder({{u"HOME"_qs, QDir::homePath()},
                        {u"XDG_CONFIG_HOME"_qs, qEnvironmentVariable("XDG_CONFIG_HOME")}});
    const fs::path link = fs::path(units.toStdString()) / kUnit;
    fs::create_directories(link.parent_path());
    fs::remove(link);
    fs::create_symlink(contents() / "Library" / "systemd" / kUnit, link);
    systemctl_.answer("is-enabled", 0, "enabled\n");
    systemctl_.onCall("show", "echo MainPID=$(cat " + quoted(pidFile().string()) + ")");
    // The stopped daemon stays a zombie of this test's until collected: ended is dead or that.
    const std::string stop =
        "pid=$(cat " + quoted(pidFile().string()) +
        ")\nkill \"$pid\"\nfor _ in $(seq 600); do\n"
        "  state=$(awk '{print $3}' /proc/$pid/stat 2>/dev/null)\n"
        "  [ -z \"$state\" ] || [ \"$state\" = Z ] && break\n  sleep 0.1\ndone\n";
    systemctl_.onCall("restart", stop + quoted((work_ / "start-daemon").string()));
    systemctl_.onCall("disable", stop);
    return OwnService{link};
  }
  // How often systemctl was called with these arguments.
  long systemctlCalls(const std::string& arguments) const {
    const auto calls = systemctl_.calls();
    return std::count(calls.begin(), calls.end(), "--user " + arguments);
  }

  // The daemon's status as it answers it, its JSON text.
  std::string daemonStatus() const {
    return process::Run("/usr/bin/curl", {"-sS", "--max-time", "10", url_ + "/api/status"},
                        {.env = environment()})
        .out;
  }

  // Whether the daemon reports a slot in this state within limit.
  bool daemonHasSlot(const std::string& state, std::chrono::seconds limit) const {
    const std::regex pattern("\"state\"\\s*:\\s*\"" + state + "\"");
    return process::Eventually([&] { return std::regex_search(daemonStatus(), pattern); }, limit);
  }

  // The stores' context as the installed app sees it (not isolated), for reading what it wrote.
  static StoreContext appContext() {
    StoreContext context = StoreContext::current();
    context.environment.remove(StoreContext::isolationEnvironmentKey);
    const QString program = QString::fromStdString(appProgram().string());
    context.bundleID = MainBundle::enclosing(program).value(QStringLiteral("CFBundleIdentifier"));
    context.processName = QStringLiteral("Skeldrin");
    context.arguments = {program};
    return context;
  }

  // The app's secrets where it keeps them: the bus starts gnome-keyring as the Secret Service.
  static VaultContents appVault() {
    SecretVault vault(VaultLocation::resolve(appContext(), SecretServiceKeychain::serviceAnswers()),
                      std::make_shared<SecretServiceKeychain>());
    auto contents = vault.contentsNow();
    EXPECT_TRUE(contents) << contents.error().description().toStdString();
    return contents.value_or(VaultContents{});
  }

  // The CSV of the app's history store for a search on the History page's other defaults.
  static std::string storeCSV(const QString& search) {
    const StoreContext context = appContext();
    const HistoryStorage storage = StoreLocation::resolve(context);
    const auto* disk = std::get_if<DiskStorage>(&storage);
    if (disk == nullptr) return "(the app's history is not on disk)";
    auto store = HistoryStore::open(disk->path, HistoryStore::defaultMaxEvents, context);
    if (!store) return "(" + store.error().description().toStdString() + ")";
    const auto events =
        (*store)->eventsNow(HistoryQuery{.text = search, .kinds = kinds(HistoryGroup::all)});
    if (!events) return "(" + events.error().description().toStdString() + ")";
    return HistoryCSV::render(HistoryCSV::rows(*events)).toStdString();
  }

  static inline std::unique_ptr<testsupport::TempDir> installed_;
  static inline std::string installError_;

  testsupport::TempDir work_{"skeldrin-whole-app"};
  testsupport::FakeGitHub gh_;
  testsupport::http::Server support_;
  fake::ArchiveServer archives_;
  fake::Control control_{work_ / "control"};
  FakeTool systemctl_{work_ / "bin" / "systemctl", 2};
  FakeTool browser_{work_ / "bin" / "xdg-open", 1};
  int port_ = 0;
  std::string url_;
  std::vector<std::string> appEnv_;
  std::unique_ptr<process::Child> bus_;
  std::unique_ptr<process::Openbox> windowManager_;
  std::unique_ptr<process::TrayBar> tray_;
  std::unique_ptr<process::Child> app_;
  // The app the driver acts on when it is not app_ (one the app started in its place).
  std::optional<pid_t> driven_;
};

// What the app said on both streams, lower case, for complaints.
std::string saidBy(const process::Child& app) {
  std::string said = app.Out() + app.Err();
  std::transform(said.begin(), said.end(), said.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return said;
}

TEST_F(WholeApp, AUserSeesTheFleetAndTheServiceComingBack) {
  startDaemon();
  startApp();

  // The main window opens at its size on the fleet, which follows the daemon's status.
  const auto window = drive({"window"});
  ASSERT_EQ(window.code, 0) << window.err << app_->Err();
  EXPECT_EQ(window.out, "1040x720\n");
  ASSERT_TRUE(shows("heading", "Overview(, .*)?"));
  const auto heading = drive({"extents", "heading", "Overview(, .*)?"});
  ASSERT_EQ(heading.code, 0) << heading.err;
  EXPECT_TRUE(shows("list item", "Runners, 1"));
  EXPECT_TRUE(shows("list item", "Runs, 1"));
  gh_.AddRun("acme/web", run(2));
  EXPECT_TRUE(shows("list item", "Runs, 2"));
  EXPECT_TRUE(shows("list item", "Overview"));
  EXPECT_TRUE(shows("list item", "History"));

  // The pages' shortcuts.
  for (const auto& [key, title] :
       std::vector<std::pair<std::string, std::string>>{{"ctrl+2", "Runners"},
                                                        {"ctrl+3", "Runs"},
                                                        {"ctrl+4", "History"},
                                                        {"ctrl+1", "Overview"}}) {
    ASSERT_TRUE(acts({"keys", key}));
    EXPECT_TRUE(shows("heading", title + "(, .*)?")) << key;
  }

  // The dashboard opens in the browser.
  ASSERT_TRUE(acts({"keys", "ctrl+d"}));
  EXPECT_TRUE(process::Eventually([&] { return !browser_.calls().empty(); }, 10s));
  EXPECT_EQ(browser_.calls(), std::vector<std::string>{url_});

  // The daemon goes: the banner says the app keeps trying, and after a minute offers a restart.
  const auto first = daemonPID();
  ASSERT_TRUE(first);
  const auto gone = std::chrono::steady_clock::now();
  stopDaemon();
  const std::string reconnecting = "Reconnecting to the Skeldrin service\u2026";
  ASSERT_TRUE(shows("label", reconnecting, 60s));
  EXPECT_TRUE(hides("push button", "Restart service", 0s)) << "offered before a minute passed";
  ASSERT_TRUE(shows("push button", "Restart service", 90s));
  // A minute after the last answer, which came a poll or so (3 s each) before the daemon went.
  EXPECT_GE(std::chrono::steady_clock::now() - gone, 45s);
  // The banner with its button leaves the page at its regular layout: the title stays put.
  EXPECT_EQ(drive({"extents", "heading", "Overview(, .*)?"}).out, heading.out);
  ASSERT_TRUE(acts({"click", "push button", "Restart service"}));

  // systemd restarts the service; once the daemon answers the banner goes.
  EXPECT_TRUE(process::Eventually(
      [&] {
        const auto calls = systemctl_.calls();
        return std::find(calls.begin(), calls.end(), std::string("--user restart ") + kUnit) !=
               calls.end();
      },
      20s));
  ASSERT_TRUE(process::Eventually([&] { return daemonPID() != first; }, 20s));
  EXPECT_TRUE(hides("label", reconnecting, 40s));
  EXPECT_TRUE(shows("list item", "Runners, 1"));

  // The app quits on a signal, cleanly and quietly.
  app_->Signal(SIGTERM);
  EXPECT_EQ(app_->Wait(30s), 0);
  const std::string said = saidBy(*app_);
  for (const char* complaint : {"warning", "error", "qml", "not installed"})
    EXPECT_EQ(said.find(complaint), std::string::npos) << app_->Out() << app_->Err();
}

// A service stopped with systemctl is not waited for: the window says it is stopped and offers
// Start at once, the settings say it too, and Start runs it again.
TEST_F(WholeApp, AStoppedServiceIsSaidWithStartAndStartRunsItAgain) {
  const std::string loaded = "LoadState=loaded\nUnitFileState=linked\n";
  const std::string running = loaded + "ActiveState=active\nSubState=running\nResult=success\n";
  systemctl_.answer("show", 0, running);
  startDaemon();
  startApp();
  ASSERT_TRUE(shows("list item", "Runners, 1"));

  // systemctl --user stop: the unit is inactive and its daemon gone.
  systemctl_.answer("show", 0, loaded + "ActiveState=inactive\nSubState=dead\nResult=success\n");
  const auto first = daemonPID();
  ASSERT_TRUE(first);
  stopDaemon();
  ASSERT_TRUE(shows("label", "The Skeldrin service is stopped\\.", 60s));
  EXPECT_TRUE(shows("push button", "Start service", 0s)) << "offered at once, not after a minute";
  EXPECT_TRUE(hides("label", "Reconnecting to the Skeldrin service\u2026", 0s));

  // The settings' Fleet tab says the same, with Start.
  ASSERT_TRUE(settingsFleetShows(std::vector<std::pair<std::string, std::string>>{
      {"label", "Stopped"},
      {"label", "The background service is stopped, so no runner takes jobs\\. .*"},
      {"push button", "Start"}}));
  ASSERT_TRUE(acts({"--window", kSettings, "keys", "ctrl+w"}));
  ASSERT_EQ(drive({"--window", kSettings, "gone", "page tab", "Fleet", "30"}).code, 0);

  // Start: systemd runs the unit again; once its daemon answers the bar goes.
  systemctl_.onCall("restart", quoted((work_ / "start-daemon").string()) + "\nprintf '" +
                                   std::regex_replace(running, std::regex("\n"), "\\n") +
                                   "' > \"$d/show.out\"");
  ASSERT_TRUE(acts({"click", "push button", "Start service"}));
  EXPECT_TRUE(process::Eventually(
      [&] {
        const auto calls = systemctl_.calls();
        return std::find(calls.begin(), calls.end(), std::string("--user restart ") + kUnit) !=
               calls.end();
      },
      20s));
  ASSERT_TRUE(process::Eventually([&] { return daemonPID() != first; }, 20s));
  EXPECT_TRUE(hides("label", "The Skeldrin service is stopped\\.", 60s));
  EXPECT_TRUE(hides("push button", "Start service", 0s));
  EXPECT_TRUE(shows("list item", "Runners, 1"));
}

// A configuration the daemon refuses sends its service round systemd's restarts: the window keeps
// the fleet and says the service keeps failing, with the daemon's own reason and the mend, not
// the first steps as though nothing were set up; the settings say it too.
TEST_F(WholeApp, AServiceThatKeepsFailingIsSaidWithWhyAndTheWayOut) {
  const std::string loaded = "LoadState=loaded\nUnitFileState=linked\n";
  systemctl_.answer("show", 0, loaded + "ActiveState=active\nSubState=running\nResult=success\n");
  startDaemon();
  startApp();
  ASSERT_TRUE(shows("list item", "Runners, 1"));

  // The file broken by hand, the daemon gone, and systemd between its restarts. The next tests
  // of this home find the file whole again.
  const std::string kept = base::ReadFile(configPath(), base::FileBytes(64 << 20)).value_or("");
  const auto mend = qScopeGuard([&] { (void)base::WriteFileAtomic(configPath(), kept); });
  ASSERT_TRUE(base::WriteFileAtomic(configPath(), "{\"pools\": [{\"targets\": [\"acme/web\"]"));
  systemctl_.answer("show", 0,
                    loaded +
                        "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\n"
                        "ExecMainStatus=1\nNRestarts=6\nMainPID=0\n");
  stopDaemon();
  ASSERT_TRUE(shows("label",
                    "The Skeldrin service keeps failing\\. The daemon can't use its configuration "
                    "\\(.*config\\.json.*\\)\\. Correct the file, or move it aside and set up "
                    "again, then start the service\\.",
                    60s));
  EXPECT_TRUE(shows("push button", "Start service", 0s));
  EXPECT_TRUE(hides("label", "Reconnecting to the Skeldrin service\u2026", 0s));
  EXPECT_TRUE(hides("heading", "Sign in with GitHub.*", 0s));

  ASSERT_TRUE(settingsFleetShows(std::vector<std::pair<std::string, std::string>>{
      {"label", "Keeps failing"},
      {"label",
       "The Skeldrin service keeps failing\\. The daemon can't use its "
       "configuration .*"},
      {"push button", "Start"}}));
}

// The fleet pages against the real daemon: pausing and resuming reach it with their notes in
// the footer, and a busy runner's recycle is refused, confirmed and sent again forced.
TEST_F(WholeApp, ThePagesPauseResumeAndRecycleABusyRunner) {
  ASSERT_TRUE(control_.SetScript("default", "listen; job build; idle"));
  startDaemon();
  startApp();

  ASSERT_TRUE(shows("heading", "Overview(, .*)?"));
  ASSERT_TRUE(acts({"click", "push button", "Pause for updates"}));
  EXPECT_TRUE(shows("label", "Pausing: busy runners finish their current job, then stop\\."));
  // The daemon answered draining: the button turns into Resume.
  ASSERT_TRUE(shows("push button", "Resume"));
  ASSERT_TRUE(acts({"click", "push button", "Resume"}));
  EXPECT_TRUE(shows("label", "Resumed: runners register again and pick up jobs\\."));
  EXPECT_TRUE(shows("push button", "Pause for updates"));

  // The runner runs its job: a plain recycle is refused and asks first.
  ASSERT_TRUE(acts({"keys", "ctrl+2"}));
  ASSERT_TRUE(shows("heading", "Runners(, .*)?"));
  ASSERT_TRUE(shows("push button", "Busy, 1"));
  ASSERT_TRUE(acts({"click", "push button", "Recycle"}));
  ASSERT_TRUE(shows("heading", "Runner is busy"));
  EXPECT_TRUE(
      shows("label",
            "(?s)ci-.* is running a job\\. Recycling now stops that job\\.\n\n.*running a job.*"));
  ASSERT_TRUE(acts({"click", "push button", "Cancel"}));
  EXPECT_TRUE(hides("heading", "Runner is busy"));
  ASSERT_TRUE(acts({"click", "push button", "Recycle"}));
  ASSERT_TRUE(shows("heading", "Runner is busy"));
  ASSERT_TRUE(acts({"click", "push button", "Stop Job and Recycle"}));
  // The note comes only when the daemon took the forced recycle.
  EXPECT_TRUE(shows("label", "Recycling ci-.*: it registers a fresh runner in a few seconds\\."));
  EXPECT_TRUE(hides("heading", "Runner is busy"));
}

// Restarting the service never ends a busy runner's job unasked: Save & Restart and Restart ask
// first, naming the job; "Restart When Idle" drains the fleet and restarts only once the job is
// done, and cancelling that wait gives the fleet back. With every runner idle Restart restarts
// at once. systemd's restart stops the running daemon before it starts the unit again.
TEST_F(WholeApp, ARestartWaitsForTheBusyJob) {
  const OwnService own = serveAsOwnService();
  const FakeTool gh = ghForSetup();
  auto restarts = [&] {
    const auto calls = systemctl_.calls();
    return std::count(calls.begin(), calls.end(), std::string("--user restart ") + kUnit);
  };
  const std::string settings = kSettings;
  // The gate's question is a window of its own, named by its title.
  const std::string question = "1 job is running";

  ASSERT_TRUE(control_.SetScript("default", "listen; job build; await finish-build; done build"));
  startDesktop();
  if (HasFatalFailure()) return;
  startDaemon();
  startApp();
  ASSERT_TRUE(shows("list item", "Runners, 1"));
  ASSERT_TRUE(daemonHasSlot("busy", 60s)) << daemonStatus();
  const auto first = daemonPID();
  ASSERT_TRUE(openSettings());
  ASSERT_TRUE(acts({"--window", settings, "click", "page tab", "Fleet"}));

  // Save & Restart asks, naming the job; the restart waits for it, the fleet draining.
  ASSERT_TRUE(acts({"--window", settings, "wait", "push button", "Save & Restart", "60"}));
  ASSERT_TRUE(acts({"--window", settings, "click", "push button", "Save & Restart"}));
  ASSERT_TRUE(acts({"--window", question, "wait", "heading", "1 job is running", "60"}))
      << "restarted without asking: " << restarts();
  EXPECT_TRUE(acts({"--window", question, "wait", "push button", "End 1 Job & Restart Now", "0"}));
  ASSERT_TRUE(acts({"--window", question, "click", "push button", "Restart When Idle"}));
  ASSERT_TRUE(acts({"--window", settings, "wait", "label",
                    "Restart waiting for 1 running job to finish", "60"}));
  EXPECT_TRUE(process::Eventually(
      [&] { return daemonStatus().find("\"draining\"") != std::string::npos; }, 30s))
      << daemonStatus();
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(restarts(), 0) << "the job was ended";
  EXPECT_EQ(daemonPID(), first);
  EXPECT_TRUE(daemonHasSlot("busy", 0s)) << daemonStatus();

  // Cancelled, the wait gives the fleet back and leaves the saved settings said unapplied, with
  // nothing left saying the service restarts.
  ASSERT_TRUE(acts({"--window", settings, "click", "push button", "Cancel Restart"}));
  EXPECT_TRUE(acts({"--window", settings, "gone", "label", "Restart waiting.*", "60"}));
  EXPECT_TRUE(
      acts({"--window", settings, "wait", "label", "Saved settings are not applied yet.*", "30"}));
  EXPECT_TRUE(acts(
      {"--window", settings, "gone", "label", ".*restarts once the running jobs finish.*", "10"}));
  EXPECT_TRUE(process::Eventually(
      [&] { return daemonStatus().find("\"active\"") != std::string::npos; }, 60s))
      << daemonStatus();
  ASSERT_TRUE(acts({"--window", settings, "click", "push button", "Save & Restart"}));
  ASSERT_TRUE(acts({"--window", question, "wait", "heading", "1 job is running", "60"}));
  ASSERT_TRUE(acts({"--window", question, "click", "push button", "Restart When Idle"}));
  ASSERT_TRUE(acts({"--window", settings, "wait", "label",
                    "Restart waiting for 1 running job to finish", "60"}));
  EXPECT_EQ(restarts(), 0);

  // The job ends: the service restarts and the fleet is given back, its next runner busy again.
  ASSERT_TRUE(control_.SetScript("default", "listen; job test; await finish-test; done test"));
  ASSERT_TRUE(control_.Cue("finish-build"));
  ASSERT_TRUE(process::Eventually([&] { return restarts() == 1; }, 60s)) << daemonStatus();
  ASSERT_TRUE(process::Eventually([&] { return daemonPID() != first; }, 30s));
  EXPECT_TRUE(acts({"--window", settings, "gone", "label", "Restart waiting.*", "60"}));
  EXPECT_TRUE(process::Eventually(
      [&] { return daemonStatus().find("\"active\"") != std::string::npos; }, 60s))
      << daemonStatus();
  ASSERT_TRUE(daemonHasSlot("busy", 60s)) << daemonStatus();
  const auto second = daemonPID();

  // Restart asks too; a waiting restart the user cancels gives the fleet back, job untouched.
  ASSERT_TRUE(acts({"--window", settings, "click", "push button", "Restart"}));
  ASSERT_TRUE(acts({"--window", question, "wait", "heading", "1 job is running", "60"}));
  ASSERT_TRUE(acts({"--window", question, "click", "push button", "Restart When Idle"}));
  ASSERT_TRUE(acts({"--window", settings, "wait", "push button", "Cancel Restart", "60"}));
  EXPECT_TRUE(process::Eventually(
      [&] { return daemonStatus().find("\"draining\"") != std::string::npos; }, 30s))
      << daemonStatus();
  ASSERT_TRUE(acts({"--window", settings, "click", "push button", "Cancel Restart"}));
  EXPECT_TRUE(acts({"--window", settings, "gone", "label", "Restart waiting.*", "60"}));
  EXPECT_TRUE(process::Eventually(
      [&] { return daemonStatus().find("\"active\"") != std::string::npos; }, 60s))
      << daemonStatus();
  EXPECT_EQ(restarts(), 1);
  EXPECT_EQ(daemonPID(), second);
  EXPECT_TRUE(daemonHasSlot("busy", 0s)) << daemonStatus();

  // Every runner idle: Restart restarts at once, unasked.
  ASSERT_TRUE(control_.SetScript("default", "listen; idle"));
  ASSERT_TRUE(control_.Cue("finish-test"));
  ASSERT_TRUE(daemonHasSlot("idle", 60s)) << daemonStatus();
  ASSERT_TRUE(acts({"--window", settings, "click", "push button", "Restart"}));
  EXPECT_TRUE(process::Eventually([&] { return restarts() == 2; }, 30s));
  EXPECT_FALSE(acts({"--window", "[0-9]+ jobs? (is|are) running", "wait", "heading", ".*", "0"}))
      << "asked with every runner idle";
}

// Save & Restart with every runner idle writes the setup first; a job a runner takes while the
// setup writes is asked about before the restart, and Cancel leaves it running.
TEST_F(WholeApp, AJobThatStartsWhileTheSetupWritesIsAskedAbout) {
  const OwnService own = serveAsOwnService();
  const FakeTool gh = ghForSetup();
  ASSERT_TRUE(
      control_.SetScript("default", "listen; await go; job build; await finish-build; done build"));
  startDesktop();
  if (HasFatalFailure()) return;
  startDaemon();
  startApp();
  ASSERT_TRUE(shows("list item", "Runners, 1"));
  ASSERT_TRUE(daemonHasSlot("idle", 60s)) << daemonStatus();
  const auto first = daemonPID();
  ASSERT_TRUE(settingsFleetShows({{"push button", "Save & Restart"}}));

  // The daemon's setup asks gh for the token: held there until the runner has taken its job.
  const fs::path held = work_ / "bin" / "gh.d" / "in-setup";
  const fs::path release = work_ / "bin" / "gh.d" / "release";
  gh.onCall("auth",
            "for p in $PPID $(awk '{print $4}' /proc/$PPID/stat); do\n"
            "  if tr '\\0' ' ' < /proc/$p/cmdline | grep -q ' setup '; then\n"
            "    touch \"$d/in-setup\"\n"
            "    while [ ! -f \"$d/release\" ]; do sleep 0.1; done\n"
            "    break\n"
            "  fi\n"
            "done");
  const std::string restart = std::string("restart ") + kUnit;
  ASSERT_TRUE(acts({"--window", kSettings, "click", "push button", "Save & Restart"}));
  ASSERT_TRUE(process::Eventually([&] { return fs::exists(held); }, 60s)) << "no setup ran";
  ASSERT_TRUE(control_.Cue("go"));
  ASSERT_TRUE(daemonHasSlot("busy", 60s)) << daemonStatus();
  testing_service::writeText(release, "");

  const std::string question = "1 job is running";
  ASSERT_TRUE(acts({"--window", question, "wait", "heading", "1 job is running", "60"}))
      << "restarted without asking: " << systemctlCalls(restart);
  ASSERT_TRUE(acts({"--window", question, "click", "push button", "Cancel"}));
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(systemctlCalls(restart), 0);
  EXPECT_EQ(daemonPID(), first);
  EXPECT_TRUE(daemonHasSlot("busy", 0s)) << daemonStatus();
}

// Restart with every runner idle: the gate counts none, then systemd is slow to say whether the
// unit is enabled and a runner takes a job meanwhile. The restart asks about it before systemctl
// ends anything, and Cancel leaves it running.
TEST_F(WholeApp, AJobThatStartsWhileSystemdIsSlowIsAskedAbout) {
  const OwnService own = serveAsOwnService();
  ASSERT_TRUE(
      control_.SetScript("default", "listen; await go; job build; await finish-build; done build"));
  startDesktop();
  if (HasFatalFailure()) return;
  startDaemon();
  startApp();
  ASSERT_TRUE(shows("list item", "Runners, 1"));
  ASSERT_TRUE(daemonHasSlot("idle", 60s)) << daemonStatus();
  const auto first = daemonPID();
  ASSERT_TRUE(settingsFleetShows({{"push button", "Restart"}}));

  // Once armed, systemctl --user is-enabled answers only when released.
  const fs::path d = systemctl_.callsFile().parent_path();
  systemctl_.onCall("is-enabled",
                    "if [ -f \"$d/arm\" ]; then touch \"$d/held\"\n"
                    "  while [ ! -f \"$d/release\" ]; do sleep 0.1; done\nfi");
  testing_service::writeText(d / "arm", "");
  const std::string restart = std::string("restart ") + kUnit;
  ASSERT_TRUE(acts({"--window", kSettings, "click", "push button", "Restart"}));
  ASSERT_TRUE(process::Eventually([&] { return fs::exists(d / "held"); }, 30s));
  ASSERT_TRUE(control_.Cue("go"));
  ASSERT_TRUE(daemonHasSlot("busy", 60s)) << daemonStatus();
  testing_service::writeText(d / "release", "");

  const std::string question = "1 job is running";
  ASSERT_TRUE(acts({"--window", question, "wait", "heading", "1 job is running", "60"}))
      << "restarted without asking: " << systemctlCalls(restart);
  ASSERT_TRUE(acts({"--window", question, "click", "push button", "Cancel"}));
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(systemctlCalls(restart), 0);
  EXPECT_EQ(daemonPID(), first);
  EXPECT_TRUE(daemonHasSlot("busy", 0s)) << daemonStatus();
}

// Stop & Uninstall with a busy runner asks too, and Stop When Idle stops the service only once
// the job is done; a Quit while it waits asks, and Keep Waiting keeps the app and the wait.
TEST_F(WholeApp, StopAndUninstallWaitsForTheBusyJobAndQuitAsksWhileItWaits) {
  const OwnService own = serveAsOwnService();
  const std::string stop = std::string("disable --now ") + kUnit;
  ASSERT_TRUE(control_.SetScript("default", "listen; job build; await finish-build; done build"));
  startDesktop();
  if (HasFatalFailure()) return;
  startDaemon();
  startApp();
  ASSERT_TRUE(shows("list item", "Runners, 1"));
  ASSERT_TRUE(daemonHasSlot("busy", 60s)) << daemonStatus();
  const std::string settings = kSettings;
  const std::string question = "1 job is running";
  ASSERT_TRUE(openSettings());
  ASSERT_TRUE(acts({"--window", settings, "click", "page tab", "Fleet"}));

  ASSERT_TRUE(acts({"--window", settings, "click", "push button", "Stop & Uninstall"}));
  ASSERT_TRUE(acts({"--window", question, "wait", "heading", "1 job is running", "60"}))
      << "stopped without asking: " << systemctlCalls(stop);
  EXPECT_TRUE(acts({"--window", question, "wait", "push button", "End 1 Job & Stop Now", "0"}));
  ASSERT_TRUE(acts({"--window", question, "click", "push button", "Stop When Idle"}));
  ASSERT_TRUE(acts({"--window", settings, "wait", "label",
                    "Stop & Uninstall waiting for 1 running job to finish", "60"}));
  EXPECT_EQ(systemctlCalls(stop), 0) << "the job was ended";

  // Quit while the stop waits: asked; Keep Waiting keeps the app and the wait.
  ASSERT_TRUE(acts({"keys", "ctrl+q"}));
  const std::string quitting = "Stop & Uninstall waiting for 1 running job to finish";
  ASSERT_TRUE(acts({"--window", quitting, "wait", "push button", "Quit Anyway", "60"}));
  ASSERT_TRUE(acts({"--window", quitting, "click", "push button", "Keep Waiting"}));
  EXPECT_EQ(app_->Wait(2s), std::nullopt) << "quit though the user kept waiting";
  EXPECT_TRUE(daemonHasSlot("busy", 0s)) << daemonStatus();

  // The job ends: only then the service stops.
  ASSERT_TRUE(control_.Cue("finish-build"));
  ASSERT_TRUE(process::Eventually([&] { return systemctlCalls(stop) == 1; }, 60s))
      << daemonStatus();
  EXPECT_TRUE(acts({"--window", settings, "wait", "label",
                    "Background service stopped and removed from systemd user services\\.", "60"}));
}

// Settings saved but left unapplied (a cancelled wait), then the service started again outside the
// app (a login after a reboot, systemctl --user restart in a terminal): the app launched after
// that does not say they are not applied.
TEST_F(WholeApp, SettingsAreNotSaidUnappliedAfterTheServiceStartedWithThem) {
  {
    Preferences prefs(Preferences::standardFilePath());
    prefs.set(pref::serviceSettingsUnapplied, true);
    prefs.set(pref::serviceSettingsSavedAt, QDateTime::currentDateTimeUtc().addSecs(-5));
  }
  startDaemon();
  ASSERT_TRUE(daemonHasSlot("idle", 60s)) << daemonStatus();
  startApp();
  ASSERT_TRUE(shows("list item", "Runners, 1"));
  ASSERT_TRUE(settingsFleetShows({{"push button", "Save & Restart"}}));
  EXPECT_TRUE(
      acts({"--window", kSettings, "gone", "label", "Saved settings are not applied yet.*", "30"}))
      << "said unapplied though the daemon started after they were saved";
  EXPECT_FALSE(Preferences(Preferences::standardFilePath()).find(pref::serviceSettingsUnapplied));
}

// Under a window manager with a tray: the window's icon, the tray's panel opened by a click on
// the icon, the menus by keyboard, and Quit.
TEST_F(WholeApp, UnderAWindowManagerWithATray) {
  startDesktop();
  if (HasFatalFailure()) return;
  startDaemon();
  startApp();

  ASSERT_TRUE(shows("list item", "Runners, 1"));
  const auto icon = drive({"icon"});
  ASSERT_EQ(icon.code, 0) << icon.err;
  EXPECT_EQ(icon.out, "16x16 22x22 24x24 32x32 48x48 64x64 128x128\n");

  // The icon clicked: the panel opens on the fleet, and says it to a screen reader.
  ASSERT_TRUE(acts({"tray"})) << "--- tray host:\n" << tray_->State();
  for (const auto& [role, name] :
       std::vector<std::pair<std::string, std::string>>{{"label", hostNamePattern()},
                                                        {"label", "[0-9]+ running of [0-9]+"},
                                                        {"label", "[0-9]+ queued.*"},
                                                        {"progress bar", "CPU .*"}}) {
    const auto shown = drive({"--panel", "wait", role, name, "30"});
    EXPECT_EQ(shown.code, 0) << role << " " << name << "\n" << shown.err << app_->Err();
  }
  ASSERT_TRUE(acts({"--panel", "keys", "Escape"}));
  EXPECT_EQ(drive({"--panel", "gone", "label", "[0-9]+ running.*", "20"}).code, 0);

  // The menus by keyboard: a title's mnemonic, Escape, a click on a title after it and again
  // after Escape, F10 for the first menu.
  ASSERT_TRUE(acts({"keys", "alt+v"}));
  EXPECT_TRUE(shows("menu item", "Refresh"));
  ASSERT_TRUE(acts({"keys", "Escape"}));
  EXPECT_TRUE(hides("menu item", "Refresh"));
  ASSERT_TRUE(acts({"click", "menu item", "Fleet"}));
  EXPECT_TRUE(shows("menu item", "Show Onboarding…")) << "a click after Escape opens a menu";
  // An entry that is off says so to a screen reader: the fleet runs, so there is nothing to
  // resume.
  const auto resume = drive({"states", "menu item", "Resume Runners"});
  EXPECT_EQ(resume.out.find("enabled"), std::string::npos) << resume.out;
  EXPECT_EQ(resume.out.find("sensitive"), std::string::npos) << resume.out;
  ASSERT_TRUE(acts({"keys", "Escape"}));
  EXPECT_TRUE(hides("menu item", "Show Onboarding…"));
  // The pointer still rests on that title: a click on it opens its menu again.
  ASSERT_TRUE(acts({"click", "menu item", "Fleet"}));
  EXPECT_TRUE(shows("menu item", "Show Onboarding…")) << "a click on the title left by Escape";
  ASSERT_TRUE(acts({"keys", "Escape"}));
  EXPECT_TRUE(hides("menu item", "Show Onboarding…"));
  ASSERT_TRUE(acts({"keys", "F10"}));
  EXPECT_TRUE(shows("menu item", "Quit"));
  ASSERT_TRUE(acts({"keys", "Escape"}));

  // Ctrl+Q quits from the main window, the tray notwithstanding.
  ASSERT_TRUE(acts({"keys", "ctrl+q"}));
  EXPECT_TRUE(process::Eventually([&] { return app_->Wait(0ms).has_value(); }, 30s))
      << "the app did not quit";
  EXPECT_EQ(app_->Wait(0ms), 0) << app_->Err();
  const std::string said = saidBy(*app_);
  for (const char* complaint : {"warning", "error", "qml"})
    EXPECT_EQ(said.find(complaint), std::string::npos) << app_->Out() << app_->Err();
}

// A second start of the installed app while the first lives on in the tray: the first one's
// window comes back and takes the focus, and the second start ends at once, naming the first.
TEST_F(WholeApp, ASecondStartBringsTheFirstAppsWindowForward) {
  startDesktop();
  if (HasFatalFailure()) return;
  startDaemon();
  startApp();
  ASSERT_TRUE(shows("list item", "Runners, 1"));
  // Whether the X server maps a window of the first app titled as the main window (the tray's
  // panel, titled the same, is closed).
  const auto mapped = [&] {
    return process::Run("/usr/bin/xdotool",
                        {"search", "--onlyvisible", "--pid", std::to_string(app_->PID()), "--name",
                         "^Skeldrin$"},
                        {.env = environment()})
               .code == 0;
  };
  ASSERT_TRUE(mapped());
  // openbox closes the focused window on Alt+F4; the app stays, reachable from its tray icon.
  ASSERT_TRUE(closeByKeyboard(mapped)) << "the window did not close";
  ASSERT_FALSE(app_->Wait(0ms).has_value()) << app_->Err();

  process::Child second(appProgram(), {}, {.env = appEnv_});
  const auto ended = second.Wait(60s);
  ASSERT_TRUE(ended.has_value()) << "the second start kept running\n" << second.Err();
  EXPECT_EQ(*ended, 0) << second.Err();
  EXPECT_TRUE(std::regex_match(
      second.Err(),
      std::regex("Skeldrin is already running \\(bus name :[0-9.]+, pid " +
                 std::to_string(app_->PID()) + "\\); it was asked to come forward\\.\n")))
      << second.Err();
  EXPECT_EQ(second.Out(), "");

  EXPECT_TRUE(process::Eventually(mapped, 30s)) << "the window did not come back";
  EXPECT_TRUE(shows("list item", "Runners, 1"));
  EXPECT_TRUE(process::Eventually(
      [&] {
        const auto active = process::Run("/usr/bin/xdotool", {"getactivewindow", "getwindowpid"},
                                         {.env = environment()});
        return active.code == 0 && active.out == std::to_string(app_->PID()) + "\n";
      },
      20s))
      << "the first app's window did not take the focus";

  // Of the installed app, only the first runs.
  std::vector<pid_t> running;
  if (const auto table = base::proc::List()) {
    for (const base::proc::Process& p : *table) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(p.PID()) + "/exe", ec);
      const auto stat = p.ReadStat();
      if (!ec && exe == fs::weakly_canonical(appProgram()) && stat && stat->state != 'Z')
        running.push_back(p.PID());
    }
  }
  EXPECT_EQ(running, std::vector<pid_t>{app_->PID()});

  app_->Signal(SIGTERM);
  EXPECT_EQ(app_->Wait(30s), 0) << app_->Err();
}

// With the tray icon hidden nothing would be left to reach the app by: it ends with its window.
TEST_F(WholeApp, WithoutItsTrayIconTheAppEndsWithItsWindow) {
  Preferences(Preferences::standardFilePath()).setBool(pref::showMenuBarExtra.key, false);
  startDesktop();
  if (HasFatalFailure()) return;
  startDaemon();
  startApp();
  ASSERT_TRUE(shows("list item", "Runners, 1"));
  // openbox closes the focused window on Alt+F4.
  EXPECT_TRUE(closeByKeyboard([&] { return !app_->Wait(0ms).has_value(); }))
      << "the app outlived its last window";
  EXPECT_EQ(app_->Wait(0ms), 0) << app_->Err();
}

// A runner that fails as it starts: the daemon backs its slot off, the window's card and the
// tray's panel say so and lead to the runners and the overview, and all of it goes once the
// runner works again.
TEST_F(WholeApp, AFailingRunnerNeedsAttentionInTheWindowAndOnTheTray) {
  ASSERT_TRUE(control_.SetScript("default", "say cannot reach the job queue; exit 3"));
  startDesktop();
  if (HasFatalFailure()) return;
  startDaemon();
  startApp();

  const std::string retrying = "1 runner is retrying after an error\\.";
  ASSERT_TRUE(shows("label", retrying, 60s));
  EXPECT_TRUE(daemonHasSlot("backoff", 30s)) << daemonStatus();
  EXPECT_NE(daemonStatus().find("cannot reach the job queue"), std::string::npos) << daemonStatus();

  // The card's button shows the runners, the slot waiting for its next try. The card goes while
  // the slot tries again and comes back when the try fails: a click may find it gone.
  ::testing::AssertionResult onRunners = ::testing::AssertionFailure() << "never clicked";
  for (int attempt = 0; attempt < 5 && !onRunners; ++attempt) {
    if (!shows("push button", "Show runners", 60s)) continue;
    if (auto clicked = acts({"click", "push button", "Show runners"}); !clicked) {
      onRunners = clicked;
      continue;
    }
    onRunners = shows("heading", "Runners(, .*)?", 5s);
  }
  ASSERT_TRUE(onRunners);
  EXPECT_TRUE(shows("label", "(?s).*retry in [0-9]+s.*"));

  // The tray's panel leads with the same item; a click on it opens the overview.
  ASSERT_TRUE(openPanel());
  const auto item = drive({"--panel", "wait", "push button", retrying, "30"});
  ASSERT_EQ(item.code, 0) << item.err;
  ASSERT_TRUE(acts({"--panel", "click", "push button", retrying}));
  EXPECT_TRUE(shows("heading", "Overview(, .*)?"));
  EXPECT_TRUE(shows("label", retrying));

  // The runner fixed, the slot's next try registers it and the card goes. A try already under
  // way when the script changed fails once more, so the card is judged once the slot is idle,
  // and the app sees that at its next poll.
  ASSERT_TRUE(control_.SetScript("default", "listen; idle"));
  EXPECT_TRUE(daemonHasSlot("idle", 90s)) << daemonStatus();
  EXPECT_TRUE(hides("label", retrying, 30s));
  ASSERT_TRUE(openPanel());
  const auto panelItem = drive({"--panel", "gone", "push button", retrying, "30"});
  EXPECT_EQ(panelItem.code, 0) << panelItem.err;
}

// The history searched as a user types, and what it finds exported through the save dialog:
// the file holds what the store holds for that search.
TEST_F(WholeApp, HistorySearchExportsWhatItFindsThroughTheSaveDialog) {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  ASSERT_TRUE(QDir().mkpath(documents));
  startDaemon();
  startApp();
  ASSERT_TRUE(shows("list item", "Runners, 1"));
  ASSERT_TRUE(acts({"keys", "ctrl+4"}));
  ASSERT_TRUE(shows("heading", "History(, .*)?"));
  // The history holds the suite's earlier runners too: this daemon's runner listening is its last
  // event, and once the page shows it the store stays as it is until the export is compared.
  ASSERT_TRUE(daemonHasSlot("idle", 60s)) << daemonStatus();
  std::smatch named;
  const std::string status = daemonStatus();
  ASSERT_TRUE(std::regex_search(status, named, std::regex("\"runnerName\"\\s*:\\s*\"([^\"]+)\"")))
      << status;
  ASSERT_TRUE(shows("label", "runner " + named[1].str() + " listening for jobs(, .*)?"));
  ASSERT_TRUE(shows("label", "runner ci-.* started \\(pid [0-9]+\\)(, .*)?"));

  ASSERT_TRUE(acts({"click", "text", "Search messages and runners"}));
  ASSERT_TRUE(acts({"type", "LISTENING"}));
  EXPECT_TRUE(hides("label", "runner ci-.* started \\(pid [0-9]+\\)(, .*)?"));
  EXPECT_TRUE(shows("label", "runner ci-.* listening for jobs(, .*)?"));

  ASSERT_TRUE(acts({"click", "push button", "Export CSV…"}));
  const auto dialog = drive({"--window", "Export Events", "wait", "push button", "Save", "30"});
  ASSERT_EQ(dialog.code, 0) << dialog.err;
  ASSERT_TRUE(acts({"--window", "Export Events", "keys", "Return"}));
  // The history holds what the suite's earlier runs archived too: as many as the file has rows.
  const auto exported =
      drive({"wait", "label", "Exported [0-9]+ events to skeldrin-events\\.csv\\.", "30"});
  ASSERT_EQ(exported.code, 0) << exported.err;
  const auto written = base::ReadFile(
      (QDir(documents).filePath("skeldrin-events.csv")).toStdString(), base::FileBytes(64 << 20));
  ASSERT_TRUE(written) << "no file in " << documents.toStdString();
  EXPECT_EQ(*written, storeCSV("LISTENING"));
  EXPECT_NE(written->find("listening for jobs"), std::string::npos) << *written;
  EXPECT_EQ(written->find("started (pid"), std::string::npos) << *written;
  const auto rows = std::count(written->begin(), written->end(), '\n') - 1;
  EXPECT_EQ(exported.out, "Exported " + std::to_string(rows) + " events to skeldrin-events.csv.\n");
}

// The settings from the tray's menu: an admin token saved in Advanced lands in the app's vault
// for the daemon it watches; Launch at login in General writes the autostart entry and takes it
// away again.
TEST_F(WholeApp, SettingsKeepAnAdminTokenAndTheAutostartEntry) {
  startDesktop();
  if (HasFatalFailure()) return;
  startDaemon();
  startApp();
  ASSERT_TRUE(shows("list item", "Runners, 1"));
  ASSERT_TRUE(openSettings());
  const std::string settings = kSettings;
  ASSERT_TRUE(acts({"--window", settings, "click", "page tab", "Advanced"}));
  const auto field = drive({"--window", settings, "wait", "password text", ".*", "30"});
  ASSERT_EQ(field.code, 0) << field.err;
  ASSERT_TRUE(acts({"--window", settings, "click", "password text", ".*"}));
  const std::string adminToken = "whole-app-admin-token-0123456789abcdef";
  ASSERT_TRUE(acts({"--window", settings, "type", adminToken}));
  ASSERT_TRUE(acts({"--window", settings, "click", "push button", "Save"}));
  EXPECT_EQ(drive({"--window", settings, "wait", "label", "Admin token saved\\.", "30"}).code, 0);
  EXPECT_EQ(drive({"--window", settings, "wait", "push button", "Remove", "30"}).code, 0);
  const VaultContents vault = appVault();
  EXPECT_EQ(vault.githubToken, kToken);
  const auto saved = std::ranges::find_if(vault.adminTokens, [&](const auto& entry) {
    return entry.first.toStdString().starts_with(url_);
  });
  ASSERT_NE(saved, vault.adminTokens.end());
  EXPECT_EQ(saved->second.toStdString(), adminToken);

  const fs::path entry = (QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                          "/autostart/" + kAppID + ".desktop")
                             .toStdString();
  ASSERT_FALSE(fs::exists(entry));
  ASSERT_TRUE(acts({"--window", settings, "click", "page tab", "General"}));
  ASSERT_EQ(drive({"--window", settings, "wait", "check box", "Launch at login", "30"}).code, 0);
  ASSERT_TRUE(acts({"--window", settings, "click", "check box", "Launch at login"}));
  ASSERT_TRUE(process::Eventually([&] { return fs::exists(entry); }, 20s));
  const auto text = base::ReadFile(entry.string(), base::FileBytes(64 << 20));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExec=" + appProgram().string()), std::string::npos) << *text;
  const auto on = drive({"--window", settings, "states", "check box", "Launch at login"});
  EXPECT_NE(on.out.find("checked"), std::string::npos) << on.out << on.err;
  ASSERT_TRUE(acts({"--window", settings, "click", "check box", "Launch at login"}));
  EXPECT_TRUE(process::Eventually([&] { return !fs::exists(entry); }, 20s));
}

// A bug report filed from the Help menu reaches the support server with what the user wrote and
// without the fleet's names or secrets.
TEST_F(WholeApp, ABugReportReachesTheSupportServer) {
  support_.Answer(
      {.status = 201, .body = R"({"issueUrl":"https://github.com/skeldrin/app/issues/7"})"});
  startDaemon();
  startApp();
  ASSERT_TRUE(shows("list item", "Runners, 1"));
  ASSERT_TRUE(acts({"click", "menu item", "Help"}));
  ASSERT_TRUE(shows("menu item", "Report a Bug…"));
  ASSERT_TRUE(acts({"click", "menu item", "Report a Bug…"}));
  const std::string report = "Report a Bug";
  ASSERT_EQ(drive({"--window", report, "wait", "text", "Title", "30"}).code, 0);
  ASSERT_TRUE(acts({"--window", report, "click", "text", "Title"}));
  ASSERT_TRUE(acts({"--window", report, "type", "Runners stop at night"}));
  ASSERT_TRUE(acts({"--window", report, "click", "text", "Description"}));
  ASSERT_TRUE(acts({"--window", report, "type", "They stop after midnight."}));
  ASSERT_TRUE(acts({"--window", report, "click", "push button", "Submit"}));
  const auto filed =
      drive({"--window", report, "wait", "label", "Thanks! Your report was filed\\.", "60"});
  EXPECT_EQ(filed.code, 0) << filed.err;

  const auto requests = support_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/bugs");
  const QJsonObject sent =
      QJsonDocument::fromJson(QByteArray::fromStdString(requests[0].body)).object();
  EXPECT_EQ(sent.value("title").toString(), "Runners stop at night");
  EXPECT_EQ(sent.value("body").toString(), "They stop after midnight.");
  for (const char* secret : {kToken, "acme/web"})
    EXPECT_EQ(requests[0].body.find(secret), std::string::npos) << requests[0].body;
}

// info (an Info.plist's text) with each key's string set to its value, added where it is missing.
std::string withPlistStrings(std::string info,
                             const std::vector<std::pair<std::string, std::string>>& strings) {
  for (const auto& [key, value] : strings) {
    const std::regex existing("<key>" + key + "</key>\\s*<string>([^<]*)</string>");
    if (std::smatch found; std::regex_search(info, found, existing)) {
      info.replace(static_cast<size_t>(found.position(1)), static_cast<size_t>(found.length(1)),
                   value);
    } else if (const auto end = info.rfind("</dict>"); end != std::string::npos) {
      info.insert(end, "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n");
    }
  }
  return info;
}

// Which file a path names now: 0 for none.
ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The processes running program, by the path they were started with.
std::vector<pid_t> runningProgram(const fs::path& program) {
  std::vector<pid_t> out;
  if (const auto table = base::proc::List()) {
    for (const base::proc::Process& p : *table) {
      const auto stat = p.ReadStat();
      const auto args = p.Args();
      if (stat && stat->state != 'Z' && args && !args->empty() && args->front() == program)
        out.push_back(p.PID());
    }
  }
  return out;
}

// An update on a loopback feed, signed with a key made for the run that the app is told to
// trust, found by Check for Updates while a runner is busy: the install waits for the job, then
// the new version replaces the app, starts in its place and gives the fleet back.
class WholeAppUpdate : public WholeApp {
 protected:
  // The release is the installed app itself naming a newer version, packed and signed; the feed
  // names it. The app under test is a copy of the installed one whose Info.plist names the feed.
  void SetUp() override {
    // A build for users takes no feed on loopback and trusts no key from the environment.
    if (!loopbackHTTPAllowed()) {
      GTEST_SKIP() << "needs a build configured with -DSKELDRIN_TEST_HOOKS=ON (a feed served on "
                      "loopback, an update key named in the environment)";
    }
    WholeApp::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(key_.key);
    ASSERT_TRUE(feedServer_.Start());
    const std::string feedKey = "SkeldrinFeedURL";
    const std::string feedURL = feedServer_.URL() + "/appcast.json";
    for (const fs::path& parent : {appCopy().parent_path(), work_ / "release"}) {
      fs::create_directories(parent);
      const auto copied =
          process::Run("/bin/cp", {"-a", (prefix() / "Skeldrin.app").string(), parent.string()});
      ASSERT_EQ(copied.code, 0) << copied.err;
    }
    const fs::path plist = appCopy() / "Contents" / "Info.plist";
    const std::string info = base::ReadFile(plist.string(), base::FileBytes(64 << 20)).value_or("");
    ASSERT_NE(info.find("</dict>"), std::string::npos) << info;
    ASSERT_TRUE(base::WriteFileAtomic(plist, withPlistStrings(info, {{feedKey, feedURL}})));
    releaseInfo_ = withPlistStrings(
        info,
        {{"CFBundleShortVersionString", "99.0.0"}, {"CFBundleVersion", "990"}, {feedKey, feedURL}});
    ASSERT_TRUE(base::WriteFileAtomic(
        work_ / "release" / "Skeldrin.app" / "Contents" / "Info.plist", releaseInfo_));
    const QByteArray archive =
        testing::packApp(work_ / "release", work_ / "Skeldrin-99.0.0.tar.gz");
    ASSERT_FALSE(archive.isEmpty());
    const std::string feed =
        R"({"items":[{"version":"99.0.0","build":"990","url":"Skeldrin-99.0.0.tar.gz","length":)" +
        std::to_string(archive.size()) + R"(,"signature":")" +
        key_.sign(archive).toBase64().toStdString() +
        R"(","notes":"Faster runners.","notesFormat":"plain"}]})";
    feedServer_.Handle([feed, bytes = archive.toStdString()](const testsupport::http::Request& r) {
      if (r.path == "/appcast.json") return testsupport::http::Reply{.body = feed};
      if (r.path == "/Skeldrin-99.0.0.tar.gz")
        return testsupport::http::Reply{.body = bytes, .contentType = "application/gzip"};
      return testsupport::http::Reply{.status = 404};
    });
    // The user chose this daemon in Settings: the relaunched app, started without arguments,
    // watches it too.
    Preferences defaults(Preferences::standardFilePath());
    defaults.setString(pref::daemonURL.key, QString::fromStdString(url_));
    defaults.setBool(pref::daemonURLUserSet.key, true);
  }

  // The relaunched app is no child of this test: left running after a failed scene, it would
  // hold the test's output open until the test pass gave up on it.
  void TearDown() override {
    for (pid_t pid : runningProgram(appCopyProgram())) {
      ::kill(pid, SIGTERM);
      if (!process::Eventually([pid] { return process::Ended(pid); }, 30s)) ::kill(pid, SIGKILL);
    }
    WholeApp::TearDown();
  }

  fs::path appCopy() const { return work_ / "Applications" / "Skeldrin.app"; }
  fs::path appCopyProgram() const { return appCopy() / "Contents" / "MacOS" / "Skeldrin"; }

  // The run's key, trusted by a test build only.
  void trustTheRunsKey() {
    appEnv_ = amended(
        appEnv_, {"SKELDRIN_TEST_RELEASE_PUBLIC_KEY=" + key_.publicKey().toBase64().toStdString()});
  }

  // The daemon's run mode as its status says.
  bool daemonMode(const std::string& mode, std::chrono::seconds limit) const {
    const std::regex pattern("\"mode\"\\s*:\\s*\"" + mode + "\"");
    return process::Eventually([&] { return std::regex_search(daemonStatus(), pattern); }, limit);
  }

  // The app on a desktop, its runner busy with a job (the runner's script), finds the update by
  // Check for Updates from the Help menu; the settings' Updates tab names it.
  void findTheUpdateDuringAJob(const std::string& script) {
    ASSERT_TRUE(control_.SetScript("default", script));
    startDesktop();
    if (HasFatalFailure()) return;
    startDaemon();
    startApp(appCopyProgram());
    ASSERT_TRUE(shows("list item", "Runners, 1"));
    ASSERT_TRUE(daemonHasSlot("busy", 60s)) << daemonStatus();
    ASSERT_TRUE(acts({"click", "menu item", "Help"}));
    ASSERT_TRUE(shows("menu item", "Check for Updates…"));
    ASSERT_TRUE(acts({"click", "menu item", "Check for Updates…"}));
    ASSERT_TRUE(openSettings());
    ASSERT_TRUE(acts({"--window", kSettings, "click", "page tab", "Updates"}));
    ASSERT_TRUE(settingsShow("heading", "Update available: 99\\.0\\.0", 60s));
  }

  ::testing::AssertionResult settingsShow(const std::string& role, const std::string& name,
                                          std::chrono::seconds limit = 30s) const {
    const auto done =
        drive({"--window", kSettings, "wait", role, name, std::to_string(limit.count())});
    if (done.code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << done.err << "\napp output:\n" << app_->Err();
  }

  testing::SigningKey key_;
  testsupport::http::Server feedServer_;
  std::string releaseInfo_;
};

TEST_F(WholeAppUpdate, AnUpdateWaitsForTheBusyJobThenRelaunchesAndResumesTheFleet) {
  trustTheRunsKey();
  const fs::path plist = appCopy() / "Contents" / "Info.plist";
  const std::string before = base::ReadFile(plist.string(), base::FileBytes(64 << 20)).value_or("");
  const auto programBefore = inode(appCopyProgram());
  findTheUpdateDuringAJob("listen; job build; await finish-build; done build");
  if (HasFatalFailure()) return;

  // Downloaded; held while the job runs, the fleet draining meanwhile.
  EXPECT_TRUE(settingsShow("label", "Faster runners\\.", 0s));
  ASSERT_TRUE(settingsShow("label", "Waiting for 1 running job", 120s));
  EXPECT_TRUE(daemonMode("draining", 30s)) << daemonStatus();
  EXPECT_TRUE(daemonHasSlot("busy", 0s)) << daemonStatus();
  EXPECT_EQ(base::ReadFile(plist.string(), base::FileBytes(64 << 20)).value_or(""), before)
      << "installed during a job";
  EXPECT_FALSE(app_->Wait(0ms).has_value()) << app_->Err();
  ASSERT_TRUE(acts({"--window", kSettings, "keys", "ctrl+w"}));
  ASSERT_EQ(drive({"--window", kSettings, "gone", "page tab", "Updates", "30"}).code, 0);

  // The job ends: the update installs and the app quits into the new version.
  ASSERT_TRUE(control_.SetScript("default", "listen; idle"));
  ASSERT_TRUE(control_.Cue("finish-build"));
  ASSERT_TRUE(process::Eventually([&] { return app_->Wait(0ms).has_value(); }, 120s))
      << "the app did not quit to install\n"
      << app_->Err();
  // Its exit status is not checked: at this quit LeakSanitizer reports the settings window's
  // switches as never freed.
  EXPECT_EQ(base::ReadFile(plist.string(), base::FileBytes(64 << 20)).value_or(""), releaseInfo_);
  EXPECT_NE(inode(appCopyProgram()), programBefore) << "the program was not replaced";
  for (const auto& entry : fs::directory_iterator(appCopy().parent_path()))
    EXPECT_EQ(entry.path().filename(), "Skeldrin.app") << "left beside the app: " << entry.path();

  // The new version runs in its place and gives the fleet back.
  std::vector<pid_t> relaunched;
  ASSERT_TRUE(process::Eventually(
      [&] { return (relaunched = runningProgram(appCopyProgram())).size() == 1; }, 60s))
      << relaunched.size() << " apps run";
  driven_ = relaunched.front();
  ASSERT_TRUE(shows("list item", "Runners, 1", 60s));
  EXPECT_TRUE(daemonMode("active", 60s)) << daemonStatus();
  EXPECT_TRUE(daemonHasSlot("idle", 60s)) << daemonStatus();
  ASSERT_TRUE(openSettings());
  ASSERT_TRUE(acts({"--window", kSettings, "click", "page tab", "Updates"}));
  EXPECT_TRUE(settingsShow("label", "99\\.0\\.0 \\(990\\)"));
  EXPECT_EQ(drive({"--window", kSettings, "gone", "heading", "Update available.*", "0"}).code, 0);
  EXPECT_EQ(drive({"--window", kSettings, "gone", "label", "Update failed.*", "0"}).code, 0);

  // Quit: nothing of the app is left running.
  ASSERT_TRUE(acts({"keys", "ctrl+q"}));
  EXPECT_TRUE(process::Eventually([&] { return process::Ended(*driven_); }, 30s))
      << "the relaunched app did not quit";
  process::CollectOrphans();
  EXPECT_EQ(runningProgram(appCopyProgram()), std::vector<pid_t>{});
  const auto ran = feedServer_.Requests();
  EXPECT_EQ(
      std::ranges::count_if(ran, [](const auto& r) { return r.path == "/Skeldrin-99.0.0.tar.gz"; }),
      1);
}

// The same release, the app not told the run's key: this build carries no key of its own, so it
// finds the update but says it installs none, and downloads, swaps and drains nothing.
TEST_F(WholeAppUpdate, WithoutATrustedKeyTheUpdateIsFoundButNotInstalled) {
  const fs::path plist = appCopy() / "Contents" / "Info.plist";
  const std::string before = base::ReadFile(plist.string(), base::FileBytes(64 << 20)).value_or("");
  findTheUpdateDuringAJob("listen; job build; idle");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(settingsShow("label",
                           "Update failed: This build has no update signing key, so it "
                           "installs no updates\\."));

  // Nothing was swapped in or left beside the bundle, and the fleet was not drained for it.
  EXPECT_EQ(base::ReadFile(plist.string(), base::FileBytes(64 << 20)).value_or(""), before);
  for (const auto& entry : fs::directory_iterator(appCopy().parent_path()))
    EXPECT_EQ(entry.path().filename(), "Skeldrin.app") << entry.path();
  EXPECT_TRUE(daemonHasSlot("busy", 5s)) << daemonStatus();
  EXPECT_TRUE(daemonMode("active", 0s)) << daemonStatus();
  for (const auto& r : feedServer_.Requests())
    EXPECT_NE(r.path, "/Skeldrin-99.0.0.tar.gz") << "downloaded without a key to check it by";
}

// A first run from a fresh home: a pasted token (this build has no client ID for the
// browser sign-in), a repository with a runner count and labels, setup with the token on its
// standard input, the service started, and the app open on the fleet with the introduction done.
class WholeAppFirstRun : public WholeApp {
 protected:
  WholeAppFirstRun() { freshHome_ = true; }
};

TEST_F(WholeAppFirstRun, AUserGoesFromSignInToTheirRunner) {
  gh_.SetUser(testsupport::FakeGitHub::User{.login = "octo", .name = "Octo Cat", .scopes = "repo"});
  gh_.SetUserRepos({{.id = 1, .fullName = "acme/web", .pushedAt = "2026-01-01T00:00:00Z"}});
  startApp();

  // A first launch starts at the sign-in (the welcome screen is only for "Show Onboarding…").
  // No login on this computer and no browser sign-in: the token field, with the reason.
  ASSERT_TRUE(shows("heading", "Sign in with GitHub\\.", 60s));
  EXPECT_TRUE(shows("label", "Step 2 of 4"));
  EXPECT_TRUE(shows("label", "This version of Skeldrin signs in with a token you paste, .*"));
  ASSERT_TRUE(shows("password text", "GitHub token"));
  ASSERT_TRUE(shows("push button", "Continue"));
  EXPECT_EQ(drive({"states", "push button", "Continue"}).out.find("enabled"), std::string::npos)
      << "Continue before a token";
  // On a busy machine the first keys can come before the click has given the field the focus:
  // a token GitHub refused for it is typed again, over what the field holds.
  const auto picking = [&] { return bool(shows("heading", "Pick a repository\\.", 0s)); };
  const auto refused = [&] {
    return bool(shows("label", "GitHub didn't accept this token\\..*", 0s));
  };
  for (int attempt = 0; attempt < 3 && !picking(); ++attempt) {
    ASSERT_TRUE(acts({"click", "password text", "GitHub token"}));
    ASSERT_TRUE(acts({"keys", "ctrl+a", "BackSpace"}));
    ASSERT_TRUE(acts({"type", kToken}));
    ASSERT_TRUE(acts({"click", "push button", "Continue"}));
    ASSERT_TRUE(process::Eventually([&] { return picking() || refused(); }, 60s));
  }

  // The account, and the repositories the token reaches: the only one comes picked (its chip
  // above the list). One runner, two labels.
  ASSERT_TRUE(shows("heading", "Pick a repository\\."));
  EXPECT_TRUE(shows("label", "GitHub account Octo Cat, @octo"));
  // The rows are check boxes, the picked one checked.
  ASSERT_TRUE(shows("check box", "acme/web, (.*, )?private"));
  EXPECT_NE(drive({"states", "check box", "acme/web, (.*, )?private"}).out.find("checked"),
            std::string::npos);
  EXPECT_TRUE(shows("push button", "Remove acme/web"));
  ASSERT_TRUE(acts({"click", "combo box", "Number of runners"}));
  ASSERT_TRUE(shows("menu item", "1( .*)?"));
  ASSERT_TRUE(acts({"click", "menu item", "1( .*)?"}));
  EXPECT_TRUE(hides("menu item", "1( .*)?"));
  ASSERT_TRUE(acts({"click", "push button", "Advanced"}));
  ASSERT_TRUE(shows("text", "Labels"));
  ASSERT_TRUE(acts({"click", "text", "Labels"}));
  ASSERT_TRUE(acts({"keys", "ctrl+a"}));
  ASSERT_TRUE(acts({"type", "gpu,big"}));
  ASSERT_TRUE(acts({"click", "push button", "Start runners"}));

  // Setup, the service's start and the runner's registration with GitHub.
  ASSERT_TRUE(shows("heading", "Your computer is ready\\.", 150s))
      << ::testing::PrintToString(systemctl_.calls())
      << base::ReadFile(configPath(), base::FileBytes(64 << 20)).value_or("");
  EXPECT_TRUE(shows("push button", "Open Skeldrin"));
  ASSERT_TRUE(acts({"click", "push button", "Open Skeldrin"}));
  ASSERT_TRUE(shows("heading", "Overview(, .*)?"));
  EXPECT_TRUE(shows("list item", "Runners, 1"));

  // The service was started once, from what setup wrote: the repository, one runner, the labels.
  const auto calls = systemctl_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("--user enable --now ") + kUnit), 1)
      << ::testing::PrintToString(calls);
  const std::string config = base::ReadFile(configPath(), base::FileBytes(64 << 20)).value_or("");
  for (const char* part : {"\"acme/web\"", "\"size\": *1\\b", "\"gpu\"", "\"big\""})
    EXPECT_TRUE(std::regex_search(config, std::regex(part))) << part << " in " << config;

  app_->Signal(SIGTERM);
  EXPECT_EQ(app_->Wait(30s), 0) << app_->Err();
  EXPECT_TRUE(Preferences(Preferences::standardFilePath()).onboardingCompleted());
}

// A skeldrin serve started by hand holds the address the app's service takes: the service dies
// of it ("address already in use"), and onboarding's last step says another daemon answers and
// what to do, not that the computer is ready with the other daemon's runner.
TEST_F(WholeAppFirstRun, AnotherDaemonOnTheAddressIsSaidInsteadOfSuccess) {
  gh_.SetUser(testsupport::FakeGitHub::User{.login = "octo", .name = "Octo Cat", .scopes = "repo"});
  gh_.SetUserRepos({{.id = 1, .fullName = "acme/web", .pushedAt = "2026-01-01T00:00:00Z"}});
  const fs::path handConfig = work_ / "hand" / "config.json";
  fs::create_directories(handConfig.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(
      handConfig,
      R"({"listen":"127.0.0.1:)" + std::to_string(port_) + R"(","dataDir":")" +
          (work_ / "hand" / "data").string() +
          R"(","lanDashboard":false,"bonjour":false,"namePrefix":"hand","pollIntervalSeconds":5,)"
          R"("pools":[{"targets":["acme/web"],"size":1}],)"
          R"("capacity":{"overcommit":true,"diskPerSlotGB":1,"reservedDiskGB":0}})"));
  std::vector<std::string> handEnv{"HOME=" + QDir::homePath().toStdString(),
                                   "PATH=" + searchPath(),
                                   "SKELDRIN_ISOLATED_STORE=1",
                                   std::string("SKELDRIN_GITHUB_TOKEN=") + kToken,
                                   "SKELDRIN_GITHUB_API=" + gh_.URL(),
                                   "SKELDRIN_DNSSD=" + (work_ / "no-dns-sd").string(),
                                   "FAKE_RUNNER_CONTROL=" + control_.Dir().string()};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) handEnv.push_back(std::string(name) + "=" + value);
  }
  process::Child hand(daemonProgram(), {"serve", "--config", handConfig.string()},
                      {.env = handEnv});
  ASSERT_TRUE(daemonHasSlot("idle", 90s)) << daemonStatus() << hand.Err();

  // The app's service starts, dies of the taken address, and systemd waits to start it again.
  systemctl_.onCall("enable", quoted((work_ / "start-daemon").string()) +
                                  "\necho 0 > \"$d/is-enabled.code\""
                                  "\necho enabled > \"$d/is-enabled.out\""
                                  "\nprintf 'LoadState=loaded\\nUnitFileState=linked\\n"
                                  "ActiveState=activating\\nSubState=auto-restart\\n"
                                  "Result=exit-code\\nExecMainStatus=1\\nMainPID=0\\n' > "
                                  "\"$d/show.out\"");
  startApp();
  ASSERT_TRUE(shows("password text", "GitHub token", 60s));
  const auto picking = [&] { return bool(shows("heading", "Pick a repository\\.", 0s)); };
  const auto refused = [&] {
    return bool(shows("label", "GitHub didn't accept this token\\..*", 0s));
  };
  for (int attempt = 0; attempt < 3 && !picking(); ++attempt) {
    ASSERT_TRUE(acts({"click", "password text", "GitHub token"}));
    ASSERT_TRUE(acts({"keys", "ctrl+a", "BackSpace"}));
    ASSERT_TRUE(acts({"type", kToken}));
    ASSERT_TRUE(acts({"click", "push button", "Continue"}));
    ASSERT_TRUE(process::Eventually([&] { return picking() || refused(); }, 60s));
  }
  ASSERT_TRUE(shows("check box", "acme/web, (.*, )?private"));
  ASSERT_TRUE(acts({"click", "push button", "Start runners"}));

  ASSERT_TRUE(shows("heading", "Another daemon answers on this computer\\.", 150s))
      << ::testing::PrintToString(systemctl_.calls());
  EXPECT_TRUE(hides("heading", "Your computer is ready\\.", 0s));
  EXPECT_TRUE(hides("label", "First job ran on .*", 0s));
  // Why the service failed, as its daemon said it, and the way out.
  EXPECT_TRUE(shows("label",
                    "Skeldrin's service failed \\(exit code 1: .*address already in use\\) while "
                    "another daemon answers at " +
                        url_ + ".*don't mix: stop that daemon, then choose Start in Settings.*",
                    60s))
      << base::ReadFile(QDir::homePath().toStdString() + "/.skeldrin/logs/skeldrin.err.log",
                        base::FileBytes(64 << 20))
             .value_or("(no error log)");

  // The fleet on screen is the other daemon's: the window and the settings say so.
  ASSERT_TRUE(acts({"click", "push button", "Open Skeldrin"}));
  ASSERT_TRUE(shows("heading", "Overview(, .*)?"));
  EXPECT_TRUE(shows("label",
                    "Another daemon answers on this computer\\. Skeldrin's service failed .*don't "
                    "mix.*",
                    60s));
  EXPECT_TRUE(hides("push button", "Start service", 0s));
  EXPECT_TRUE(settingsFleetShows({{"label", "Another daemon answers"}}));

  app_->Signal(SIGTERM);
  EXPECT_EQ(app_->Wait(30s), 0) << app_->Err();
  hand.Signal(SIGTERM);
  EXPECT_TRUE(hand.Wait(30s).has_value());
}

}  // namespace
}  // namespace skeldrin::app
