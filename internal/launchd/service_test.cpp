/*
 * Runs the install and uninstall commands against a temporary home and a shell script that stands
 * in for systemctl, then checks the order of its calls, the unit file on disk, the printed text
 * and the error wording. The fixture sets HOME and PATH, writes the script and restores the
 * process's state afterwards. A test lays out the unit files or links it needs, may replace the
 * script's answers, runs a command and reads the script's log back. The last tests take single
 * functions: the tool runner, the classifier of failed unloads and the executable lookup.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/launchd/launchd.h"
#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::launchd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These two texts serve both as the fake's answers and as input to the isNotLoaded table, so the
// command tests and the table agree on one wording.
constexpr std::string_view kNotLoaded = "Unit com.skeldrin.daemon.service not loaded.";
constexpr std::string_view kNoUnitFile =
    "Failed to disable unit: Unit file com.skeldrin.daemon.service does not exist.";

// One answer of the fake: the text it echoes and the status it exits with. The text lands between
// single quotes in the script, so it must not contain a single quote itself.
struct Reply {
  int code = 0;
  std::string output;
};

// A temporary HOME, and a PATH that holds only a fake systemctl, so no test can reach the real
// user manager.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ / "home";
    fs::create_directories(home_);
    fs::create_directories(root_ / "bin");
    save("HOME", home_.string());
    save("PATH", (root_ / "bin").string());
    oldCwd_ = fs::current_path();
    // A fixed umask keeps the file modes that the tests compare from depending on the shell that
    // started them.
    oldUmask_ = ::umask(022);
    // Nothing installed yet: the fake answers like systemctl does for an unknown unit.
    fakeSystemctl(
        {{"stop", {5, std::string(kNotLoaded)}}, {"disable", {1, std::string(kNoUnitFile)}}});
  }

  void TearDown() override {
    ::umask(oldUmask_);
    // A test may have moved into home_; going back keeps the next test from starting inside this
    // one's folder.
    fs::current_path(oldCwd_);
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Sets a variable for the test and remembers what it was. Call it once for a name: a second call
  // would record the test's own value as the old one, and TearDown would restore that.
  void save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // An unset variable is kept as nullopt, apart from an empty one, so TearDown unsets it instead
    // of leaving it set to nothing.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Writes a systemctl that logs its arguments (and, on enable, the unit's ExecStart line) and
  // answers each verb as told; unlisted verbs succeed silently. Only shell built-ins run.
  void fakeSystemctl(const std::map<std::string, Reply>& replies) {
    std::string s = "#!/bin/sh\n";
    s += "echo \"$*\" >> '" + logPath().string() + "'\n";
    // The calls look like "--user enable --now <unit>", so $2 is the verb. Logging ExecStart at
    // this moment shows which unit was on disk when it was enabled, which a look at the file
    // afterwards could not. The two leading blanks set that line apart from the calls.
    s += "if [ \"$2\" = enable ] && [ -f '" + unitPath().string() + "' ]; then\n";
    s += "  while read -r l; do case \"$l\" in ExecStart=*) echo \"  $l\" >> '" +
         logPath().string() + "';; esac; done < '" + unitPath().string() + "'\n";
    s += "fi\n";
    s += "case \"$2\" in\n";
    // Each entry becomes one branch of the case: {"stop", {5, "gone"}} gives stop) echo 'gone';
    // exit 5;; and a verb without a branch falls through to the exit 0 at the end.
    for (const auto& [verb, r] : replies) {
      s += "  " + verb + ") echo '" + r.output + "'; exit " + std::to_string(r.code) + ";;\n";
    }
    s += "esac\nexit 0\n";
    // The script needs its execute bit to be run from the search path. Calling the helper again
    // replaces the earlier answers as a whole and does not merge them, while the log stays.
    ASSERT_TRUE(base::WriteFileAtomic(root_ / "bin" / "systemctl", s, {.mode = 0755}));
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    auto text = base::ReadFile(logPath(), base::FileBytes(64 << 20));
    // The fake creates the log on its first run, so a log that cannot be read counts as no calls;
    // the tests of refused installs rely on this.
    if (!text) return out;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }

  fs::path logPath() const { return root_ / "systemctl.log"; }
  fs::path unitPath() const { return home_ / ".config/systemd/user/com.skeldrin.daemon.service"; }
  // Named in the configuration but not created by the fixture, so finding it, or a logs folder in
  // it, would mean that the command had made it.
  fs::path dataDir() const { return root_ / "data dir"; }
  // The link enabling the unit makes, as systemctl enable leaves it.
  fs::path wantsLink() const {
    // Built from unitPath, so it belongs to the default folder under home_ and not to one chosen
    // through ConfigHome.
    return unitPath().parent_path() / "default.target.wants" / unitPath().filename();
  }
  void enableLink() {
    fs::create_directories(wantsLink().parent_path());
    fs::create_symlink(unitPath(), wantsLink());
  }
  // Looks at the link itself without following it. Once the unit file is gone a link left behind
  // dangles, and fs::exists would report it as absent although it is still there.
  bool linked() const { return fs::symlink_status(wantsLink()).type() != fs::file_type::not_found; }

  fs::path writeConfig(const std::string& name = "config.json") {
    fs::path p = home_ / name;
    std::string doc = R"({"listen": "0.0.0.0:8825", "dataDir": ")" + dataDir().string() +
                      R"(", "pools": [{"targets": ["acme/web"], "size": 2}]})";
    // The check is the non-fatal EXPECT because ASSERT leaves with a plain return, which does not
    // compile in a function that returns a value.
    EXPECT_TRUE(base::WriteFileAtomic(p, doc));
    return p;
  }

  // Options for a plain run. Binary is a fixed path outside the places that install refuses, so
  // where the test program lies plays no part. ConfigHome stays empty, which puts the unit under
  // home_, and Jobs stays unset, so no jobs are counted and an install restarts the service.
  ServiceOptions options(std::string configPath) {
    ServiceOptions o;
    o.ConfigPath = std::move(configPath);
    o.Home = home_.string();
    o.SearchPath = (root_ / "bin").string();
    o.Binary = [] { return base::Result<std::string>("/usr/local/bin/skeldrin"); };
    o.DashboardURL = [](std::string_view listen) { return "http://dash/" + std::string(listen); };
    return o;
  }

  // Must stay declared before root_: members are initialised in the order of their declaration,
  // and root_ reads tmp_.path().
  testsupport::TempDir tmp_{"skeldrin-launchd"};
  fs::path root_ = tmp_.path();
  fs::path home_, oldCwd_;
  mode_t oldUmask_ = 0;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ServiceTest, InstallWritesStartsAndReportsTheService) {
  writeConfig();
  fs::current_path(home_);  // a relative --config is made absolute

  std::ostringstream out;
  auto st = InstallService(options("./config.json"), out);
  ASSERT_TRUE(st) << st.error();

  std::string config = (home_ / "config.json").string();
  // The daemon's own rotated logs, as under the app's unit, whatever the data folder.
  std::string logs = (home_ / ".skeldrin/logs").string();
  // The order matters. show asks whether the user manager answers before anything is written. stop
  // and disable then fail with 5 and 1, which only means that nothing was loaded, so the install
  // goes on. daemon-reload makes systemd read the new file before enable --now starts it. The
  // indented last entry is the fake's record of the unit at that moment.
  EXPECT_THAT(
      calls(),
      ElementsAre("--user show --property=LoadState com.skeldrin.daemon.service",
                  "--user stop com.skeldrin.daemon.service",
                  "--user disable com.skeldrin.daemon.service", "--user daemon-reload",
                  "--user enable --now com.skeldrin.daemon.service",
                  "  ExecStart=/usr/local/bin/skeldrin serve --config " + config + " --log-files"));

  // lstat looks at the entry itself, so a link to a regular file would fail the check below. The
  // mask 07777 drops the file type and leaves the permission bits.
  struct stat st1 {};
  ASSERT_EQ(::lstat(unitPath().c_str(), &st1), 0);
  EXPECT_TRUE(S_ISREG(st1.st_mode));
  EXPECT_EQ(st1.st_mode & 07777, 0600u) << "the unit names the config: the user's alone";
  auto want = RenderUnit("/usr/local/bin/skeldrin", config);
  ASSERT_TRUE(want);
  EXPECT_EQ(base::ReadFile(unitPath(), base::FileBytes(64 << 20)).value_or(""), *want);
  EXPECT_FALSE(fs::exists(dataDir() / "logs"));

  EXPECT_EQ(out.str(), "Installed systemd user service com.skeldrin.daemon.service\n  unit: " +
                           unitPath().string() +
                           "\n  binary: /usr/local/bin/skeldrin\n  logs: " + logs +
                           "\nskeldrin now starts at login and restarts if it exits. Dashboard: "
                           "http://dash/0.0.0.0:8825\n");
}

// Both installs write to the same unit path, so the ExecStart entry naming two.json proves that
// the new text was in place before the service was enabled again.
TEST_F(ServiceTest, InstallingAgainReloadsTheNewUnit) {
  writeConfig("one.json");
  writeConfig("two.json");
  std::ostringstream out;
  ASSERT_TRUE(InstallService(options((home_ / "one.json").string()), out));

  // Now loaded: stop and disable succeed and must come before the new unit is enabled.
  fakeSystemctl({});
  // Drops the first install's entries, so the list below holds the second install's calls alone.
  fs::remove(logPath());
  auto st = InstallService(options((home_ / "two.json").string()), out);
  ASSERT_TRUE(st) << st.error();
  EXPECT_THAT(calls(),
              ElementsAre("--user show --property=LoadState com.skeldrin.daemon.service",
                          "--user stop com.skeldrin.daemon.service",
                          "--user disable com.skeldrin.daemon.service", "--user daemon-reload",
                          "--user enable --now com.skeldrin.daemon.service",
                          "  ExecStart=/usr/local/bin/skeldrin serve --config " +
                              (home_ / "two.json").string() + " --log-files"));
}

// Starts with the unit path as a link into the app bundle. Opening that path for writing would
// follow the link and change the bundle's own file, so the install has to put a new file in the
// link's place.
TEST_F(ServiceTest, InstallReplacesTheAppsLinkWithoutWritingThroughIt) {
  fs::path bundled = root_ / "Skeldrin.app/Contents/Library/systemd/com.skeldrin.daemon.service";
  fs::create_directories(bundled.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(bundled, "the app's unit\n", {.mode = 0644}));
  fs::create_directories(unitPath().parent_path());
  fs::create_symlink(bundled, unitPath());

  std::ostringstream out;
  auto st = InstallService(options(writeConfig().string()), out);
  ASSERT_TRUE(st) << st.error();
  EXPECT_FALSE(fs::is_symlink(unitPath()));
  EXPECT_EQ(base::ReadFile(bundled, base::FileBytes(64 << 20)).value_or(""), "the app's unit\n");
}

// Each failure says its command once, with what systemctl printed. Without systemd's user
// manager nothing is written, and the error says the ways out, whose command pastes back into a
// shell as the words it means.
TEST_F(ServiceTest, InstallFailuresNameTheStep) {
  struct Case {
    std::string name;
    std::map<std::string, Reply> replies;
    std::string want;
    bool unitLeft;  // for the next attempt to overwrite
  };
  const std::string noBus = "Failed to connect to bus: No medium found";
  // The blank in the name forces quotes in the suggested command, so parsing it back below proves
  // that the path stays one argument and does not split into two.
  const std::string config = (home_ / "my config.json").string();
  const Case cases[] = {
      {"no user manager",
       {{"show", {1, noBus}}},
       "systemd's user manager doesn't answer here (" + noBus +
           "): run install-service in a desktop session, where systemd starts it for you; on a "
           "server, run loginctl enable-linger once and log in again; or run skeldrin serve "
           "--config '" +
           config + "' yourself, without a service",
       false},
      {"stop fails for another reason",
       {{"stop", {1, "Access denied"}}},
       "systemctl --user stop com.skeldrin.daemon.service: exit status 1: Access denied",
       true},
      {"reload fails",
       {{"daemon-reload", {1, "Access denied"}}},
       "systemctl --user daemon-reload: exit status 1: Access denied",
       true},
      {"enable fails",
       {{"enable", {1, "bad-setting"}}},
       "systemctl --user enable --now com.skeldrin.daemon.service: exit status 1: bad-setting",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A unit left by the case before would make the unitLeft check pass or fail for the wrong
    // reason.
    fs::remove_all(unitPath().parent_path());
    fakeSystemctl(c.replies);
    std::ostringstream out;
    auto st = InstallService(options(writeConfig("my config.json").string()), out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    const std::string text = st.error().Text();
    // Only the message for a silent user manager suggests a command. It starts after "or run ",
    // which is 7 characters long, and ends before " yourself", hence the length end - at - 7.
    if (const size_t at = text.find("or run "); at != std::string::npos) {
      const std::string command = text.substr(at + 7, text.find(" yourself") - at - 7);
      EXPECT_EQ(testsupport::process::ShellWords(command),
                (std::vector<std::string>{"skeldrin", "serve", "--config", config}));
    }
    EXPECT_EQ(out.str(), "");
    // show is asked before the unit is written, while stop, daemon-reload and enable come after
    // it; so the first case leaves no file and the others do.
    EXPECT_EQ(fs::exists(unitPath()), c.unitLeft);
  }
}

// systemd reads user units from $XDG_CONFIG_HOME/systemd/user when it is set; the app looks there
// for the unit too.
TEST_F(ServiceTest, TheUnitGoesWhereSystemdLooks) {
  struct Case {
    std::string configHome, want;
  };
  // An empty or relative value falls back to the home folder. A trailing slash must not show in
  // the result: <root>/cfg and <root>/cfg/ both give <root>/cfg/systemd/user.
  const Case cases[] = {
      {"", home_.string() + "/.config/systemd/user"},
      {(root_ / "cfg").string(), (root_ / "cfg/systemd/user").string()},
      {(root_ / "cfg/").string(), (root_ / "cfg/systemd/user").string()},
      // systemd ignores a relative value.
      {"cfg", home_.string() + "/.config/systemd/user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configHome);
    auto opts = options(writeConfig().string());
    opts.ConfigHome = c.configHome;
    std::ostringstream out;
    auto st = InstallService(opts, out);
    ASSERT_TRUE(st) << st.error();
    const std::string unit = c.want + "/com.skeldrin.daemon.service";
    EXPECT_TRUE(fs::is_regular_file(unit));
    EXPECT_THAT(out.str(), HasSubstr("  unit: " + unit + "\n"));
    // The uninstall has to work out the same folder from the same options. The fake still answers
    // that nothing is loaded, and the file must go all the same; that also clears the folder which
    // the first and last cases share.
    ASSERT_TRUE(UninstallService(opts, out));
    EXPECT_FALSE(fs::exists(unit));
  }
}

TEST_F(ServiceTest, UnitFileFailuresNameTheUnitFile) {
  // A folder where the unit file belongs can be neither replaced nor removed.
  fs::create_directories(unitPath() / "in-the-way");
  std::ostringstream out;
  auto st = InstallService(options(writeConfig().string()), out);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("write unit file: "));

  // With stop and disable succeeding, the uninstall gets as far as the file, so the failure below
  // comes from removing it and not from systemctl.
  fakeSystemctl({});
  auto removed = UninstallService(options(""), out);
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().Text(),
              ::testing::StartsWith("remove unit file: remove " + unitPath().string() + ": "));
  // One stream serves both commands, so this shows that neither printed anything before it failed.
  EXPECT_EQ(out.str(), "");
}

// The unit names the binary by its path: one in a temporary or removable place would be gone
// after a reboot or an unmount, and systemd would restart it in a loop.
TEST_F(ServiceTest, InstallRefusesABinaryInATemporaryOrRemovablePlace) {
  const char* refused[] = {
      "/tmp/build/skeldrin",
      "/media/ann/USB/skeldrin",
      "/run/media/ann/USB/skeldrin",
      "/mnt/usb/skeldrin",
  };
  for (const char* binary : refused) {
    SCOPED_TRACE(binary);
    auto opts = options(writeConfig().string());
    // The place is judged by the text of the path alone, so none of these files has to exist.
    opts.Binary = [binary] { return base::Result<std::string>(binary); };
    std::ostringstream out;
    auto st = InstallService(opts, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "skeldrin is running from a temporary folder or a removable disk (" +
                  std::string(binary) +
                  "): move skeldrin to a permanent folder such as /usr/local/bin or "
                  "~/.local/bin, run it from there, then install the service again");
    EXPECT_EQ(out.str(), "");
    // The refusal comes before the configuration is loaded and the installer is made, so there is
    // no unit folder, no data folder and no call to systemctl.
    EXPECT_FALSE(fs::exists(unitPath().parent_path()));
    EXPECT_FALSE(fs::exists(dataDir()));
    EXPECT_TRUE(calls().empty());
  }

  // Only the binary's own place counts: the configuration and HOME of these tests lie in the
  // temporary folder.
  for (const char* binary : {"/usr/local/bin/skeldrin", "/home/ann/.local/bin/skeldrin",
                             "/opt/tmp/skeldrin", "/tmpfs/skeldrin", "/srv/mnt/skeldrin"}) {
    SCOPED_TRACE(binary);
    // A place matches only at the start of the path and with its closing slash: /tmpfs/skeldrin
    // does not begin with /tmp/, and /opt/tmp and /srv/mnt carry the name further in.
    EXPECT_TRUE(checkServiceLocation(binary));
  }
}

// The configuration is loaded before the installer is made, so a bad one cannot disturb a service
// that is already running.
TEST_F(ServiceTest, InstallStopsBeforeWritingWhenTheConfigDoesNotLoad) {
  std::ostringstream out;
  auto st = InstallService(options((home_ / "missing.json").string()), out);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("missing.json"));
  EXPECT_FALSE(fs::exists(unitPath().parent_path()));
  EXPECT_TRUE(calls().empty());
}

TEST_F(ServiceTest, InsideTheAppBundleBothCommandsOnlyPrintTheNote) {
  // The file is missing on purpose: install must return at the bundle check, before it would try
  // to load the configuration and fail.
  auto opts = options((home_ / "missing.json").string());
  opts.Binary = [] {
    return base::Result<std::string>("/Applications/Skeldrin.app/Contents/Resources/bin/skeldrin");
  };
  const std::string note =
      "Skeldrin.app manages the background service (Settings › Fleet). install-service and "
      "uninstall-service only apply to a standalone skeldrin binary.\n";
  std::ostringstream out;
  ASSERT_TRUE(InstallService(opts, out));
  ASSERT_TRUE(UninstallService(opts, out));
  EXPECT_EQ(out.str(), note + note);
  EXPECT_TRUE(calls().empty());
}

// An install needs the path for the unit's ExecStart, so a failed lookup ends it and the error is
// passed on without a prefix. The uninstall goes on without the path.
TEST_F(ServiceTest, InstallReturnsTheLocatorsError) {
  auto opts = options(writeConfig().string());
  opts.Binary = [] {
    return base::Result<std::string>(std::unexpected(base::Error("locate skeldrin binary: x")));
  };
  std::ostringstream out;
  auto st = InstallService(opts, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "locate skeldrin binary: x");
  EXPECT_TRUE(calls().empty());
}

TEST_F(ServiceTest, UninstallStopsAndRemovesEvenWithoutKnowingTheBinary) {
  fs::create_directories(unitPath().parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(unitPath(), "[Service]\n", {.mode = 0644}));
  // The fake's disable does not touch any link, so the link's absence afterwards shows that
  // Uninstall removed it itself.
  enableLink();
  fakeSystemctl({});
  auto opts = options("");
  opts.Binary = [] {
    return base::Result<std::string>(std::unexpected(base::Error("locate skeldrin binary: x")));
  };
  std::ostringstream out;
  auto st = UninstallService(opts, out);
  ASSERT_TRUE(st) << st.error();
  // No is-active call appears because serviceJobs returns at once when Jobs is unset, and no show
  // call comes first as it does in an install.
  EXPECT_THAT(calls(), ElementsAre("--user stop com.skeldrin.daemon.service",
                                   "--user disable com.skeldrin.daemon.service"));
  EXPECT_FALSE(fs::exists(unitPath()));
  EXPECT_FALSE(linked());
  EXPECT_EQ(out.str(), "Removed systemd user service com.skeldrin.daemon.service (" +
                           unitPath().string() + ")\n");
}

// The unit is read within a bound and only as a regular file: neither a huge file nor a link to a
// device is taken whole; the daemon it would name is not asked about, and the unit goes.
TEST_F(ServiceTest, UninstallReadsTheUnitWithinABound) {
  const std::string execStart = "[Service]\nExecStart=/usr/local/bin/skeldrin serve\n";
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      // Its ExecStart line comes after the bound.
      {"a huge file",
       [&] {
         // serviceJobs reads with a bound of 64 << 10, that is 65536 bytes, and 300000 characters
         // put the ExecStart line far beyond it.
         ASSERT_TRUE(base::WriteFileAtomic(unitPath(), std::string(300000, '#') + "\n" + execStart,
                                           {.mode = 0644}));
       }},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", unitPath()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(unitPath().parent_path());
    // The uninstall of the case before has to have cleared the path, since create_symlink throws
    // when something is already there.
    c.make();
    // The service counts as running, so an unusable unit text is the one thing left that can keep
    // Jobs from being called.
    fakeSystemctl({{"is-active", {0, "active"}}});
    auto opts = options("");
    bool asked = false;
    opts.Jobs = [&](const std::vector<std::string>&) {
      asked = true;
      return RunningJobs{};
    };
    std::ostringstream out;
    auto st = UninstallService(opts, out);
    ASSERT_TRUE(st) << st.error();
    EXPECT_FALSE(asked);
    // symlink_status asks about the entry at the unit path and not about the device that a link
    // there points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(unitPath())));
  }
}

// Nothing installed is no failure, with or without a user manager, and nothing is said removed.
TEST_F(ServiceTest, UninstallWithNothingInstalledSaysSo) {
  const std::string noBus = "Failed to connect to bus: No medium found";
  const struct {
    const char* name;
    std::map<std::string, Reply> replies;
  } cases[] = {
      {"systemd answers",
       {{"stop", {5, std::string(kNotLoaded)}}, {"disable", {1, std::string(kNoUnitFile)}}}},
      {"no user manager", {{"stop", {1, noBus}}, {"show", {1, noBus}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeSystemctl(c.replies);
    std::ostringstream out;
    auto st = UninstallService(options(""), out);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(out.str(),
              "No systemd user service com.skeldrin.daemon.service is installed (there "
              "is no " +
                  unitPath().string() + ")\n");
    // Looking for something to remove must not create the unit folder.
    EXPECT_FALSE(fs::exists(unitPath().parent_path()));
  }
}

TEST_F(ServiceTest, UninstallKeepsTheUnitWhenStoppingFails) {
  fs::create_directories(unitPath().parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(unitPath(), "[Service]\n", {.mode = 0644}));
  // "Access denied" with status 1 does not mean that the service was not loaded, and show, being
  // unlisted, succeeds, so the user manager counts as answering. The plain failure comes back and
  // the unit stays for another attempt.
  fakeSystemctl({{"disable", {1, "Access denied"}}});
  std::ostringstream out;
  auto st = UninstallService(options(""), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "systemctl --user disable com.skeldrin.daemon.service: exit status 1: Access denied");
  EXPECT_TRUE(fs::exists(unitPath()));
  EXPECT_EQ(out.str(), "");
}

// Without systemd's user manager nothing can be stopped, but the unit file still goes, and the
// failure gives the ways out install-service gives.
TEST_F(ServiceTest, UninstallWithoutAUserManagerRemovesTheUnitAndSaysTheWaysOut) {
  const std::string noBus = "Failed to connect to bus: No medium found";
  // Here show fails too, unlike in the test above, so the manager itself counts as silent. The
  // second case lets stop succeed first, so that the failure at disable is covered as well.
  const struct {
    const char* name;
    std::map<std::string, Reply> replies;
  } cases[] = {
      {"stop fails", {{"stop", {1, noBus}}, {"show", {1, noBus}}}},
      {"disable fails", {{"disable", {1, noBus}}, {"show", {1, noBus}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(unitPath().parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(unitPath(), "[Service]\n", {.mode = 0644}));
    enableLink();
    fakeSystemctl(c.replies);
    std::ostringstream out;
    auto st = UninstallService(options(""), out);
    ASSERT_FALSE(st);
    // The link would start the service at the next login without its unit.
    EXPECT_FALSE(linked());
    EXPECT_EQ(st.error().Text(),
              "systemd's user manager doesn't answer here (" + noBus + "): removed the unit file " +
                  unitPath().string() +
                  ", but a daemon it started may still run until you log out; to stop it now, "
                  "run uninstall-service again in a desktop session, where systemd starts the "
                  "user manager for you, or on a server after loginctl enable-linger and logging "
                  "in again");
    EXPECT_FALSE(fs::exists(unitPath()));
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(ServiceTest, DefaultInstallerNeedsHome) {
  // An empty search path is no failure here, as making the installer does not need systemctl to be
  // found.
  auto in = DefaultInstaller(home_.string(), "", "");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->UnitPath(), unitPath().string());

  // A configuration folder does not stand in for the home folder: even with /cfg given, an empty
  // home fails.
  auto none = DefaultInstaller("", "/cfg", "/usr/bin");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "resolve home dir: $HOME is not defined");
}

TEST_F(ServiceTest, ExecRunCombinesOutputAndDescribesFailures) {
  ASSERT_TRUE(base::WriteFileAtomic(
      root_ / "bin" / "tool", "#!/bin/sh\necho out; echo err >&2; exit \"$1\"\n", {.mode = 0755}));
  const std::string path = (root_ / "bin").string();
  RunOutput ok = execRun(path, "tool", {"0"});
  EXPECT_FALSE(ok.err) << ok.err;
  EXPECT_EQ(ok.output, "out\nerr\n");

  RunOutput failed = execRun(path, "tool", {"3", "x"});
  // The output keeps its final newline, while the error text carries the same output trimmed,
  // after the command and the exit status.
  EXPECT_EQ(failed.output, "out\nerr\n");
  EXPECT_EQ(failed.err.Text(), "tool 3 x: exit status 3: out\nerr");
  // The payload lets a caller tell an exit status from a death by signal without parsing the
  // message.
  const auto* ee = base::As<ExitError>(failed.err);
  ASSERT_NE(ee, nullptr);
  EXPECT_TRUE(ee->exited);
  EXPECT_EQ(ee->code, 3);

  // The tool never ran, so there is no output, and the message ends with the separator that would
  // come before it.
  RunOutput missing = execRun(path, "no-such-tool", {"a"});
  EXPECT_EQ(missing.err.Text(),
            "no-such-tool a: exec: \"no-such-tool\": executable file not found in $PATH: ");
}

TEST(IsNotLoaded, TellsAMissingServiceFromARealFailure) {
  auto exit = [](int code) {
    return base::Error::WithPayload(ExitError{true, code}, "exit status " + std::to_string(code));
  };
  struct Case {
    std::string name;
    base::Error err;
    std::string output;
    bool want;
  };
  // Status 5 is enough by itself, and so is the wording, found in the output or in the error and
  // in capitals or not. A 5 without a normal exit does not count, so exited must be checked before
  // code. The last case guards the match on wording: "file not found" is about the tool and not
  // about the unit.
  const Case cases[] = {
      {"status 5", exit(5), "", true},
      {"not loaded", exit(1), std::string(kNotLoaded), true},
      {"no unit file", exit(1), std::string(kNoUnitFile), true},
      {"unknown unit", exit(4), "Unit com.skeldrin.daemon.service could not be found.", true},
      {"text only in the error", base::Error("Unit X NOT LOADED"), "", true},
      {"no user manager", exit(1), "Failed to connect to bus: No medium found", false},
      {"killed", base::Error::WithPayload(ExitError{false, 5}, "signal: trace/breakpoint trap"), "",
       false},
      {"systemctl missing", base::Error("exec: \"systemctl\": executable file not found in $PATH"),
       "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isNotLoaded(c.err, c.output), c.want) << c.name;
  }
}

TEST(ServiceBinary, IsTheRunningExecutable) {
  auto bin = ServiceBinary();
  ASSERT_TRUE(bin) << bin.error();
  EXPECT_TRUE(fs::path(*bin).is_absolute());
  // /proc/self/exe is Linux's link to the running program. equivalent compares the files and not
  // the spelling of their paths, so it holds although ServiceBinary returns the resolved path.
  EXPECT_TRUE(fs::equivalent(*bin, "/proc/self/exe"));
  EXPECT_FALSE(fs::is_symlink(*bin));
}

}  // namespace
}  // namespace skeldrin::launchd
