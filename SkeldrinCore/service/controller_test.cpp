/*
 * These tests pin how the controller turns options into command lines and turns program output
 * into values or errors. The static text functions are checked directly against tables of inputs.
 * The rest goes through the FakeDaemon fixture, where a real process runner starts recording fakes
 * in place of the daemon and systemctl. Such a test sets a fake's reply with answer(), waits for
 * the controller's task, then compares the result and the recorded argument line. The reply has to
 * be set before the call it serves, and the recorded calls are read only after the wait.
 */
#include "SkeldrinCore/service/controller.h"
#include "SkeldrinCore/service/testing/ending.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <qcoro/qcorotask.h>

#include "SkeldrinCore/github/testing/hostile.h"
#include "SkeldrinCore/service/testing/fakes.h"

namespace skeldrin::app::controller_test {
namespace {

using testing_service::FakeSystemctl;
using testing_service::FakeTool;
using Kind = DaemonServiceError::Kind;

// Runs an event loop until the task ends, so a plain test body can use the controller's
// coroutines. The task is moved in because a QCoro::Task cannot be copied.
template <class T>
T await(QCoro::Task<T> task) {
  return QCoro::waitFor(std::move(task));
}

// Keeps order, blanks and duplicates as given, since the rows below depend on untrimmed and
// repeated entries.
QStringList list(std::initializer_list<const char*> items) {
  QStringList out;
  for (const char* i : items)
    out << QString::fromUtf8(i);
  return out;
}

// Each row compares the whole result, so the order of the arguments counts too. Rows with two
// faults fix which one is reported: the number of targets, then their shape, then the size, then
// the token.
TEST(SetupCommand, BuildsArgumentsAndInputOrTheFirstFailure) {
  // Ten targets, acme/r0 to acme/r9, are the most that setup accepts. One row uses them as they
  // are, and another adds an eleventh to go over the limit.
  const QStringList tenTargets = [] {
    QStringList t;
    for (int i = 0; i < 10; ++i)
      t << QStringLiteral("acme/r%1").arg(i);
    return t;
  }();
  // The expected value is either a command or an error, so accepted and refused options share one
  // table.
  struct Case {
    const char* name;
    SetupOptions options;
    std::expected<SetupCommand, DaemonServiceError> want;
  };
  // Options are listed as targets, size, labels, token source and force, with overcommit last;
  // rows that leave it out expect --overcommit=false. In the first row " acme/api " is trimmed,
  // "gpu, arm" becomes "gpu,arm", and the pasted " ghp_token \n" reaches standard input as
  // "ghp_token\n". The other token sources send no input at all, which is nullopt and not an empty
  // array.
  const Case cases[] = {
      {"full",
       {list({" acme/api ", "org:acme"}), 4, DaemonServiceController::parseLabels("gpu, arm"),
        TokenSource::paste(" ghp_token \n"), true},
       SetupCommand{list({"setup", "--target", "acme/api", "--target", "org:acme", "--size", "4",
                          "--labels", "gpu,arm", "--token-stdin", "--force", "--overcommit=false"}),
                    QByteArray("ghp_token\n")}},
      {"overcommit after force",
       {list({"acme/api"}), 6, {}, TokenSource::existing(), true, true},
       SetupCommand{list({"setup", "--target", "acme/api", "--size", "6", "--labels=", "--force",
                          "--overcommit"}),
                    std::nullopt}},
      // Blank labels are the default label, and a count within the plan turns overcommit off:
      // setup keeps what the command leaves out.
      {"gh and blank labels",
       {list({"acme/api"}), 1, list({" ", "\t"}), TokenSource::githubCLI(), false},
       SetupCommand{list({"setup", "--target", "acme/api", "--size", "1",
                          "--labels=", "--token-from-gh", "--overcommit=false"}),
                    std::nullopt}},
      {"existing token, 32 slots, ten targets",
       {tenTargets, 32, {}, TokenSource::existing(), false},
       [&] {
         // Every target needs its own --target flag, so this row expects 25 arguments: setup, ten
         // pairs, the size pair, --labels= and --overcommit=false.
         QStringList args{QStringLiteral("setup")};
         for (const QString& t : tenTargets)
           args << QStringLiteral("--target") << t;
         args << QStringLiteral("--size") << QStringLiteral("32") << QStringLiteral("--labels=")
              << QStringLiteral("--overcommit=false");
         // An existing token adds neither a token flag nor any input.
         return SetupCommand{args, std::nullopt};
       }()},
      {"no targets",
       {{}, 1, {}, TokenSource::existing(), false},
       std::unexpected(DaemonServiceError::targetCount(0))},
      {"eleven targets beat an invalid one",
       {tenTargets + list({"bad"}), 1, {}, TokenSource::existing(), false},
       std::unexpected(DaemonServiceError::targetCount(11))},
      {"invalid target beats invalid size",
       {list({"acme/api", " acme "}), 0, {}, TokenSource::existing(), false},
       std::unexpected(DaemonServiceError::invalidTarget(QStringLiteral("acme")))},
      {"size 33 beats empty token",
       {list({"acme/api"}), 33, {}, TokenSource::paste(" "), false},
       std::unexpected(DaemonServiceError::invalidSize(33))},
      {"size 0",
       {list({"acme/api"}), 0, {}, TokenSource::existing(), false},
       std::unexpected(DaemonServiceError::invalidSize(0))},
      {"blank pasted token",
       {list({"acme/api"}), 2, {}, TokenSource::paste(" \n\t"), false},
       std::unexpected(DaemonServiceError::emptyToken())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // setupCommand is static and starts nothing, so these rows need no fake daemon.
    EXPECT_EQ(DaemonServiceController::setupCommand(c.options), c.want);
  }
}

// A target GitHub cannot name never reaches the daemon's command line, nor a token of two lines
// its standard input.
TEST(SetupCommand, RefusesHostileTargetsAndTokens) {
  // Each hostile target follows a valid one, so the refusal can't come from the count and must
  // come from checking every entry, not just the first.
  for (const QString& target : app::testing::kHostileTargets) {
    SCOPED_TRACE(target.toStdString());
    const SetupOptions o{
        QStringList{QStringLiteral("acme/api"), target}, 1, {}, TokenSource::existing(), false};
    // The error carries the trimmed text, while targetProblems below keys its answer by the text
    // exactly as given, so a caller can look up its own entry.
    EXPECT_EQ(DaemonServiceController::setupCommand(o),
              std::unexpected(DaemonServiceError::invalidTarget(target.trimmed())));
    EXPECT_FALSE(DaemonServiceController::isValidTarget(target));
    EXPECT_EQ(DaemonServiceController::targetProblems({target}),
              (QHash<QString, QString>{{target, QStringLiteral("Use owner/repo or org:name.")}}));
  }
  for (const QString& token : app::testing::kHostileTokens) {
    SCOPED_TRACE(token.toStdString());
    // The added space and line break are ones that setup trims away, as in " ghp_token \n" above.
    // The refusal must therefore come from what is inside the token.
    const SetupOptions o{QStringList{QStringLiteral("acme/api")},
                         1,
                         {},
                         TokenSource::paste(QStringLiteral(" ") + token + QStringLiteral("\n")),
                         false};
    EXPECT_EQ(DaemonServiceController::setupCommand(o),
              std::unexpected(DaemonServiceError::tokenNotOneWord()));
  }
  EXPECT_EQ(DaemonServiceError::tokenNotOneWord().description(),
            "This token has a space or a line break inside it. Paste the token alone, on one "
            "line.");
}

// These are the exact words a user reads. Zero targets has a sentence of its own, while the other
// counts are put into the general one.
TEST(SetupCommand, ErrorTexts) {
  EXPECT_EQ(DaemonServiceError::targetCount(0).description(),
            "Pick at least one repository or organization.");
  // The limits 10 here and 32 below come from constants in the capacity and config headers, so
  // changing either constant changes these texts.
  EXPECT_EQ(DaemonServiceError::targetCount(11).description(),
            "11 targets picked: choose at most 10.");
  EXPECT_EQ(DaemonServiceError::invalidSize(33).description(),
            QString::fromUtf8("Invalid size 33: choose 1–32 runner slots."));
  EXPECT_EQ(DaemonServiceError::invalidTarget(QStringLiteral("acme")).description(),
            "Invalid target \"acme\": use owner/repo or org:name.");
}

TEST(Controller, TextRules) {
  // Spaces around a target are tolerated, upper case is allowed in names, and a repository may
  // start with a dot, as in a/.github.
  for (const char* valid : {"acme/api", " org:acme ", "Acme-1/c.d_e-f", "a/.github", "org:a-b"})
    EXPECT_TRUE(DaemonServiceController::isValidTarget(QString::fromUtf8(valid))) << valid;
  // The shape is strict: exactly one slash with text on both sides, or a lower-case org: followed
  // by a name without a slash. ORG:acme fails because the prefix is case-sensitive, although names
  // are later compared without regard to case.
  for (const char* invalid :
       {"acme/", "/api", "acme", "acme/api/x", "org:", "org:acme/x", "ORG:acme"})
    EXPECT_FALSE(DaemonServiceController::isValidTarget(QString::fromUtf8(invalid))) << invalid;

  // Only whole leading folders count. /tmp/Skeldrin.app is transient, but /tmpfoo/Skeldrin.app
  // merely shares the letters, and /home/u/tmp/Skeldrin.app has tmp further down the path.
  for (const char* transient : {"/tmp/Skeldrin.app", "/media/usb/Skeldrin.app",
                                "/run/media/u/usb/Skeldrin.app", "/mnt/x/Skeldrin.app"})
    EXPECT_TRUE(DaemonServiceController::isTransientLocation(QString::fromUtf8(transient)))
        << transient;
  // The other platform's mount and translocation folders mean nothing here.
  for (const char* lasting : {"/opt/Skeldrin.app", "/home/u/tmp/Skeldrin.app", "/volumes/x",
                              "/home/u/Applications/Skeldrin.app", "/tmpfoo/Skeldrin.app",
                              "/Volumes/x/Skeldrin.app", "/home/u/AppTranslocation/x"})
    EXPECT_FALSE(DaemonServiceController::isTransientLocation(QString::fromUtf8(lasting)))
        << lasting;
  // The fixture below puts its fake daemon at this same place inside its bundle.
  EXPECT_EQ(DaemonServiceController::bundledBinaryPath(QStringLiteral("/opt/Skeldrin.app")),
            "/opt/Skeldrin.app/Contents/Resources/bin/skeldrin");
}

// The result holds only entries with a problem, so an empty map means that the whole list can be
// used.
TEST(Controller, TargetProblems) {
  using Map = QHash<QString, QString>;
  const QString twice = QStringLiteral("Listed twice.");
  const QString shape = QStringLiteral("Use owner/repo or org:name.");
  EXPECT_EQ(DaemonServiceController::targetProblems({}), Map());
  EXPECT_EQ(DaemonServiceController::targetProblems(list({"acme/api", "org:acme"})), Map());
  // Duplicates are compared after trimming and without regard to case. The first entry stays free
  // of blame and the later one is reported, under its own untrimmed text.
  EXPECT_EQ(DaemonServiceController::targetProblems(list({"acme/api", " ACME/API "})),
            (Map{{QStringLiteral(" ACME/API "), twice}}));
  // An invalid text keeps its key as given and takes no part in the comparison.
  EXPECT_EQ(DaemonServiceController::targetProblems(list({" acme ", "acme", "org:x", "org:x"})),
            (Map{{QStringLiteral(" acme "), shape},
                 {QStringLiteral("acme"), shape},
                 {QStringLiteral("org:x"), twice}}));
}

// Splits the output into lines and gives each target the first line that names it, trimmed. Lines
// that name no target are dropped.
TEST(Controller, SetupErrorsGoToTheLongestTargetNamed) {
  using Map = QHash<QString, QString>;
  // acme/api is the start of acme/api-tools, so a simple search for the shorter name would also
  // claim the longer one's line.
  const QStringList targets = list({"acme/api", "acme/api-tools", "org:acme"});
  // The first line and "org/acme/api nope" are not credited to acme/api, because a slash stands
  // right before the name; acme/api-next is a different name. "(Acme/API) forbidden" does match,
  // without regard to case. U+2028 and the vertical tab end lines as well, so "acme/api: second
  // line" is a separate line, and it loses to the earlier match.
  const QString output = QString::fromUtf8(
      "GET /repos/acme/api: HTTP 404\n  \n\tacme/api-tools: HTTP 404: Not Found \r\n"
      "acme/api-next is fine\n(Acme/API) forbidden\u2028acme/api: second line\n"
      "org/acme/api nope\vorg:acme: not an admin");
  // The keys are spelled as in the target list, not as in the output: the line with Acme/API is
  // filed under acme/api.
  EXPECT_EQ(DaemonServiceController::setupErrorsByTarget(output, targets),
            (Map{{QStringLiteral("acme/api-tools"),
                  QStringLiteral("acme/api-tools: HTTP 404: Not Found")},
                 {QStringLiteral("acme/api"), QStringLiteral("(Acme/API) forbidden")},
                 {QStringLiteral("org:acme"), QStringLiteral("org:acme: not an admin")}}));
  EXPECT_EQ(DaemonServiceController::setupErrorsByTarget(QStringLiteral("nothing\n \n"), targets),
            Map());
}

// A bundle whose daemon program is a recording fake.
class FakeDaemon : public ::testing::Test {
 protected:
  // Without a verifier no signature is checked, which lets the unsigned fake run. The tests mostly
  // use the returned controller as a temporary, so the wait belongs in the same expression: the
  // controller is destroyed when that expression ends.
  DaemonServiceController controller(std::optional<DaemonVerifier> verifier = std::nullopt) const {
    return DaemonServiceController(daemon_.path(), std::make_shared<SystemProcessRunner>(),
                                   Systemctl(std::make_shared<SystemProcessRunner>()),
                                   std::move(verifier));
  }

  // Declared before the fake daemon, whose path is built from it. Members are destroyed in
  // reverse, so the folder also outlives the fake.
  testsupport::TempDir bundle_{"Skeldrin.app"};
  // GoogleTest builds a new fixture for each test, so no recorded call carries over from one test
  // to the next.
  FakeTool daemon_{bundle_ / "Contents/Resources/bin/skeldrin", 1};
  FakeSystemctl systemctl_;
};

// Whitespace of any kind may separate or surround the two words, but the first must be skeldrin in
// lower case and there must be no third. The error quotes the output trimmed.
TEST_F(FakeDaemon, VersionReadsExactlyTwoWords) {
  struct Case {
    std::string out;
    std::expected<QString, DaemonServiceError> want;
  };
  const Case cases[] = {
      {"skeldrin 0.3.0\n", QStringLiteral("0.3.0")},
      {"  skeldrin\n\t0.3.0  ", QStringLiteral("0.3.0")},
      {"skeldrin 0.3.0 extra\n",
       std::unexpected(DaemonServiceError::unexpectedOutput(
           QStringLiteral("skeldrin version"), QStringLiteral("skeldrin 0.3.0 extra")))},
      {"Skeldrin 0.3.0\n",
       std::unexpected(DaemonServiceError::unexpectedOutput(QStringLiteral("skeldrin version"),
                                                            QStringLiteral("Skeldrin 0.3.0")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // The reply is chosen by the command's first word and replaces the one from the previous row.
    daemon_.answer("version", 0, c.out);
    EXPECT_EQ(await(controller().bundledVersion()), c.want);
  }
  EXPECT_EQ(daemon_.calls().back(), "version");
}

// The same command is answered twice, first with a usable plan and then with JSON of the wrong
// shape.
TEST_F(FakeDaemon, CapacityDecodesOrNamesTheCommand) {
  daemon_.answer("capacity", 0, R"({"maxSlots":6,"limitedBy":"memory","warnings":["low disk"]})");
  const auto plan = await(controller().capacityPlan());
  ASSERT_TRUE(plan) << plan.error().description().toStdString();
  EXPECT_EQ(plan->maxSlots, 6);
  EXPECT_EQ(plan->warnings, std::vector<QString>{QStringLiteral("low disk")});
  EXPECT_EQ(daemon_.calls().back(), "capacity --json");

  // This is valid JSON, but an array instead of an object, so the failure comes from decoding the
  // plan and not from parsing the text.
  daemon_.answer("capacity", 0, "[1, 2]");
  const auto bad = await(controller().capacityPlan());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::unexpectedOutput);
  // The command is named with its --json flag, as it was run.
  EXPECT_TRUE(
      bad.error().description().startsWith("Unexpected output from skeldrin capacity --json: \""))
      << bad.error().description().toStdString();
  // The quoted part of the message must not repeat what the daemon printed.
  EXPECT_FALSE(bad.error().description().contains("[1, 2]"));
}

TEST_F(FakeDaemon, SetupHandsTheTokenOnStandardInputAndReturnsTheOutput) {
  daemon_.answer("setup", 0, "configured acme/api\n");
  const SetupOptions options{
      list({"acme/api"}), 2, {}, TokenSource::paste(QStringLiteral(" ghp_x ")), false};
  // The output comes back untouched, with its final line break, unlike the version, which is
  // trimmed.
  EXPECT_EQ(await(controller().setup(options)), QStringLiteral("configured acme/api\n"));
  EXPECT_EQ(daemon_.calls().back(),
            "setup --target acme/api --size 2 --labels= --token-stdin --overcommit=false");
  // The token travels only on standard input. Command-line arguments can be seen in the system's
  // process list, so the recorded call has just --token-stdin.
  EXPECT_EQ(daemon_.lastInput(), "ghp_x\n");

  // Invalid options fail before anything runs.
  const size_t before = daemon_.calls().size();
  EXPECT_EQ(await(controller().setup({{}, 2, {}, TokenSource::existing(), false})),
            std::unexpected(DaemonServiceError::targetCount(0)));
  EXPECT_EQ(daemon_.calls().size(), before);
}

TEST_F(FakeDaemon, FailedCommandsReportStandardErrorElseStandardOutput) {
  struct Case {
    std::string out, err;
    int code;
    QString want;
  };
  // Standard error wins when it has text, so "progress" is dropped in the first row. Standard
  // output is used when standard error is empty, and when both are blank the message gives the
  // exit code alone.
  const Case cases[] = {
      {"progress\n", "  GitHub said no \n", 1, "skeldrin setup failed (exit 1): GitHub said no"},
      {"only on stdout\n", "", 2, "skeldrin setup failed (exit 2): only on stdout"},
      {"\n", " \n", 3, "skeldrin setup failed with exit code 3."},
  };
  const SetupOptions options{list({"acme/api"}), 1, {}, TokenSource::existing(), false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    daemon_.answer("setup", c.code, c.out, c.err);
    const auto r = await(controller().setup(options));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::commandFailed);
    EXPECT_EQ(r.error().description(), c.want);
  }
}

// Three checks stand before a launch: the file must exist, be executable and pass the verifier
// when there is one. Each failure returns an error without starting the program.
TEST_F(FakeDaemon, MissingNotExecutableOrUntrustedProgramNeverRuns) {
  ::chmod(daemon_.path().toLocal8Bit().constData(), 0644);
  // With the execute permission gone, the file is reported just like a missing one.
  const auto notExecutable = await(controller().bundledVersion());
  EXPECT_EQ(notExecutable, std::unexpected(DaemonServiceError::binaryMissing(daemon_.path())));
  EXPECT_EQ(notExecutable.error().description(),
            "The skeldrin daemon was not found at " + daemon_.path() + ". Reinstall Skeldrin.");
  ::chmod(daemon_.path().toLocal8Bit().constData(), 0755);

  // Refuses whatever path it is given, so the outcome depends on the controller asking it and not
  // on the fake's contents.
  const DaemonVerifier refuse =
      [](const QString& path) -> std::expected<void, DaemonSignatureError> {
    return std::unexpected(
        DaemonSignatureError{DaemonSignatureError::Kind::mismatch, path,
                             QStringLiteral("the signature does not match the program")});
  };
  const auto untrusted = await(controller(refuse).bundledVersion());
  ASSERT_FALSE(untrusted);
  // The verifier's own reason ends up inside the message, in parentheses.
  EXPECT_EQ(untrusted.error().kind, Kind::untrustedBinary);
  EXPECT_EQ(untrusted.error().description(),
            "Skeldrin refused to run its background service: " + daemon_.path() +
                " is not the daemon signed by Quenvik (the signature does not match the program). "
                "Reinstall Skeldrin from skeldrin.app.");
  // A restart is refused before systemd is asked.
  EXPECT_EQ(await(controller(refuse).restartService(ServiceEndingForTests::leave())),
            std::unexpected(untrusted.error()));
  // Both lists are still empty after the version requests and the refused restart, which shows
  // that neither program was started. This holds only while no earlier step in the test runs a
  // fake successfully.
  EXPECT_TRUE(daemon_.calls().empty());
  EXPECT_TRUE(systemctl_.calls().empty());

  // The bundle folder exists but holds no file of this name, so the path itself is what fails.
  const DaemonServiceController gone(QString::fromStdString((bundle_ / "nothing").string()),
                                     std::make_shared<SystemProcessRunner>(),
                                     Systemctl(std::make_shared<SystemProcessRunner>()),
                                     std::nullopt);
  EXPECT_EQ(await(gone.bundledVersion()).error().kind, Kind::binaryMissing);
}

// The answer needs LoadState=loaded together with a unit file that is enabled, enabled-runtime or
// linked. Whether the process runs is not asked.
TEST_F(FakeDaemon, LoadedMeansInstalledAndEnabledWhetherOrNotItRuns) {
  struct Case {
    const char* name;
    int code;
    std::string out, err;
    std::expected<bool, DaemonServiceError> want;
  };
  // Errors name the full command line, while the fake records only the arguments, so the check
  // after the loop has no leading systemctl.
  const QString label = QStringLiteral(
      "systemctl --user show --property=LoadState,UnitFileState com.skeldrin.daemon.service");
  // The linked row lists the properties in reverse, so they must be read by name and not by
  // position. A nonzero exit is an error even when the output says loaded, and its detail is
  // standard error as printed, untrimmed.
  const Case cases[] = {
      {"enabled", 0, "LoadState=loaded\nUnitFileState=enabled\n", "", true},
      {"enabled for this boot", 0, "LoadState=loaded\nUnitFileState=enabled-runtime\n", "", true},
      {"linked", 0, "UnitFileState=linked\nLoadState=loaded\n", "", true},
      {"disabled", 0, "LoadState=loaded\nUnitFileState=disabled\n", "", false},
      {"not found", 0, "LoadState=not-found\nUnitFileState=\n", "", false},
      {"masked", 0, "LoadState=masked\nUnitFileState=masked\n", "", false},
      {"no user instance", 1, "", "Failed to connect to bus: No medium found\n",
       std::unexpected(DaemonServiceError::commandFailed(
           label, 1, QStringLiteral("Failed to connect to bus: No medium found\n")))},
      {"failing silently", 1, "LoadState=loaded\n", "",
       std::unexpected(DaemonServiceError::commandFailed(label, 1, QString()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    systemctl_.answer("show", c.code, c.out, c.err);
    EXPECT_EQ(await(controller().isServiceLoaded()), c.want);
  }
  EXPECT_EQ(systemctl_.calls().back(),
            "--user show --property=LoadState,UnitFileState com.skeldrin.daemon.service");
  EXPECT_EQ(DaemonServiceError::commandFailed(label, 1, QString()).description(),
            label + " failed with exit code 1.");
}

// What the unit's process does, from systemd's own words: a daemon that keeps dying (Restart=always
// puts it between starts, "activating" and "auto-restart", or starts it again) is failed, not
// starting, and keeps failing once systemd has restarted it; a failure names its exit and the
// daemon's last line.
TEST_F(FakeDaemon, TheUnitStateSaysRunningStoppedOrFailedWithWhy) {
  // Common to almost every row, so that the activity, result and restart count are what differ.
  const std::string loaded = "LoadState=loaded\nUnitFileState=linked\n";
  const std::filesystem::path errLog = std::filesystem::path(daemonErrorLog().toStdString());
  // The log ends with an empty line, which has to be skipped to reach the line that gives the
  // reason.
  testing_service::writeText(
      errLog,
      "{\"level\":\"info\",\"msg\":\"starting\"}\n"
      "skeldrin: listen tcp 127.0.0.1:8825: bind: address already in use\n\n");
  using A = ServiceUnitState::Activity;
  // keepsFailing defaults to false, so only rows where systemd has already restarted a daemon that
  // is still not running need to set it.
  struct Case {
    const char* name;
    std::string out;
    bool loaded;
    A activity;
    QString failure;
    bool keepsFailing = false;
  };
  const QString inUse =
      QStringLiteral("skeldrin: listen tcp 127.0.0.1:8825: bind: address already in use");
  // The restart count changes how a start is read: activating with no count is starting, but with
  // NRestarts=2 it is failed and keeps failing. An active daemon is running even after one
  // restart. An exit code or a signal is put into words, other results such as start-limit-hit are
  // quoted as they are, and a result of success leaves just the log line.
  const Case cases[] = {
      {"not reported", loaded, true, A::unknown, ""},
      {"running", loaded + "ActiveState=active\nSubState=running\nResult=success\n", true,
       A::running, ""},
      {"starting", loaded + "ActiveState=activating\nSubState=start\nResult=success\n", true,
       A::starting, ""},
      {"stopped by the user", loaded + "ActiveState=inactive\nSubState=dead\nResult=success\n",
       true, A::stopped, ""},
      {"between failing starts",
       loaded +
           "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\nExecMainStatus=1\n",
       true, A::failed, "exit code 1: " + inUse},
      {"between starts after a restart",
       loaded + "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\n"
                "ExecMainStatus=78\nNRestarts=3\n",
       true, A::failed, "exit code 78: " + inUse, true},
      {"started again by systemd",
       loaded + "ActiveState=activating\nSubState=start\nResult=success\nNRestarts=2\n", true,
       A::failed, inUse, true},
      {"running after one restart",
       loaded + "ActiveState=active\nSubState=running\nResult=success\nNRestarts=1\n", true,
       A::running, ""},
      {"given up after restarts",
       loaded + "ActiveState=failed\nSubState=failed\nResult=start-limit-hit\nNRestarts=5\n", true,
       A::failed, "start-limit-hit: " + inUse, true},
      {"failed for good",
       loaded + "ActiveState=failed\nSubState=failed\nResult=signal\n"
                "ExecMainStatus=9\n",
       true, A::failed, "ended by signal 9: " + inUse},
      {"stopping", loaded + "ActiveState=deactivating\nSubState=stop-sigterm\n", true, A::stopping,
       ""},
      {"not installed", "LoadState=not-found\nUnitFileState=\nActiveState=inactive\n", false,
       A::stopped, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    systemctl_.answer("show", 0, c.out);
    const auto state = await(controller().serviceState());
    // An assertion that stops the test, because the lines below read the value inside the result.
    ASSERT_TRUE(state) << state.error().description().toStdString();
    EXPECT_EQ(state->loaded, c.loaded);
    EXPECT_EQ(state->activity, c.activity);
    EXPECT_EQ(state->failure(), c.failure);
    EXPECT_EQ(state->keepsFailing(), c.keepsFailing);
    // Only stopped and failed count as down. Unknown, starting and stopping do not, since the
    // daemon may be running or about to.
    EXPECT_EQ(state->isDown(), c.activity == A::stopped || c.activity == A::failed);
  }
  EXPECT_EQ(systemctl_.calls().back(),
            "--user show --property=LoadState,UnitFileState,ActiveState,SubState,Result,"
            "ExecMainStatus,NRestarts com.skeldrin.daemon.service");

  // Without a log the exit alone; a long last line is cut.
  std::filesystem::remove(errLog);
  // The log was removed just before, so the reason has nothing to add after the exit code.
  systemctl_.answer("show", 0, loaded + "ActiveState=failed\nResult=exit-code\nExecMainStatus=2\n");
  EXPECT_EQ(await(controller().serviceState())->failure(), "exit code 2");
  // One line of 5000 characters is cut to 300, the last of which is the ellipsis: 299 from the log
  // and one for the mark.
  testing_service::writeText(errLog, std::string(5000, 'x'));
  const QString cut = await(controller().serviceState())->lastLine;
  EXPECT_EQ(cut.size(), 300);
  EXPECT_TRUE(cut.endsWith(QChar(0x2026)));

  // The reason is a line that says a failure: the daemon's records below the error level are
  // passed over, and a start systemd itself could not make quotes no log.
  struct Tail {
    const char* name;
    std::string log;
    std::string show;
    QString failure;
  };
  // Shared by the rows about an ordinary exit, so their expected texts differ only through the
  // log.
  const std::string exited = loaded + "ActiveState=failed\nResult=exit-code\nExecMainStatus=1\n";
  // In the first row the newest record is INFO and is passed over; the ERROR record before it
  // becomes "serve: config: unexpected end", its msg and err joined. INFO and WARN alone leave
  // just the exit code, and plain text that is no record is quoted whole. Exit code 203 gets
  // systemd's wording and no log line.
  const Tail tails[] = {
      {"an error record before the stop's",
       R"({"time":"t","level":"ERROR","msg":"serve","err":"config: unexpected end"})"
       "\n"
       R"({"time":"t","level":"INFO","msg":"skeldrin stopped"})"
       "\n",
       exited, "exit code 1: serve: config: unexpected end"},
      {"only records below the error level",
       R"({"level":"INFO","msg":"skeldrin stopped"})"
       "\n"
       R"({"level":"WARN","msg":"slow poll"})"
       "\n",
       exited, "exit code 1"},
      {"text the daemon wrote", "skeldrin: flag provided but not defined: -x\n", exited,
       "exit code 1: skeldrin: flag provided but not defined: -x"},
      {"systemd could not run it", R"({"level":"INFO","msg":"skeldrin stopped"})",
       loaded + "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\n"
                "ExecMainStatus=203\nNRestarts=4\n",
       "systemd could not start the daemon (exit code 203)"},
  };
  for (const Tail& t : tails) {
    SCOPED_TRACE(t.name);
    // Each row needs its own log in place of the last one: an ERROR line left over from the first
    // row would give the second a reason it must not have.
    testing_service::writeText(errLog, t.log);
    systemctl_.answer("show", 0, t.show);
    EXPECT_EQ(await(controller().serviceState())->failure(), t.failure);
  }
}

// The leave comes from the test helper, since outside tests only the gate can make one.
TEST_F(FakeDaemon, RestartReportsStandardError) {
  systemctl_.answer("restart", 0);
  EXPECT_TRUE(await(controller().restartService(ServiceEndingForTests::leave())));
  EXPECT_EQ(systemctl_.calls().back(), "--user restart com.skeldrin.daemon.service");

  // Text on standard output is not used for a failed restart, so the message falls back to the
  // exit code. A failed daemon command differs: it does quote standard output when standard error
  // is blank.
  systemctl_.answer("restart", 1, "ignored on stdout\n", "");
  EXPECT_EQ(
      await(controller().restartService(ServiceEndingForTests::leave())).error().description(),
      "systemctl --user restart com.skeldrin.daemon.service failed with exit code 1.");

  // The update's restart leaves a daemon the user stopped alone.
  systemctl_.answer("try-restart", 0);
  // systemd's try-restart acts only on a unit that is already running. Without the second argument
  // the controller uses a plain restart, as above.
  EXPECT_TRUE(await(controller().restartService(ServiceEndingForTests::leave(),
                                                DaemonServiceController::Restart::tryRestart)));
  EXPECT_EQ(systemctl_.calls().back(), "--user try-restart com.skeldrin.daemon.service");
}

// Here the search path is a single empty folder, so the fake systemctl can't be found either.
TEST_F(FakeDaemon, SystemctlIsFoundOnlyOnTheSearchPath) {
  testsupport::TempDir empty("no-tools");
  testsupport::process::ScopedEnv path("PATH", empty.path().string());
  const auto r = await(controller().isServiceLoaded());
  ASSERT_FALSE(r);
  // A program that never started has no exit code, so this is launchFailed and not commandFailed.
  EXPECT_EQ(r.error().kind, Kind::launchFailed);
  EXPECT_EQ(r.error().description(),
            "Could not run systemctl --user show --property=LoadState,UnitFileState "
            "com.skeldrin.daemon.service: systemctl was not found on the search path");
}

}  // namespace
}  // namespace skeldrin::app::controller_test
