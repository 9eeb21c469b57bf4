/*
 * Checks registering, unregistering, unmasking and status of the daemon's systemd user unit
 * against real files and links in temporary folders. A fake systemctl supplies canned answers and
 * records its command lines, so the tests can compare both the state on disk and the order of the
 * calls. Most tests set up a unit file in a bundle and something at the unit path, run one
 * coroutine to its end with waitFor, then look at the link, the error and the calls. The rest pin
 * the text of the unit file, the error codes and the choice of the unit folder.
 */
#include "SkeldrinCore/service/loginitem.h"
#include "SkeldrinCore/service/testing/ending.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "SkeldrinCore/service/testing/fakes.h"
#include "tests/support/process/process.h"

namespace skeldrin::app::loginitem_test {
namespace {

using testing_service::FakeSystemctl;
using testing_service::writeText;
namespace fs = std::filesystem;

class UnitAgent : public ::testing::Test {
 protected:
  // The program named here is outside the bundle on purpose, so the first registration in a test
  // has to rewrite the unit file before linking it.
  UnitAgent() { writeText(unitFile_, "[Service]\nExecStart=/opt/x serve --log-files\n"); }

  // A new agent per call loses nothing: it holds paths and a Systemctl, while the registration
  // itself lives in the file system and in systemctl's answers. The fake is not handed over here;
  // the real process runner is what reaches it.
  SystemdUnitAgent agent() const {
    return SystemdUnitAgent(QString::fromStdString(unitFile_.string()),
                            QString::fromStdString(unitFolder_.string()),
                            Systemctl(std::make_shared<SystemProcessRunner>()));
  }
  // Must stay equal to the agent's unitPath(), since the tests plant and inspect links here behind
  // the agent's back.
  fs::path link() const { return unitFolder_ / "com.skeldrin.daemon.service"; }

  testsupport::TempDir bundle_{"Skeldrin.app"};
  testsupport::TempDir config_{"config"};
  // Built from bundle_ and, on the next line, config_, so both temporary folders have to be
  // declared first: members are initialised in declaration order.
  fs::path unitFile_ = bundle_ / "Contents/Library/systemd/com.skeldrin.daemon.service";
  // Not created by the fixture. A test that needs something at the unit path makes the folder
  // itself; otherwise registering has to make it.
  fs::path unitFolder_ = config_ / "systemd/user";
  FakeSystemctl systemctl_;
};

// Pins the order in which status decides: a missing unit file wins over everything, then a mask
// from either systemctl or the unit folder, and an enabled answer counts only together with a link
// to this bundle's unit.
TEST_F(UnitAgent, StatusFromTheBundleTheLinkAndIsEnabled) {
  enum class Link { none, ours, elsewhere, regularFile, mask };
  struct Case {
    const char* name;
    bool unitInBundle;
    Link link;
    int code;
    std::string answer;
    DaemonAgentState want;
  };
  // The answer alone does not settle a case. "enabled" gives notFound without the unit file,
  // enabled with our link, and notRegistered with another copy's link or a regular file. An empty
  // answer gives requiresApproval when the unit path links to /dev/null.
  const Case cases[] = {
      {"bundle lacks the unit", false, Link::ours, 0, "enabled\n", DaemonAgentState::notFound},
      {"enabled", true, Link::ours, 0, "enabled\n", DaemonAgentState::enabled},
      {"enabled for this boot", true, Link::ours, 0, "enabled-runtime\n",
       DaemonAgentState::enabled},
      {"linked but not enabled", true, Link::ours, 1, "linked\n", DaemonAgentState::notRegistered},
      {"disabled", true, Link::ours, 1, "disabled\n", DaemonAgentState::notRegistered},
      {"masked for this boot", true, Link::ours, 1, "masked-runtime\n",
       DaemonAgentState::requiresApproval},
      {"masked without a link", true, Link::none, 1, "masked\n",
       DaemonAgentState::requiresApproval},
      {"masked in the unit folder", true, Link::mask, 1, "", DaemonAgentState::requiresApproval},
      {"nothing installed", true, Link::none, 1, "", DaemonAgentState::notRegistered},
      {"another copy's unit", true, Link::elsewhere, 0, "enabled\n",
       DaemonAgentState::notRegistered},
      {"the standalone unit", true, Link::regularFile, 0, "enabled\n",
       DaemonAgentState::notRegistered},
  };
  testsupport::TempDir other("other-copy");
  writeText(other / "com.skeldrin.daemon.service", "[Service]\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's link but not the file it points to, so create_symlink below
    // finds the name free.
    fs::remove_all(unitFolder_);
    fs::create_directories(unitFolder_);
    if (c.unitInBundle)
      writeText(unitFile_, "[Service]\n");
    else
      fs::remove(unitFile_);
    switch (c.link) {
      case Link::none:
        break;
      case Link::ours:
        fs::create_symlink(unitFile_, link());
        break;
      case Link::elsewhere:
        fs::create_symlink(other / "com.skeldrin.daemon.service", link());
        break;
      case Link::regularFile:
        writeText(link(), "[Service]\n");
        break;
      case Link::mask:
        fs::create_symlink("/dev/null", link());
        break;
    }
    systemctl_.answer("is-enabled", c.code, c.answer);
    EXPECT_EQ(QCoro::waitFor(agent().status()), c.want);
  }
  // The last case has its unit file, so it gets as far as the query; without that file status
  // returns before running systemctl.
  EXPECT_EQ(systemctl_.calls().back(), "--user is-enabled com.skeldrin.daemon.service");
}

TEST_F(UnitAgent, RegisterLinksReloadsAndEnablesUnregisterTakesItBack) {
  auto a = agent();
  ASSERT_TRUE(QCoro::waitFor(a.registerService(ServiceEndingForTests::leave())));
  ASSERT_TRUE(fs::is_symlink(link()));
  EXPECT_EQ(fs::read_symlink(link()), unitFile_);
  // No try-restart appears although the unit file was rewritten: nothing was linked at that
  // moment, so no other place's daemon could have been running from this unit.
  EXPECT_EQ(systemctl_.calls(), (std::vector<std::string>{
                                    "--user daemon-reload",
                                    "--user enable --now com.skeldrin.daemon.service",
                                }));
  systemctl_.answer("is-enabled", 0, "enabled\n");
  EXPECT_EQ(QCoro::waitFor(a.status()), DaemonAgentState::enabled);

  // Registering again keeps the link.
  ASSERT_TRUE(QCoro::waitFor(a.registerService(ServiceEndingForTests::leave())));
  // The unit file now has the wanted text and the link already matches, so the second call neither
  // rewrites nor relinks.
  EXPECT_EQ(fs::read_symlink(link()), unitFile_);

  ASSERT_TRUE(QCoro::waitFor(a.unregisterService(ServiceEndingForTests::leave())));
  // symlink_status looks at the link itself. A plain exists would follow it and also report false
  // for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  const auto calls = systemctl_.calls();
  // Just the last two calls are compared, because unregistering first asks is-enabled to learn
  // whether the unit is masked.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"--user disable --now com.skeldrin.daemon.service",
                                      "--user daemon-reload"}));
}

TEST_F(UnitAgent, RegisterMovesALinkToAnotherCopyButNotAnotherUnitFile) {
  testsupport::TempDir other("other-copy");
  fs::create_directories(unitFolder_);
  // The target is not created, so this link dangles. Registering must recognise it as a link
  // rather than by existence, or creating the new link would fail on the taken name.
  fs::create_symlink(other / "com.skeldrin.daemon.service", link());
  ASSERT_TRUE(QCoro::waitFor(agent().registerService(ServiceEndingForTests::leave())));
  EXPECT_EQ(fs::read_symlink(link()), unitFile_);

  fs::remove(link());
  // A regular file is somebody else's unit: registering fails before it runs systemctl, and the
  // content must survive.
  writeText(link(), "standalone\n");
  const auto refused = QCoro::waitFor(agent().registerService(ServiceEndingForTests::leave()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, LoginItemError::kFailed);
  EXPECT_FALSE(fs::is_symlink(link()));
  EXPECT_EQ(testing_service::readText(link()), "standalone\n");
}

TEST_F(UnitAgent, FailedRegistrationTakesTheLinkBackUnlessTheUnitIsMasked) {
  systemctl_.answer("enable", 1, "", "Failed to enable unit: Access denied\n");
  const auto failed = QCoro::waitFor(agent().registerService(ServiceEndingForTests::leave()));
  ASSERT_FALSE(failed);
  // The message is built from stderr, which is preferred over stdout whenever it is not empty.
  EXPECT_EQ(failed.error(),
            (LoginItemError{LoginItemError::kFailed,
                            "systemctl --user enable --now com.skeldrin.daemon.service failed "
                            "(exit 1): Failed to enable unit: Access denied"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  // The second reload follows the removal of the link, so that systemd forgets the unit it had
  // just been shown.
  EXPECT_EQ(systemctl_.calls().back(), "--user daemon-reload");

  systemctl_.answer("enable", 1, "", "Failed to enable unit: Unit file is masked.\n");
  // This answer, not the wording of enable's error, is what turns the failure into kDeniedByUser.
  // That path returns before the clean-up, which is why the link stays.
  systemctl_.answer("is-enabled", 1, "masked-runtime\n");
  const auto masked = QCoro::waitFor(agent().registerService(ServiceEndingForTests::leave()));
  ASSERT_FALSE(masked);
  EXPECT_TRUE(masked.error().isDeniedByUser());
  EXPECT_TRUE(fs::is_symlink(link()));

  // A mask link where the unit goes is never replaced.
  fs::remove(link());
  fs::create_symlink("/dev/null", link());
  EXPECT_TRUE(QCoro::waitFor(agent().registerService(ServiceEndingForTests::leave()))
                  .error()
                  .isDeniedByUser());
  EXPECT_EQ(fs::read_symlink(link()), "/dev/null");

  // The mask is still in place, yet the result is isNotFound: the check for the bundle's unit file
  // comes before the check for a mask.
  fs::remove(unitFile_);
  EXPECT_TRUE(
      QCoro::waitFor(agent().registerService(ServiceEndingForTests::leave())).error().isNotFound());
}

// A registration that fails leaves no folder behind that it made, and keeps those it found.
TEST_F(UnitAgent, AFailedRegistrationLeavesNoFolderItMade) {
  // Failing at the reload means the folders and the link have already been made, so both have to
  // be undone.
  systemctl_.answer("daemon-reload", 1, "", "Failed to connect to bus: No medium found\n");
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "folder there before" : "no folder before");
    // Clears the systemd folder too, so the first round has two folders to make and take back:
    // systemd/user, then systemd. The deepest must go first, since rmdir removes empty folders
    // only.
    fs::remove_all(config_ / "systemd");
    if (existed) fs::create_directories(unitFolder_);
    ASSERT_FALSE(QCoro::waitFor(agent().registerService(ServiceEndingForTests::leave())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
    // In the second round the folder is left empty as well, but it was there before the call and
    // so is not on the list of folders to remove.
    EXPECT_EQ(fs::exists(unitFolder_), existed);
    EXPECT_EQ(fs::exists(config_ / "systemd"), existed);
    EXPECT_TRUE(fs::exists(config_.path()));
  }
}

TEST_F(UnitAgent, ApprovalUnmasksTheUnit) {
  auto a = agent();
  QCoro::waitFor(a.openSystemSettings());
  // With no mask link at the unit path beforehand, unmasking is the last step and no registration
  // follows.
  EXPECT_EQ(systemctl_.calls().back(), "--user unmask com.skeldrin.daemon.service");
}

TEST_F(UnitAgent, ApprovalRegistersAgainWhenTheMaskHadReplacedTheLink) {
  // As systemctl does: unmask deletes the mask link in the unit folder, and nothing else.
  systemctl_.onCall("unmask", "[ \"$(readlink '" + link().string() + "')\" = /dev/null ] && rm '" +
                                  link().string() + "'");
  // With mask --force the unit path is a mask before unmask and empty after it, so the agent
  // links, reloads and enables. With mask --runtime our link is there throughout, so unmask is the
  // whole work.
  struct Case {
    const char* name;
    bool maskReplacedTheLink;  // mask --force; else masked for this boot, the link kept
    std::vector<std::string> calls;
  } cases[] = {
      {"mask --force",
       true,
       {"--user unmask com.skeldrin.daemon.service", "--user daemon-reload",
        "--user enable --now com.skeldrin.daemon.service"}},
      {"mask --runtime", false, {"--user unmask com.skeldrin.daemon.service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(unitFolder_);
    fs::create_directories(unitFolder_);
    fs::create_symlink(c.maskReplacedTheLink ? fs::path("/dev/null") : unitFile_, link());
    // The calls pile up in this file; deleting it lets each case compare its own list from the
    // start.
    fs::remove(systemctl_.callsFile());
    QCoro::waitFor(agent().openSystemSettings());
    ASSERT_TRUE(fs::is_symlink(link()));
    EXPECT_EQ(fs::read_symlink(link()), unitFile_);
    EXPECT_EQ(systemctl_.calls(), c.calls);
  }
}

TEST_F(UnitAgent, AStopLeavesAMaskedUnitAndSaysSo) {
  fs::create_directories(unitFolder_);
  fs::create_symlink("/dev/null", link());
  systemctl_.answer("is-enabled", 1, "masked\n");
  // The disable and the reload still run and succeed; the error comes at the very end because the
  // mask outlives them. The mask link is not ours by isLinked, so it is not removed.
  const auto stopped = QCoro::waitFor(agent().unregisterService(ServiceEndingForTests::leave()));
  ASSERT_FALSE(stopped) << "the unit is still masked";
  EXPECT_EQ(stopped.error().code, LoginItemError::kFailed);
  EXPECT_TRUE(stopped.error().message.contains("masked")) << stopped.error().message.toStdString();
  EXPECT_EQ(fs::read_symlink(link()), "/dev/null") << "the user's mask stays";
}

// The unit the app writes for a bundle's place is the one the install writes there: a unit of
// another place (a moved bundle) becomes, byte for byte, what the install would have written, and
// one the install wrote is left as it is, whatever the path holds that systemd reads specially
// (blanks, % and $).
TEST(UnitText, TheAppWritesTheUnitTheInstallWrites) {
  // Runs the separate renderer program and returns what it prints. The exit code is checked with
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  const auto installed = [](const fs::path& daemon) {
    const auto run = testsupport::process::Run(SKELDRIN_RENDER_UNIT, {daemon.string()});
    EXPECT_EQ(run.code, 0) << run.err;
    return run.out;
  };
  for (const char* place : {"plain", "my apps", "100%", "$HOME and ${x}"}) {
    SCOPED_TRACE(place);
    testsupport::TempDir tmp("unit-text");
    const fs::path bundle = tmp / place / "Skeldrin.app";
    const fs::path unitFile = bundle / "Contents/Library/systemd/com.skeldrin.daemon.service";
    const fs::path daemon = bundle / "Contents/Resources/bin/skeldrin";
    writeText(unitFile,
              installed(tmp / "first place/Skeldrin.app/Contents/Resources/bin/skeldrin"));

    FakeSystemctl systemctl;
    SystemdUnitAgent agent(QString::fromStdString(unitFile.string()),
                           QString::fromStdString((tmp / "units").string()),
                           Systemctl(std::make_shared<SystemProcessRunner>()));
    // The unit file names the first place's daemon here, so this call has to rewrite it for the
    // current place.
    ASSERT_TRUE(QCoro::waitFor(agent.registerService(ServiceEndingForTests::leave())));
    const std::string here = installed(daemon);
    EXPECT_EQ(testing_service::readText(unitFile), here);
    // The daemon file does not exist in this bundle, so there is no canonical path to compare. The
    // answer rests on ExecStart reading back exactly daemonPath(), blanks, % and $ included.
    EXPECT_FALSE(agent.namesAnotherPlace());

    // The install's own unit for this place is left alone, as in a bundle nobody may write to.
    writeText(unitFile, here);
    // Takes write permission from the folder around the unit file. Registering still succeeds
    // because equal text makes writeUnit return before it saves.
    fs::permissions(unitFile.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    const auto again = QCoro::waitFor(agent.registerService(ServiceEndingForTests::leave()));
    // Restored before the checks, so that the temporary folder can be deleted whatever they find.
    fs::permissions(unitFile.parent_path(), fs::perms::owner_all);
    EXPECT_TRUE(again) << again.error().message.toStdString();
    EXPECT_EQ(testing_service::readText(unitFile), here);
  }
  // A path no unit can start is refused, not written.
  for (const char* path :
       {"/home/u/two\nlines/skeldrin", "/home/u/\"q\"/skeldrin", "/home/u/back\\slash/skeldrin"}) {
    EXPECT_FALSE(SystemdUnitAgent::unitText(QString::fromUtf8(path))) << path;
  }
}

// Whether the unit registered is another place's: the launch then registers this copy.
TEST_F(UnitAgent, TheRegisteredUnitNamesAnotherPlace) {
  enum class Link {
    none,
    ours,
    oursByAnotherPath,
    oursNamingElsewhere,
    elsewhere,
    dangling,
    regularFile,
    mask
  };
  // Two different reasons give true: the link leads to a unit file that is not this bundle's, or
  // it is this bundle's but starts a daemon elsewhere. A regular file or a mask is no registration
  // of the app's, so both give false.
  const struct {
    const char* name;
    Link link;
    bool want;
  } cases[] = {
      {"nothing registered", Link::none, false},
      {"this copy's unit", Link::ours, false},
      {"this copy's daemon through a linked folder", Link::oursByAnotherPath, false},
      {"this copy's unit naming the first place's daemon", Link::oursNamingElsewhere, true},
      {"another copy's unit", Link::elsewhere, true},
      {"a copy since deleted", Link::dangling, true},
      {"the standalone unit", Link::regularFile, false},
      {"a mask", Link::mask, false},
  };
  const fs::path daemon = bundle_ / "Contents/Resources/bin/skeldrin";
  // The daemon has to exist for the linked-folder case: canonicalFilePath is empty for a missing
  // file, and the two spellings could then not be matched.
  writeText(daemon, "#!/bin/sh\n");
  testsupport::TempDir other("other-copy");
  const fs::path alias = other / "alias.app";
  fs::create_directory_symlink(bundle_.path(), alias);
  writeText(other / "com.skeldrin.daemon.service", "[Service]\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(unitFolder_);
    fs::create_directories(unitFolder_);
    // Cases not named here keep this bundle's own daemon in the unit file, so their result depends
    // on what stands at the unit path alone.
    const fs::path named = c.link == Link::oursNamingElsewhere ? fs::path("/opt/x")
                           : c.link == Link::oursByAnotherPath
                               ? alias / "Contents/Resources/bin/skeldrin"
                               : daemon;
    writeText(unitFile_, "[Service]\nExecStart=" + named.string() + " serve --log-files\n");
    switch (c.link) {
      case Link::none:
        break;
      // These three plant the same link and differ just in the program written to the unit file
      // above.
      case Link::ours:
      case Link::oursByAnotherPath:
      case Link::oursNamingElsewhere:
        fs::create_symlink(unitFile_, link());
        break;
      case Link::elsewhere:
        fs::create_symlink(other / "com.skeldrin.daemon.service", link());
        break;
      case Link::dangling:
        // The target is absent on purpose: a link to a deleted copy still counts as another
        // place's registration.
        fs::create_symlink(other / "gone.service", link());
        break;
      case Link::regularFile:
        writeText(link(), "[Service]\n");
        break;
      case Link::mask:
        fs::create_symlink("/dev/null", link());
        break;
    }
    EXPECT_EQ(agent().namesAnotherPlace(), c.want);
  }
}

// Plain numbers are used so that a changed constant fails here. 7 lies between the two not-found
// codes and must not match, which rules out a range test.
TEST(LoginItemError, Codes) {
  EXPECT_TRUE((LoginItemError{6, {}}).isNotFound());
  EXPECT_TRUE((LoginItemError{8, {}}).isNotFound());
  EXPECT_FALSE((LoginItemError{7, {}}).isNotFound());
  EXPECT_TRUE((LoginItemError{11, {}}).isDeniedByUser());
  EXPECT_TRUE((LoginItemError{12, {}}).isAlreadyRegistered());
  EXPECT_EQ((LoginItemError{3, QStringLiteral("m")}), (LoginItemError{3, QStringLiteral("m")}));
}

TEST(UnitFolder, FollowsXdgConfigHomeElseHome) {
  EXPECT_EQ(userUnitFolder({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}}),
            "/cfg/systemd/user");
  // A relative XDG_CONFIG_HOME is ignored, as if it were unset, and the folder falls back to
  // .config under HOME.
  EXPECT_EQ(userUnitFolder({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}}),
            "/home/u/.config/systemd/user");
  EXPECT_EQ(userUnitFolder({{"HOME", "/home/u"}}), "/home/u/.config/systemd/user");
  EXPECT_EQ(SystemdUnitAgent::bundledUnitFile(QStringLiteral("/opt/Skeldrin.app")),
            "/opt/Skeldrin.app/Contents/Library/systemd/com.skeldrin.daemon.service");
}

}  // namespace
}  // namespace skeldrin::app::loginitem_test
