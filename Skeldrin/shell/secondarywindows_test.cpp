// The app's secondary windows as the app opens them, on a desktop: a window manager (openbox) and
// a bar along the top (the tray host's), on the X server the test runs on (1280x800, and
// 1440x900 in a second run). Each opens centred over the window it was opened from, or over the
// screen, wholly inside the screen's available area, with all of its content inside it; Escape
// and Ctrl+W close each one, after an open popup has taken Escape for itself.

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/notifier.h"
#include "Skeldrin/shell/testing/itemtree.h"
#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/shell/windowmanager.h"
#include "Skeldrin/ui/appearance.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/diagnostics/bugreportmodel.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/runner.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/service/testing/loginitem.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/status/transport.h"
#include "tests/support/http/server.h"
#include "tests/support/process/openbox.h"
#include "tests/support/process/process.h"
#include "tests/support/process/traybar.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

namespace process = testsupport::process;
using namespace std::chrono_literals;
using testing_shell::click;
using testing_shell::press;

constexpr int backstopMs = 20000;

std::vector<std::string> desktopEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"DISPLAY", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                           "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

std::string describe(const QRect& r) {
  return QString::asprintf("%dx%d at %d,%d", r.width(), r.height(), r.x(), r.y()).toStdString();
}

// Whether an item lies inside a view that scrolls (its content may run past the window).
bool scrolls(const QQuickItem* item) {
  for (const QQuickItem* at = item->parentItem(); at != nullptr; at = at->parentItem())
    if (at->inherits("QQuickFlickable")) return true;
  return false;
}

// The items a user reads or uses, shown, outside what scrolls: texts and what takes the focus.
void shownControls(QQuickItem* item, std::vector<QQuickItem*>& out) {
  if (!item->isVisible() || item->opacity() == 0) return;
  if (item->inherits("QQuickFlickable")) {
    out.push_back(item);
    return;
  }
  if (item->width() > 0 && item->height() > 0 &&
      (item->activeFocusOnTab() || item->inherits("QQuickText")))
    out.push_back(item);
  for (QQuickItem* child : item->childItems())
    shownControls(child, out);
}

class SecondaryWindowsTest : public ::testing::Test {
 protected:
  // One desktop for the suite: openbox, and the tray host's bar, which the screen's available
  // area leaves out.
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the X server isolated gives";
    const std::vector<std::string> env = desktopEnvironment();
    windowManager_ = new process::Openbox(env);
    ASSERT_TRUE(windowManager_->WaitReady(60s))
        << "openbox did not take the screen: " << windowManager_->Err();
    bar_ = new process::TrayBar(env);
    ASSERT_TRUE(bar_->WaitReady(60s)) << "the tray host showed no bar: " << bar_->State();
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return screen->availableGeometry().top() > screen->geometry().top(); }, backstopMs))
        << "the bar reserved no room: " << bar_->State();
  }
  static void TearDownTestSuite() {
    delete bar_;
    delete windowManager_;
    bar_ = nullptr;
    windowManager_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(daemon.Start());
    // A dashboard on the local network: the phone window shows its code, its tallest content.
    daemon.Answer({200, R"({"host":"mini","dashboardURL":"http://192.168.1.20:8825/",
                            "lanURLs":["http://192.168.1.20:8825/"]})"});
    defaults.setString(pref::daemonURL.key, QString::fromStdString(daemon.URL()));
    defaults.set(pref::settingsTab, QStringLiteral("fleet"));
    fleet = std::make_unique<FleetModel>(defaults, nullptr, BuildFlavor::developer);
    QCoro::waitFor(fleet->refresh());
    report = std::make_unique<BugReportModel>(BugReportModel::Parts{
        SupportClient(QUrl(QString::fromStdString(daemon.URL())), makeEphemeralSession()),
        "1.4.0 (140)", "Debian GNU/Linux 12 (bookworm), kernel 6.1.0", "x86_64",
        []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("{}"); }});
    service.setTargets({"acme/web", "org:tools"});
    installUiKit(engine);
    windows = std::make_unique<WindowManager>(&engine, WindowManager::appWindows());
    AppEnvironment::install({.fleet = fleet.get(),
                             .service = &service,
                             .bugReport = report.get(),
                             .windows = windows.get(),
                             .preferences = &defaults,
                             .appearance = &appearance,
                             .notifier = &notifier});
  }
  void TearDown() override {
    windows.reset();
    AppEnvironment::install({});
  }

  // Opens the window with this id (from opener, when given) and waits until the window manager
  // has framed it and handed it the keyboard.
  QQuickWindow* open(const QString& id, QQuickItem* opener = nullptr) {
    windows->open(id, opener);
    QQuickWindow* window = windows->window(id);
    EXPECT_NE(window, nullptr) << id.toStdString();
    if (window == nullptr) return nullptr;
    EXPECT_TRUE(QTest::qWaitForWindowActive(window, backstopMs)) << id.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->frameMargins().top() > 0; }, backstopMs))
        << id.toStdString() << " has no frame";
    return window;
  }

  // The window lies wholly inside the available area, centred over the frame of over (or the
  // area) unless an edge of the area stopped it, and every text and control it shows is inside
  // it.
  static void expectPlaced(QQuickWindow* window, QWindow* over) {
    const std::string id = window->objectName().toStdString();
    QScreen* screen = window->screen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    const QPoint centre = over != nullptr ? over->frameGeometry().center() : area.center();
    // Centred, in each direction where no edge of the area stopped it.
    const auto placed = [&](const QRect& frame) {
      const QPoint off = frame.center() - centre;
      const bool xStopped = frame.left() <= area.left() || frame.right() >= area.right();
      const bool yStopped = frame.top() <= area.top() || frame.bottom() >= area.bottom();
      return area.contains(frame) && (xStopped || std::abs(off.x()) <= 2) &&
             (yStopped || std::abs(off.y()) <= 2);
    };
    // As the window manager has the frame by now, or soon.
    EXPECT_TRUE(QTest::qWaitFor([&] { return placed(window->frameGeometry()); }, 20000))
        << id << " is " << describe(window->frameGeometry()) << ", the available area "
        << describe(area) << ", centred over " << centre.x() << "," << centre.y();

    // Its content may still be settling (the sheet's chips come once it has read the targets).
    const auto outside = [window] {
      std::vector<QQuickItem*> controls;
      shownControls(window->contentItem(), controls);
      const QRectF inside = QRectF(0, 0, window->width(), window->height()).adjusted(-1, -1, 1, 1);
      std::string out;
      for (QQuickItem* item : controls) {
        if (scrolls(item)) continue;
        const QRectF at = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        if (inside.contains(at)) continue;
        out += std::string(item->metaObject()->className()) + " \"" +
               item->property("text").toString().toStdString() + "\" " +
               item->objectName().toStdString() + " is at " + describe(at.toAlignedRect()) + "; ";
      }
      return out.empty() ? out
                         : out + "in a window of " + std::to_string(window->width()) + "x" +
                               std::to_string(window->height());
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return outside().empty(); }, 20000))
        << id << ": " << outside();
  }

  static inline process::Openbox* windowManager_ = nullptr;
  static inline process::TrayBar* bar_ = nullptr;

  testsupport::http::Server daemon;
  Preferences defaults{Preferences::InMemory{}, {"Skeldrin"}};
  Appearance appearance{&defaults, nullptr, Theme::instance()};
  FleetNotifier notifier{std::make_shared<DBusNotificationSink>()};
  std::unique_ptr<FleetModel> fleet;
  std::unique_ptr<BugReportModel> report;
  // Two targets: the Repositories sheet shows them as chips once it has read them.
  QTemporaryDir dir;
  ServiceSetupModel service{testing_service::agentIn(dir)};
  QQmlEngine engine;
  std::unique_ptr<WindowManager> windows;
};

TEST_F(SecondaryWindowsTest, EachOpensCentredInsideTheAvailableAreaWithAllItsContent) {
  // From the tray, with no window of the app on screen: over the screen.
  QQuickWindow* settings = open("settings");
  ASSERT_NE(settings, nullptr);
  expectPlaced(settings, nullptr);

  // From a button of the settings window: over that window.
  QQuickItem* edit = testing_shell::findItem(settings->contentItem(), "editTargets");
  ASSERT_NE(edit, nullptr);
  click(edit);
  QQuickWindow* sheet = windows->window("target-picker");
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowActive(sheet, backstopMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->frameMargins().top() > 0; }, backstopMs));
  expectPlaced(sheet, settings);
  sheet->close();
  settings->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(settings, backstopMs));

  // From a menu while the settings window has the keyboard: over it.
  for (const char* id : {"bug-report", "changelog", "phone-qr", "about"}) {
    QQuickWindow* window = open(id);
    ASSERT_NE(window, nullptr) << id;
    expectPlaced(window, settings);
    window->close();
    settings->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(settings, backstopMs)) << "after " << id;
  }

  // Closed and asked for again while no window of the app is open: over the screen once more.
  settings->close();
  ASSERT_TRUE(
      skeldrin::testsupport::eventually([] { return QGuiApplication::focusWindow() == nullptr; }));
  for (const char* id : {"bug-report", "settings"}) {
    QQuickWindow* window = open(id);
    ASSERT_NE(window, nullptr) << id;
    expectPlaced(window, nullptr);
    window->close();
    ASSERT_TRUE(skeldrin::testsupport::eventually(
        [] { return QGuiApplication::focusWindow() == nullptr; }));
  }
}

// Report a Bug grows as its preview opens: it stays inside the available area, and the form
// scrolls inside it, down to Submit.
TEST_F(SecondaryWindowsTest, ReportABugStaysInsideTheAreaAsItsPreviewOpens) {
  // A report ready to send, long enough to fill the preview: Submit takes the keyboard.
  report->setTitle("Runners stay offline");
  QString details;
  for (int step = 1; step <= 30; ++step)
    details += QStringLiteral("Step %1: close the lid, wait, open it again.\n").arg(step);
  report->setDetails(details);
  QQuickWindow* window = open("bug-report");
  ASSERT_NE(window, nullptr);
  expectPlaced(window, nullptr);
  const int closedHeight = window->height();
  QQuickItem* toggle = testing_shell::findItem(window->contentItem(), "previewToggle");
  ASSERT_NE(toggle, nullptr);
  click(toggle);
  QQuickItem* preview = testing_shell::findItem(window->contentItem(), "previewArea");
  ASSERT_NE(preview, nullptr);
  ASSERT_TRUE(skeldrin::testsupport::eventually(
      [&] { return preview->isVisible() && preview->height() > 0; }));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->height() > closedHeight; }, backstopMs))
      << "the window did not grow";
  expectPlaced(window, nullptr);

  // Submit comes into sight as it takes the keyboard.
  QQuickItem* submit = testing_shell::findItem(window->contentItem(), "submitButton");
  ASSERT_NE(submit, nullptr);
  ASSERT_TRUE(submit->isEnabled());
  submit->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_TRUE(submit->hasActiveFocus());
  const QRectF inside(0, 0, window->width(), window->height());
  EXPECT_TRUE(skeldrin::testsupport::eventually([&] {
    return inside.contains(submit->mapRectToScene(QRectF(0, 0, submit->width(), submit->height())));
  })) << "Submit is at "
      << describe(submit->mapRectToScene(QRectF(0, 0, submit->width(), submit->height()))
                      .toAlignedRect())
      << " in a window of " << window->width() << "x" << window->height();
}

// Escape, Ctrl+W and the window's close button (its close event) close every secondary window
// the same way, whatever in it has the keyboard: the window goes with everything made in it
// (items, models, what they follow), and opening it again makes it anew, showing what the app keeps
// for it (the report's draft, the settings tab).
TEST_F(SecondaryWindowsTest, EachClosedWindowGoesAndOpensAgainAsTheUserLeftIt) {
  struct Close {
    const char* name;
    std::function<void(QQuickWindow*)> close;
  };
  const Close closes[] = {
      {"the close button", [](QQuickWindow* window) { window->close(); }},
      {"Escape", [](QQuickWindow* window) { press(window, Qt::Key_Escape); }},
      {"Ctrl+W", [](QQuickWindow* window) { press(window, Qt::Key_W, Qt::ControlModifier); }},
  };
  // What the user leaves in a window before closing it.
  const std::map<std::string, std::function<void(QQuickWindow*)>> uses = {
      {"settings", [](QQuickWindow* window) { press(window, Qt::Key_3, Qt::ControlModifier); }},
      {"bug-report",
       [this](QQuickWindow* window) {
         report->setTitle(QString());
         testing_shell::typeText(window, QStringLiteral("Draft"));
       }},
  };
  const auto titleField = [](QQuickWindow* window) {
    QQuickItem* field = testing_shell::findItem(window->contentItem(), "titleField");
    return field != nullptr ? field->property("text").toString() : QString();
  };
  for (const char* id :
       {"settings", "bug-report", "changelog", "phone-qr", "about", "target-picker"}) {
    for (const Close& close : closes) {
      SCOPED_TRACE(std::string(id) + ", closed by " + close.name);
      QPointer<QQuickWindow> window = open(id);
      ASSERT_NE(window, nullptr);
      if (const auto use = uses.find(id); use != uses.end()) use->second(window);
      const QString title = window->title();
      const QString draft = titleField(window);

      close.close(window);
      ASSERT_TRUE(QTest::qWaitFor([&] { return window == nullptr; }, backstopMs))
          << "the closed window was kept";
      EXPECT_EQ(windows->window(id), nullptr);

      window = open(id);
      ASSERT_NE(window, nullptr);
      EXPECT_TRUE(window->isVisible());
      EXPECT_EQ(window->title(), title);
      EXPECT_EQ(titleField(window), draft);
      window->close();
      ASSERT_TRUE(QTest::qWaitFor([&] { return window == nullptr; }, backstopMs));
    }
  }
  EXPECT_EQ(report->title(), "Draft");
  EXPECT_EQ(defaults.value(pref::settingsTab), "updates");
}

TEST_F(SecondaryWindowsTest, AnOpenDialogTakesEscapeBeforeItsWindow) {
  defaults.set(pref::settingsTab, QStringLiteral("advanced"));
  QQuickWindow* settings = open("settings");
  ASSERT_NE(settings, nullptr);
  QQuickItem* confirm = testing_shell::findItem(settings->contentItem(), "confirmReset");
  QObject* dialog = confirm;
  if (dialog == nullptr) {
    for (QObject* child : settings->findChildren<QObject*>(QStringLiteral("confirmReset")))
      dialog = child;
  }
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "open"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, backstopMs));
  press(settings, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }, backstopMs));
  EXPECT_TRUE(settings->isVisible()) << "Escape closed the window under the dialog";
  const QPointer<QQuickWindow> closing(settings);
  press(settings, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return closing == nullptr; }, backstopMs));
}

// Report a Bug opens with the keyboard in Title: what the user types lands there, each time.
TEST_F(SecondaryWindowsTest, ReportABugTakesTypingInItsTitle) {
  for (const QString text : {"Crash", "Again"}) {
    QPointer<QQuickWindow> window = open("bug-report");
    ASSERT_NE(window, nullptr);
    QQuickItem* title = testing_shell::findItem(window->contentItem(), "titleField");
    ASSERT_NE(title, nullptr);
    report->setTitle(QString());
    testing_shell::typeText(window, text);
    EXPECT_EQ(title->property("text").toString(), text);
    EXPECT_EQ(report->title(), text);
    press(window, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window == nullptr; }, backstopMs));
  }
}

}  // namespace
}  // namespace skeldrin::app
