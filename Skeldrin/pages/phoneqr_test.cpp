/*
 * Tests the phone model alone and inside its QML view, against a real FleetModel that polls a
 * small HTTP server in the same process. A test sets the status body with answer(), fetches it
 * with poll(), and then checks the texts, the signals and the copy state. Copiers passed in as
 * lambdas make a copy succeed or fail on demand, and one test goes through the application's
 * clipboard instead. The view tests build a window from QML text and look its items up by name.
 */
#include "Skeldrin/pages/phoneqr.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <mutex>

#include "Skeldrin/shell/environment.h"
#include "Skeldrin/ui/kit.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "tests/support/http/server.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app::phoneqr_test {
namespace {

// A daemon on loopback whose status body the test sets; a fleet model watching it.
struct PhoneDaemon {
  PhoneDaemon() {
    // A fatal gtest assertion cannot be used in a constructor, so the result is kept for each test
    // to assert first.
    started = server.Start();
    server.Handle([this](const testsupport::http::Request&) -> testsupport::http::Reply {
      // The test thread may be replacing the body in answer() at this moment, so both sides take
      // the mutex before touching it.
      std::lock_guard lock(mutex);
      return {200, body};
    });
    defaults.setString(pref::daemonURL.key, QString::fromStdString(server.URL()));
    // Built after the daemon's URL is in the preferences, which are what tell it where to poll.
    fleet = std::make_unique<FleetModel>(defaults, nullptr, BuildFlavor::developer);
  }
  // Changes only what later requests receive; the fleet model still holds the old answer until it
  // refreshes.
  void answer(std::string next) {
    std::lock_guard lock(mutex);
    body = std::move(next);
  }
  // The status of a daemon whose dashboard a phone can open, with an optional warning.
  static std::string lan(const std::string& url, const std::string& lanError = {}) {
    // The strings are pasted into the JSON unescaped, so neither may hold a quote or a backslash.
    // With an empty lanError the key is left out altogether; with "x" the body ends in
    // ,"lanError":"x"}.
    return R"({"host":"mini","dashboardURL":")" + url + R"(","lanURLs":[")" + url + R"("])" +
           (lanError.empty() ? "" : R"(,"lanError":")" + lanError + "\"") + "}";
  }
  // Runs the event loop until the refresh has finished, so the lines after a poll can check its
  // result directly.
  void poll() { QCoro::waitFor(fleet->refresh()); }

  // The handler runs on the server's threads and reads the members: they stop first.
  ~PhoneDaemon() { server.Stop(); }

  testsupport::http::Server server;
  bool started = false;
  std::mutex mutex;
  std::string body = "{}";
  Preferences defaults{Preferences::InMemory{}, {"Skeldrin"}};
  // Declared last and so destroyed first, while the preferences it was built from still exist.
  std::unique_ptr<FleetModel> fleet;
};

TEST(PhoneQRModelTest, FollowsTheFleetAndClearsTheCopyOnlyWhenTheOutcomeChanges) {
  PhoneDaemon d;
  ASSERT_TRUE(d.started);
  d.answer(PhoneDaemon::lan("http://192.168.1.20:8825/"));
  // Declared after the daemon, so it is destroyed before the fleet model it follows.
  PhoneQRModel phone;
  phone.setCopier([](const QString&) { return true; });
  phone.setFleet(d.fleet.get());
  // Nothing has been polled yet, so the card says the app is waiting, which is a different message
  // from the one after a failed poll further down.
  EXPECT_FALSE(phone.ready());
  EXPECT_EQ(phone.title(), "Skeldrin isn't reachable");
  EXPECT_EQ(phone.message(),
            "Waiting for the daemon at " + QString::fromStdString(d.server.URL()) + "\u2026");

  // The spy starts after setFleet(), so the change made by setting the fleet is not counted and
  // the first poll brings the count to 1.
  QSignalSpy outcome(&phone, &PhoneQRModel::outcomeChanged);
  d.poll();
  ASSERT_TRUE(phone.ready());
  EXPECT_EQ(phone.address(), "http://192.168.1.20:8825/");
  EXPECT_EQ(phone.note(), "");
  EXPECT_EQ(phone.title(), "");
  EXPECT_EQ(outcome.count(), 1);

  phone.copy();
  EXPECT_TRUE(phone.copied());
  EXPECT_EQ(phone.copyTitle(), "Copied");
  // Polls that leave the outcome as it was keep "Copied" and tell nothing.
  d.poll();
  // Equal outcomes return early in follow(), so neither the count nor the copy state moves.
  d.poll();
  EXPECT_EQ(outcome.count(), 1);
  EXPECT_EQ(phone.copyTitle(), "Copied");

  // A new warning at the same address is another outcome.
  d.answer(PhoneDaemon::lan("http://192.168.1.20:8825/", "Only on the wired network."));
  d.poll();
  EXPECT_EQ(outcome.count(), 2);
  EXPECT_EQ(phone.note(), "Only on the wired network.");
  EXPECT_FALSE(phone.copied());
  EXPECT_EQ(phone.copyTitle(), "Copy");

  phone.copy();
  ASSERT_TRUE(phone.copied());
  // With the server stopped the next refresh fails, which turns a ready outcome into the card and
  // has to clear the copy made just before.
  d.server.Stop();
  d.poll();
  EXPECT_FALSE(phone.ready());
  EXPECT_EQ(phone.title(), "Skeldrin isn't reachable");
  // Only the beginning is compared; the reason after the colon is left open.
  EXPECT_TRUE(phone.message().startsWith("Can't reach the daemon at " +
                                         QString::fromStdString(d.server.URL()) + ": "))
      << phone.message().toStdString();
  EXPECT_FALSE(phone.copied());
  EXPECT_FALSE(phone.copyFailed());
  EXPECT_EQ(phone.address(), "");
  // Nothing to copy without an address.
  phone.copy();
  // copy() returns before it reaches the copier, so this is not counted as a failure either,
  // although the copier here would have reported success.
  EXPECT_FALSE(phone.copied());
  EXPECT_FALSE(phone.copyFailed());
}

// A name under .local opens only where an mDNS resolver answers for it: the code keeps the LAN
// address for the phone, and the address this computer opens is named beside it.
TEST(PhoneQRModelTest, TheCodeKeepsTheLANAddressAndTheLocalOneStandsBesideIt) {
  PhoneDaemon d;
  ASSERT_TRUE(d.started);
  d.answer(PhoneDaemon::lan("http://mini.local:8825/"));
  d.poll();
  PhoneQRModel phone;
  // The poll was over before the fleet is set, so the outcome has to come from setFleet() itself
  // and not from a later signal.
  phone.setFleet(d.fleet.get());
  ASSERT_TRUE(phone.ready());
  EXPECT_EQ(phone.address(), "http://mini.local:8825/");
  EXPECT_EQ(phone.localAddress(), QString::fromStdString(d.server.URL()));
}

TEST(PhoneQRModelTest, AFailedCopyThenOneThatWorks) {
  PhoneDaemon d;
  ASSERT_TRUE(d.started);
  d.answer(PhoneDaemon::lan("http://192.168.1.20:8825/"));
  d.poll();
  PhoneQRModel phone;
  QStringList asked;
  // Captured by reference, so the test can switch the copier from failing to working without
  // setting a new one.
  bool clipboardWorks = false;
  phone.setCopier([&](const QString& text) {
    asked << text;
    return clipboardWorks;
  });
  phone.setFleet(d.fleet.get());
  ASSERT_TRUE(phone.ready());
  QSignalSpy copyChanged(&phone, &PhoneQRModel::copyChanged);

  phone.copy();
  EXPECT_FALSE(phone.copied());
  EXPECT_TRUE(phone.copyFailed());
  EXPECT_EQ(phone.copyTitle(), "Copy");
  phone.copy();
  // The second failure asks for the state already held, copied false and failed true, so
  // setCopyState() returns without a signal.
  EXPECT_EQ(copyChanged.count(), 1) << "a second failure changes nothing";

  clipboardWorks = true;
  phone.copy();
  EXPECT_TRUE(phone.copied());
  EXPECT_FALSE(phone.copyFailed());
  EXPECT_EQ(phone.copyTitle(), "Copied");
  // Three entries for three calls: the repeated failure reached the copier too, although it sent
  // no signal.
  EXPECT_EQ(asked, QStringList(3, "http://192.168.1.20:8825/"));
}

// The app's own copy reads the clipboard back.
TEST(PhoneQRModelTest, TheRealClipboardHoldsTheAddress) {
  PhoneDaemon d;
  ASSERT_TRUE(d.started);
  d.answer(PhoneDaemon::lan("http://studio.local:8825/"));
  d.poll();
  // Different text goes in first, so the check at the end cannot pass on an address that was
  // already there.
  QGuiApplication::clipboard()->setText("something else");
  PhoneQRModel phone;
  phone.setFleet(d.fleet.get());
  phone.copy();
  EXPECT_TRUE(phone.copied());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "http://studio.local:8825/");
}

// Finds an item by its objectName anywhere below root, following QObject parents. It returns null
// when there is none, so a misspelt name crashes the callers that use the result without a check.
QQuickItem* child(QObject* root, const char* name) {
  return root->findChild<QQuickItem*>(QString::fromLatin1(name));
}

// The view: the ready block or the card, the Done row only in the sheet's form, and the copy
// failure's message.
TEST(PhoneQRViewTest, ShowsTheOutcome) {
  PhoneDaemon d;
  ASSERT_TRUE(d.started);
  d.answer(PhoneDaemon::lan("http://192.168.1.20:8825/", "Only on Wi-Fi."));
  d.poll();
  QQmlEngine engine;
  installUiKit(engine);
  for (const bool sheet : {false, true}) {
    SCOPED_TRACE(sheet ? "sheet" : "window");
    QQmlComponent component(&engine);
    // showsDone is written into the QML text, so each round builds a new component and window for
    // its form.
    component.setData(QByteArray("import QtQuick\nimport Skeldrin\nWindow {\n"
                                 "  width: 340; height: 600; visible: true\n"
                                 "  property alias view: view\n"
                                 "  PhoneQRView { id: view; anchors.fill: parent; showsDone: ") +
                          (sheet ? "true" : "false") + " }\n}\n",
                      QUrl());
    // create() hands the object to the caller. The pointer is declared inside the loop, so the
    // window is gone before the next round and before the engine.
    const std::unique_ptr<QObject> window(component.create());
    ASSERT_NE(window, nullptr) << component.errorString().toStdString();
    auto* view = window->property("view").value<QQuickItem*>();
    ASSERT_NE(view, nullptr);
    view->setProperty("fleet", QVariant::fromValue(d.fleet.get()));
    auto* phone = view->property("model").value<PhoneQRModel*>();
    ASSERT_NE(phone, nullptr);
    // Put into the model the view itself uses, so that the button click below takes the failing
    // path.
    phone->setCopier([](const QString&) { return false; });

    EXPECT_TRUE(child(view, "readyBlock")->isVisible());
    EXPECT_FALSE(child(view, "unavailableCard")->isVisible());
    EXPECT_TRUE(child(view, "note")->isVisible());
    EXPECT_EQ(child(view, "doneButton")->isVisible(), sheet);
    EXPECT_EQ(child(view, "address")->property("text").toString(), "http://192.168.1.20:8825/");
    QQuickItem* mask = child(view, "qrMask");
    // The code is rendered on a later turn of the event loop, so it cannot be checked right after
    // the fleet is set.
    ASSERT_TRUE(QTest::qWaitFor([&] { return mask->property("hasCode").toBool(); }, 10'000));

    EXPECT_FALSE(child(view, "copyFailed")->isVisible());
    // Invoking the signal by name runs its QML handlers directly, without a mouse event or a
    // position to work out.
    QMetaObject::invokeMethod(child(view, "copyButton"), "clicked");
    EXPECT_TRUE(child(view, "copyFailed")->isVisible());
    EXPECT_EQ(child(view, "copyButton")->property("text").toString(), "Copy");

    if (sheet) {
      // done is not a member of QQuickItem, the static type here, so the spy has to name the
      // signal as a string.
      QSignalSpy done(view, SIGNAL(done()));
      QMetaObject::invokeMethod(child(view, "doneButton"), "clicked");
      EXPECT_EQ(done.count(), 1);
    }
  }
}

// The card's title shows whole in the window's width, however long the reason's title is.
TEST(PhoneQRViewTest, TheCardsTitleShowsWhole) {
  PhoneDaemon d;
  ASSERT_TRUE(d.started);
  QQmlEngine engine;
  installUiKit(engine);
  QQmlComponent component(&engine);
  // The window takes the view's own implicit size, so the title gets just the width the view asks
  // for and no spare room that would hide a cut.
  component.setData(
      "import QtQuick\nimport Skeldrin\nWindow {\n"
      "  width: view.implicitWidth; height: view.implicitHeight; visible: true\n"
      "  property alias view: view\n"
      "  PhoneQRView { id: view; anchors.fill: parent }\n}\n",
      QUrl());
  const std::unique_ptr<QObject> window(component.create());
  ASSERT_NE(window, nullptr) << component.errorString().toStdString();
  auto* view = window->property("view").value<QQuickItem*>();
  ASSERT_NE(view, nullptr);
  view->setProperty("fleet", QVariant::fromValue(d.fleet.get()));
  // Both answers are valid JSON that yields no address for a phone: the first names a loopback
  // dashboard and no LAN address, the second has text that is no usable URL.
  const struct {
    std::string status;
    const char* title;
  } cases[] = {
      {R"({"host":"mini","dashboardURL":"http://127.0.0.1:8825/"})",
       "Only this computer can open the dashboard"},
      {R"({"host":"mini","dashboardURL":"nowhere"})", "No usable address"},
  };
  for (const auto& c : cases) {
    d.answer(c.status);
    d.poll();
    QQuickItem* title = child(view, "unavailableTitle");
    ASSERT_NE(title, nullptr);
    // Waits for the new title first, since the second round would otherwise measure the text of
    // the first.
    ASSERT_TRUE(skeldrin::testsupport::eventually([&] {
      return title->property("text").toString() == c.title;
    })) << c.title;
    ASSERT_TRUE(skeldrin::testsupport::eventually(
        [&] { return title->isVisible() && title->width() > 0; }));
    // truncated tells only of elided or dropped lines; the two checks after it cover a title that
    // runs past the right edge and one taller than its item.
    EXPECT_FALSE(title->property("truncated").toBool()) << c.title;
    // The title sits inside nested items, so its rectangle is mapped to the scene. The result
    // compares with the view's width because the view fills the window from its left edge.
    const QRectF shown = title->mapRectToScene(QRectF(0, 0, title->width(), title->height()));
    EXPECT_LE(shown.right(), view->width()) << c.title;
    // Once the card has laid out its lines.
    EXPECT_TRUE(skeldrin::testsupport::eventually([&] {
      return title->height() >= title->property("contentHeight").toReal();
    })) << c.title
        << ": " << title->height() << " high for " << title->property("contentHeight").toReal();
  }
}

}  // namespace
}  // namespace skeldrin::app::phoneqr_test
