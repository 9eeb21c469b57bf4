/*
 * Runs the unit's stop, move aside, delete and restore steps on real files in a temporary folder,
 * with a fake systemctl that gives set answers and records its calls. The fixture builds a new
 * LegacyLaunchAgent for each use, so what passes from one step to the next is what lies on disk.
 * Failures are checked by their kind and text as well as by the files they leave.
 */
#include "SkeldrinCore/service/legacy.h"
#include "SkeldrinCore/service/testing/ending.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "SkeldrinCore/service/testing/fakes.h"

namespace skeldrin::app::legacy_test {
namespace {

using testing_service::FakeSystemctl;
using testing_service::readText;
using testing_service::writeText;
using Kind = DaemonServiceError::Kind;
namespace fs = std::filesystem;

class Legacy : public ::testing::Test {
 protected:
  LegacyLaunchAgent legacy() const {
    // No FileExists or RemoveFile is passed, so the built-in checks and the real unlink are what
    // run.
    return LegacyLaunchAgent(QString::fromStdString(unit_.string()),
                             Systemctl(std::make_shared<SystemProcessRunner>()));
  }

  // Declared first because unit_ and aside_ are built from it; members are initialized in
  // declaration order.
  testsupport::TempDir folder_{"units"};
  fs::path unit_ = folder_ / "com.skeldrin.daemon.service";
  fs::path aside_ = folder_ / "com.skeldrin.daemon.service.replaced";
  FakeSystemctl systemctl_;
};

TEST_F(Legacy, InstalledMeansARegularFileWhereTheUnitGoes) {
  EXPECT_FALSE(legacy().isInstalled());
  writeText(unit_, "[Service]\n");
  EXPECT_TRUE(legacy().isInstalled());
  fs::remove(unit_);
  // The link's target is a regular file by the time of the check, so the answer turns on the link
  // itself.
  fs::create_symlink(folder_ / "elsewhere.service", unit_);
  writeText(folder_ / "elsewhere.service", "[Service]\n");
  EXPECT_FALSE(legacy().isInstalled());
  EXPECT_EQ(LegacyLaunchAgent::defaultUnitPath({{"HOME", "/home/example"}}),
            "/home/example/.config/systemd/user/com.skeldrin.daemon.service");
}

// The configuration a unit's daemon serves, from units written by hand (install-service's own
// are read back through the real program in the setup model's live test).
TEST_F(Legacy, TheServedConfigurationIsTheUnitsConfigFlagElseTheDefault) {
  const QString fallback = QStringLiteral("/home/u/.skeldrin/config.json");
  // Quotes keep a path with blanks as one word, $$ stands for $ and %% for %, so "/a b/$$x
  // 100%%.json" gives /a b/$x 100%.json. A unit with no ExecStart gives none and not the default,
  // since it starts no program.
  const struct {
    const char* unit;
    std::optional<QString> want;
  } cases[] = {
      {"[Service]\nExecStart=/usr/bin/skeldrin serve --log-files\n", fallback},
      {"[Service]\nExecStart=/usr/bin/skeldrin serve --config /etc/s.json\n",
       QStringLiteral("/etc/s.json")},
      {"[Service]\nExecStart=/usr/bin/skeldrin serve -config=/etc/s.json --log-files\n",
       QStringLiteral("/etc/s.json")},
      {"[Service]\nExecStart=/usr/bin/skeldrin serve --config \"/a b/$$x 100%%.json\"\n",
       QStringLiteral("/a b/$x 100%.json")},
      {"[Service]\nExecStart=/usr/bin/skeldrin serve --config \"/a\\\"b\\\\c.json\"\n",
       QStringLiteral("/a\"b\\c.json")},
      {"[Service]\nRestart=always\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    writeText(unit_, c.unit);
    EXPECT_EQ(legacy().servedConfig(fallback), c.want);
  }
  // A missing file also gives none, unlike a unit that just lacks the flag.
  fs::remove(unit_);
  EXPECT_EQ(legacy().servedConfig(fallback), std::nullopt);
}

TEST_F(Legacy, BootoutStopsTheUnitAndMovesItsFileAside) {
  struct Case {
    const char* name;
    int code;
    std::string out, err;
    std::optional<QString> failure;
  };
  // Status 5 passes on its own; status 1 passes through the words "does not exist". The refusal
  // matches neither, and as stderr is empty its text comes from stdout; the expected description
  // drops the final newline.
  const Case cases[] = {
      {"stopped", 0, "", "", std::nullopt},
      {"not loaded", 5, "", "Failed to stop com.skeldrin.daemon.service: Unit not loaded.\n",
       std::nullopt},
      {"no unit file", 1, "",
       "Failed to disable unit: Unit file com.skeldrin.daemon.service does not exist.\n",
       std::nullopt},
      {"refused, said on stdout only", 1, "Access denied\n", "",
       "systemctl --user disable --now com.skeldrin.daemon.service failed (exit 1): Access "
       "denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy left aside by an earlier row has the same text and would satisfy the readText check
    // below even without a move.
    fs::remove(aside_);
    writeText(unit_, "[Service]\nExecStart=/usr/local/bin/skeldrin serve\n");
    systemctl_.answer("disable", c.code, c.out, c.err);
    const auto out = QCoro::waitFor(legacy().bootout(ServiceEndingForTests::leave()));
    EXPECT_EQ(systemctl_.calls().back(), "--user disable --now com.skeldrin.daemon.service");
    if (c.failure) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind, Kind::commandFailed);
      EXPECT_EQ(out.error().description(), *c.failure);
      EXPECT_TRUE(legacy().isInstalled());
    } else {
      EXPECT_TRUE(out) << out.error().description().toStdString();
      EXPECT_FALSE(legacy().isInstalled());
      EXPECT_EQ(readText(aside_), "[Service]\nExecStart=/usr/local/bin/skeldrin serve\n");
    }
  }
}

TEST_F(Legacy, RemoveDeletesTheFileAsideOrInPlaceAndFailsWhenGone) {
  writeText(aside_, "aside\n");
  ASSERT_TRUE(legacy().remove());
  EXPECT_FALSE(fs::exists(aside_));

  writeText(unit_, "in place\n");
  ASSERT_TRUE(legacy().remove());
  EXPECT_FALSE(fs::exists(unit_));

  // With neither file present remove() falls back to the unit path, hence that name in the
  // message.
  const auto gone = legacy().remove();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Kind::legacyCleanupFailed);
  EXPECT_EQ(gone.error().description(),
            "Couldn't remove the old background service: Could not delete " +
                QString::fromStdString(unit_.string()) + ": No such file or directory");
}

TEST_F(Legacy, BootstrapPutsTheFileBackOverTheLinkAndStartsIt) {
  writeText(aside_, "standalone\n");
  // bundle.service is never created; the rename replaces the link itself and does not follow it.
  fs::create_symlink(folder_ / "bundle.service", unit_);
  ASSERT_TRUE(QCoro::waitFor(legacy().bootstrap()));
  EXPECT_TRUE(legacy().isInstalled());
  EXPECT_EQ(readText(unit_), "standalone\n");
  EXPECT_FALSE(fs::exists(aside_));
  EXPECT_EQ(systemctl_.calls(),
            (std::vector<std::string>{"--user daemon-reload",
                                      "--user enable --now com.skeldrin.daemon.service"}));

  // A refusal is a failure even when it says the unit is not found.
  systemctl_.answer("enable", 1, "", "Failed to enable unit: Unit file not found.\n");
  // Nothing waits aside now, so the rename is skipped and this run goes straight to the two
  // commands. In bootout() the same words would count as not loaded. The error keeps the raw
  // output, newline included.
  const auto refused = QCoro::waitFor(legacy().bootstrap());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            DaemonServiceError::commandFailed(
                QStringLiteral("systemctl --user enable --now com.skeldrin.daemon.service"), 1,
                QStringLiteral("Failed to enable unit: Unit file not found.\n")));
}

}  // namespace
}  // namespace skeldrin::app::legacy_test
