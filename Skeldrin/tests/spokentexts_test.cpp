// Every window of the app over a made-up fleet (the main window's pages, the onboarding's steps,
// the settings' tabs and the other windows), with a screen reader's view of it: every text the
// window draws is in its accessible tree, once.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QScreen>
#include <QTest>

#include "Skeldrin/shell/testing/software.h"
#include "Skeldrin/tools/demoscene.h"
#include "Skeldrin/ui/accessibility.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/testing/spokentexts.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

struct Scene {
  const char* name;
  QStringList arguments;
};

void PrintTo(const Scene& scene, std::ostream* out) {
  *out << scene.name;
}

class SpokenTextsTest : public ::testing::TestWithParam<Scene> {
 protected:
  static void SetUpTestSuite() {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    loadFonts();
    installAccessibleButtons();
    testing_shell::useSoftwareRenderer();
    // The pointer off every window: a tooltip shows only while it hovers.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
      QCursor::setPos(screen->geometry().bottomRight());
    // As when a screen reader runs: the items that make their accessible parts only then do.
    QAccessible::setActive(true);
  }
};

TEST_P(SpokenTextsTest, EveryDrawnTextIsInTheAccessibleTree) {
  QStringList arguments{QStringLiteral("skeldrin-shell-demo")};
  arguments << GetParam().arguments;
  bool shown = false;
  const int result = showDemoScene(arguments, [&](QQuickWindow& window) {
    shown = QTest::qWaitForWindowExposed(&window, 20000);
    if (!shown) return 1;
    // Texts that arrive later (a reply on loopback) are checked too when they come in time.
    QStringList unspoken;
    const bool allSaid = skeldrin::testsupport::eventually([&] {
      unspoken = testing_ui::unspokenTexts(window);
      return unspoken.isEmpty();
    });
    EXPECT_TRUE(allSaid) << unspoken.join(u'\n').toStdString();
    // What is said twice is read once the tree has stood still for a while: a text said once
    // now may be said twice once a late reply has filled its element in. A ticking clock may
    // never let it stand still; the check runs then all the same.
    QString said = testing_ui::saidNow(window);
    QElapsedTimer still;
    still.start();
    [[maybe_unused]] const bool settled = skeldrin::testsupport::eventually([&] {
      const QString now = testing_ui::saidNow(window);
      if (now != said) {
        said = now;
        still.restart();
      }
      return still.elapsed() >= 1000;
    });
    const QStringList repeated = testing_ui::repeatedTexts(window);
    EXPECT_TRUE(repeated.isEmpty()) << repeated.join(u'\n').toStdString();
    return 0;
  });
  EXPECT_TRUE(shown) << "the window did not show";
  EXPECT_EQ(result, 0);
}

QStringList args(std::initializer_list<const char*> list) {
  QStringList out;
  for (const char* a : list)
    out << QString::fromLatin1(a);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SpokenTextsTest,
    ::testing::Values(
        Scene{"overview", args({"-page", "overview"})},
        Scene{"overview_compact", args({"-page", "overview", "-size", "compact"})},
        Scene{"attention_details", args({"-page", "overview", "-attention", "details"})},
        Scene{"runners", args({"-page", "runners"})}, Scene{"runs", args({"-page", "runs"})},
        Scene{"history", args({"-page", "history"})},
        Scene{"welcome", args({"-onboarding", "welcome"})},
        Scene{"checking", args({"-onboarding", "checking"})},
        Scene{"connect", args({"-onboarding", "connect"})},
        Scene{"connect_token", args({"-onboarding", "connect-token"})},
        Scene{"choose_target", args({"-onboarding", "target"})},
        Scene{"done", args({"-onboarding", "done"})}, Scene{"about", args({"-window", "about"})},
        Scene{"phone", args({"-window", "phone"})},
        Scene{"bug_report", args({"-window", "bugreport"})},
        Scene{"release_notes", args({"-window", "changelog"})},
        Scene{"settings_general", args({"-window", "settings", "-settingsTab", "general"})},
        Scene{"settings_fleet", args({"-window", "settings", "-settingsTab", "fleet"})},
        Scene{"settings_updates", args({"-window", "settings", "-settingsTab", "updates"})},
        Scene{"settings_updates_current",
              args({"-window", "settings", "-settingsTab", "updates", "-updates", "current"})},
        Scene{"settings_advanced", args({"-window", "settings", "-settingsTab", "advanced"})},
        Scene{"target_picker", args({"-window", "targetpicker"})}),
    [](const ::testing::TestParamInfo<Scene>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skeldrin::app
