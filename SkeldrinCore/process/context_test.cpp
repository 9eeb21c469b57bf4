/*
 * Checks which launches count as isolated, and what StoreContext::current() gathers from the live
 * process. The isolation rules run on contexts built by hand, so they do not depend on how the
 * tests were started. The tests of current() change real environment variables and write the saved
 * values back afterwards.
 */
#include "SkeldrinCore/process/context.h"

#include <gtest/gtest.h>

#include <QDir>

#include "SkeldrinCore/status/testhooks.h"

namespace skeldrin::app {
namespace {

// Puts a program path first, as real arguments have it; it does not start with "-Skeldrin", so it
// is no flag itself. The bundle identifier, flavour and data folder are fixed because
// isolationReason() does not look at them.
StoreContext contextWith(QStringList args, QMap<QString, QString> env, QString name = "Skeldrin") {
  args.prepend(QStringLiteral("/opt/Skeldrin.app/Contents/MacOS/Skeldrin"));
  return StoreContext{QStringLiteral("com.skeldrin.app"),    args, env, name, BuildFlavor::release,
                      QStringLiteral("/home/u/.local/share")};
}

TEST(StoreContext, IsolationReasons) {
  struct Case {
    const char* what;
    StoreContext context;
    std::optional<QString> reason;
  };
  // isolationReason() asks the arguments, then the variable, then the process name, then the
  // XCTest variables, and the first match gives the text. The row with both an argument and the
  // variable pins that order. SKELDRIN_ISOLATED_STORE must be exactly "1", while an XCTest
  // variable counts by its presence, even when empty.
  const Case cases[] = {
      {"ordinary launch", contextWith({}, {{"HOME", "/home/u"}}), std::nullopt},
      {"tour argument", contextWith({"-SkeldrinUITour"}, {}), "launched with -SkeldrinUITour"},
      {"preview argument", contextWith({"-daemonURL", "x", "-SkeldrinOverviewPreviewData"}, {}),
       "launched with -SkeldrinOverviewPreviewData"},
      {"case differs at the start", contextWith({"-skeldrinUITour", "-skeldrinPreview"}, {}),
       std::nullopt},
      {"Preview without the start", contextWith({"-Preview", "--SkeldrinPreview"}, {}),
       std::nullopt},
      {"variable is 1", contextWith({}, {{"SKELDRIN_ISOLATED_STORE", "1"}}),
       "SKELDRIN_ISOLATED_STORE=1"},
      {"variable is another value", contextWith({}, {{"SKELDRIN_ISOLATED_STORE", "true"}}),
       std::nullopt},
      {"variable is empty", contextWith({}, {{"SKELDRIN_ISOLATED_STORE", ""}}), std::nullopt},
      {"argument wins over variable",
       contextWith({"-SkeldrinUITour"}, {{"SKELDRIN_ISOLATED_STORE", "1"}}),
       "launched with -SkeldrinUITour"},
      {"xctest host", contextWith({}, {}, "xctest"), "running unit tests"},
      {"package tests host", contextWith({}, {}, "SkeldrinPackageTests"), "running unit tests"},
      {"our test program", contextWith({}, {}, "core_process_test"), "running unit tests"},
      {"test bundle variable, empty", contextWith({}, {{"XCTestBundlePath", ""}}),
       "running unit tests"},
      {"name only contains test", contextWith({}, {}, "Skeldrin_tester"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.context.isolationReason(), c.reason) << c.what;
  }
}

TEST(StoreContext, IsolationFlag) {
  EXPECT_TRUE(StoreContext::isIsolationFlag("-SkeldrinUITour"));
  EXPECT_TRUE(StoreContext::isIsolationFlag("-SkeldrinPreview"));
  EXPECT_TRUE(StoreContext::isIsolationFlag("-SkeldrinRunnersPreviewX"));
  // The tour argument must match whole, and this one has no "Preview" either, so neither rule
  // takes it.
  EXPECT_FALSE(StoreContext::isIsolationFlag("-SkeldrinUITourX"));
  EXPECT_FALSE(StoreContext::isIsolationFlag("SkeldrinPreview"));
  EXPECT_FALSE(StoreContext::isIsolationFlag("-Skeldrinpreview"));
}

TEST(StoreContext, CurrentTestProgramIsIsolatedWithoutTheVariable) {
  const QByteArray saved = qgetenv("SKELDRIN_ISOLATED_STORE");
  // With the variable set to 1, isolationReason() would answer with it before it reached the
  // process name.
  qunsetenv("SKELDRIN_ISOLATED_STORE");
  const StoreContext c = StoreContext::current();
  // The context is a snapshot, so writing the variable back here does not change what is checked
  // below.
  qputenv("SKELDRIN_ISOLATED_STORE", saved);

  // This is the test executable's file name; its "_test" ending is what isolates the process.
  EXPECT_EQ(c.processName, "core_process_test");
  EXPECT_FALSE(c.environment.contains("SKELDRIN_ISOLATED_STORE"));
  EXPECT_EQ(c.isolationReason(), "running unit tests");
  // A program outside any bundle has no identifier.
  EXPECT_EQ(c.bundleID, std::nullopt);
  EXPECT_FALSE(c.arguments.isEmpty());
  // Holds only when the run sets XDG_DATA_HOME to an absolute folder; otherwise appSupport falls
  // back to ~/.local/share and the two differ.
  EXPECT_EQ(c.appSupport, qEnvironmentVariable("XDG_DATA_HOME"));
}

TEST(StoreContext, CurrentFollowsTheEnvironment) {
  const QByteArray saved = qgetenv("XDG_DATA_HOME");
  const QString fallback = QDir::homePath() + QStringLiteral("/.local/share");
  // Only an absolute folder counts, as the daemon reads it: both then find the same vault file.
  struct Case {
    const char* value;
    QString appSupport;
  } cases[] = {
      {"/tmp/skeldrin-elsewhere", QStringLiteral("/tmp/skeldrin-elsewhere")},
      {"relative/data", fallback},
      {"./data", fallback},
      {"", fallback},
  };
  for (const Case& c : cases) {
    qputenv("XDG_DATA_HOME", c.value);
    const StoreContext context = StoreContext::current();
    EXPECT_EQ(context.appSupport, c.appSupport) << c.value;
    // The environment map keeps the raw value even where appSupport has fallen back.
    EXPECT_EQ(context.environment.value("XDG_DATA_HOME"), QString::fromUtf8(c.value));
  }
  qputenv("XDG_DATA_HOME", saved);
}

// One switch tells a build for tests from one for users, whatever the build's type: a packager's
// RelWithDebInfo build is the release flavour.
TEST(BuildFlavorTest, FollowsTheTestHooksNotTheBuildType) {
  // Fails if a build is the release flavour yet allows loopback HTTP, or the reverse.
  EXPECT_EQ(currentBuildFlavor(),
            loopbackHTTPAllowed() ? BuildFlavor::developer : BuildFlavor::release);
}

}  // namespace
}  // namespace skeldrin::app
