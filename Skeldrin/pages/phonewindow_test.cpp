// The window "Open on Your Phone" as the app opens it, on X11: a scanner reads the dashboard
// address off a grab of the window, and its copy button puts the address on the clipboard.

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>

#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/windowmanager.h"
#include "Skeldrin/ui/kit.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "tests/support/http/server.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

// Searches by objectName through all QObject descendants of the window; the result is null for an
// unknown name.
QQuickItem* named(QObject* root, const char* name) {
  return root->findChild<QQuickItem*>(QString::fromLatin1(name));
}

TEST(PhoneWindowTest, AScannerReadsTheAddressOffTheWindow) {
  // The rest exercises the X clipboard and a window shown by the X server, so the test stops here
  // on another platform plugin.
  ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "this test runs on an X server";
  const QString address = "http://192.168.1.20:8825/";
  testsupport::http::Server daemon;
  ASSERT_TRUE(daemon.Start());
  daemon.Answer({200, R"({"host":"mini","dashboardURL":"http://192.168.1.20:8825/",
                          "lanURLs":["http://192.168.1.20:8825/"]})"});
  Preferences defaults(Preferences::InMemory{}, {"Skeldrin"});
  // Written before the fleet model is built, so that its refresh goes to the local server.
  defaults.setString(FleetModel::defaultsKey, QString::fromStdString(daemon.URL()));
  FleetModel fleet(defaults, nullptr, BuildFlavor::developer);
  // The status is in before the window opens, so the view has a ready address from the start.
  QCoro::waitFor(fleet.refresh());

  QQmlEngine engine;
  installUiKit(engine);
  WindowManager windows(&engine, WindowManager::appWindows());
  AppEnvironment::install({.fleet = &fleet, .windows = &windows});
  windows.open("phone-qr");
  QQuickWindow* window = windows.window("phone-qr");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->title(), "Open on Your Phone");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 10'000));
  EXPECT_EQ(named(window, "doneButton")->isVisible(), false);
  QQuickItem* mask = named(window, "qrMask");
  ASSERT_NE(mask, nullptr);
  // The mask renders on a later turn of the event loop. A grab taken before hasCode turns true
  // would have no code to scan.
  ASSERT_TRUE(QTest::qWaitFor([&] { return mask->property("hasCode").toBool(); }, 10'000));

  testsupport::TempDir dir("phone-window");
  const QString shot = QString::fromStdString((dir.path() / "phone.png").string());
  // The first frames may still be on their way.
  QImage grab;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // grab is captured by reference, so the image that ends the wait is the one saved for the
        // scanner.
        grab = window->grabWindow();
        return !grab.isNull();
      },
      10'000));
  ASSERT_TRUE(grab.save(shot));
  const QString zbarimg = QStandardPaths::findExecutable("zbarimg");
  ASSERT_FALSE(zbarimg.isEmpty()) << "zbarimg is missing (package zbar-tools)";
  QProcess zbar;
  // --raw prints the decoded text without the name of the code type in front, so only the line end
  // has to be trimmed before the comparison.
  zbar.start(zbarimg, {"--raw", "-q", shot});
  ASSERT_TRUE(zbar.waitForFinished(60'000));
  // zbarimg exits with a code other than zero when it finds no code in the image, so this
  // separates an unreadable picture from a wrong address.
  EXPECT_EQ(zbar.exitCode(), 0) << zbar.readAllStandardError().toStdString();
  EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), address);

  // A click on Copy puts the address on the X clipboard and says so.
  QGuiApplication::clipboard()->setText("something else");
  QQuickItem* copy = named(window, "copyButton");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->property("text").toString(), "Copy");
  // mouseClick() takes a position in the window, so the middle of the button is mapped from the
  // button's own coordinates to the scene.
  const QPointF centre = copy->mapToScene(QPointF(copy->width() / 2, copy->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
  // The button says "Copied" only after the copier has reported success, so waiting for the text
  // also waits for the clipboard.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return copy->property("text").toString() == "Copied"; }, 10'000));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), address);
  EXPECT_FALSE(named(window, "copyFailed")->isVisible());
  // The environment was given pointers to locals of this test, so it is emptied before they go out
  // of scope.
  AppEnvironment::install({});
}

}  // namespace
}  // namespace skeldrin::app
