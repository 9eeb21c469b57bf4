/*
 * Checks which notifications a series of statuses produces, how refusals and permission answers
 * become error text, and what really travels over D-Bus. The first two tests use a sink that
 * records posts and answers at once, so their results can be read right after each call. The last
 * one runs the D-Bus sink against a fake service in another thread and has to wait for replies.
 * Because that fake is a Q_OBJECT declared in a source file, the generated moc file is included at
 * the end.
 */
#include "Skeldrin/shell/notifier.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <mutex>

#include "SkeldrinCore/process/bundle.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

// The defaulted equality lets a whole vector of posts be compared at once, which checks their
// number and order as well as their text.
struct Posted {
  QString title;
  QString body;
  friend bool operator==(const Posted&, const Posted&) = default;
};

// Calls done before deliver returns, and its permission() finishes without suspending, so no event
// loop is needed to see the outcome.
class RecordingSink : public NotificationSink {
 public:
  bool usable() const override { return isUsable; }
  void deliver(const QString& title, const QString& body,
               std::function<void(std::optional<QString>)> done) override {
    posted.push_back({title, body});
    done(refuse);
  }
  QCoro::Task<std::expected<bool, QString>> permission() override { co_return answer; }

  bool isUsable = true;
  // Empty means the notification was accepted. A value stays in force for each later delivery
  // until a test changes it.
  std::optional<QString> refuse;
  std::expected<bool, QString> answer = true;
  std::vector<Posted> posted;
};

// Leaving lastError out differs from passing an empty string: without it the notifier uses its
// fallback body, while an empty string is shown as an empty body.
Slot slot(const QString& name, SlotState state, std::optional<QString> lastError = std::nullopt) {
  Slot s;
  s.name = name;
  s.state = state;
  s.lastError = std::move(lastError);
  return s;
}

// Snapshots share the host "mini" unless told otherwise, since the notifier compares only statuses
// from the same host.
Status snapshot(std::vector<Slot> slots, qint64 failures, QString host = "mini") {
  Status s;
  s.host = std::move(host);
  s.slots = std::move(slots);
  s.summary.failures = failures;
  return s;
}

TEST(FleetNotifierTest, WhatEachStatusAnnounces) {
  const Posted failedOnce{"A job failed on mini",
                          "Open Skeldrin to see the slot and its last error."};
  // One call to observe and the exact posts it must cause; an empty list means it must stay
  // silent.
  struct Step {
    Status status;
    bool enabled;
    std::vector<Posted> posts;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Steps build on each other, so the first step of each case only sets the base. In the
  // turned-off case, failures go from 2 to 4 while disabled; that 4 is still recorded, so the
  // third step sees a difference of 0 and slot a already in backoff, and posts nothing. In the
  // last case the recorded state of a is backoff, from its first entry; had the later idle won,
  // the second step would announce it.
  const Case cases[] = {
      {"the first status announces nothing",
       {{snapshot({slot("a", SlotState::backoff, "boom")}, 3), true, {}}}},
      {"into backoff once, and again after leaving it",
       {{snapshot({slot("a", SlotState::idle)}, 0), true, {}},
        {snapshot({slot("a", SlotState::backoff, "exit 1")}, 0),
         true,
         {{"a is backing off", "exit 1"}}},
        {snapshot({slot("a", SlotState::backoff, "exit 1")}, 0), true, {}},
        {snapshot({slot("a", SlotState::provisioning)}, 0), true, {}},
        {snapshot({slot("a", SlotState::backoff, "")}, 0), true, {{"a is backing off", ""}}}}},
      {"a new slot already in backoff, without an error",
       {{snapshot({}, 0), true, {}},
        {snapshot({slot("b", SlotState::backoff)}, 0),
         true,
         {{"b is backing off", "The runner failed to start; Skeldrin will retry."}}}}},
      {"failed jobs counted from the last status",
       {{snapshot({}, 5), true, {}},
        {snapshot({}, 6), true, {failedOnce}},
        {snapshot({}, 9), true, {{"3 jobs failed on mini", failedOnce.body}}},
        {snapshot({}, 0), true, {}},
        {snapshot({}, 1), true, {failedOnce}}}},
      {"another host is not compared",
       {{snapshot({}, 1), true, {}},
        {snapshot({slot("a", SlotState::backoff)}, 7, "other"), true, {}},
        {snapshot({}, 8, "other"), true, {{"A job failed on other", failedOnce.body}}}}},
      {"turned off, and on without a change",
       {{snapshot({}, 2), true, {}},
        {snapshot({slot("a", SlotState::backoff)}, 4), false, {}},
        {snapshot({slot("a", SlotState::backoff)}, 4), true, {}}}},
      {"backoffs come before the failed jobs, in slot order",
       {{snapshot({slot("a", SlotState::idle), slot("b", SlotState::idle)}, 0), true, {}},
        {snapshot({slot("b", SlotState::backoff, "x"), slot("a", SlotState::backoff, "y")}, 1),
         true,
         {{"b is backing off", "x"}, {"a is backing off", "y"}, failedOnce}}}},
      {"the daemon's advice of a command reads as the app's way",
       {{snapshot({slot("a", SlotState::idle)}, 0), true, {}},
        {snapshot({slot("a", SlotState::backoff,
                        "GitHub denied access: HTTP 403 (check token permissions; re-run "
                        "`skeldrin setup` to store a new token)")},
                  0),
         true,
         {{"a is backing off",
           "GitHub denied access: HTTP 403 (check token permissions; sign in again in Settings "
           "\u203a Fleet to store a new token)"}}}}},
      {"a name twice: the first state counts",
       {{snapshot({slot("a", SlotState::backoff), slot("a", SlotState::idle)}, 0), true, {}},
        {snapshot({slot("a", SlotState::backoff, "z")}, 0), true, {}}}},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    // A new notifier for each case, so no recorded status carries over from the case before.
    FleetNotifier notifier(sink);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // Cleared before each step, so the comparison covers this step's posts and not the earlier
      // ones.
      sink->posted.clear();
      notifier.observe(c.steps[i].status, c.steps[i].enabled);
      EXPECT_EQ(sink->posted, c.steps[i].posts) << c.name << ", step " << i;
    }
  }
}

TEST(FleetNotifierTest, ErrorsAndPermission) {
  auto sink = std::make_shared<RecordingSink>();
  FleetNotifier notifier(sink);
  QSignalSpy changed(&notifier, &FleetNotifier::errorChanged);
  // Sets the base of 0 failures; without it the next status would be the first one and post
  // nothing.
  notifier.observe(snapshot({}, 0), true);
  sink->refuse = "no such service";
  // Going from 0 to 1 failures makes one post. The sink refuses it inside deliver, so the error is
  // already set when observe returns.
  notifier.observe(snapshot({}, 1), true);
  EXPECT_EQ(notifier.errorText(), "Could not show a notification: no such service");

  // A plain false and an unexpected value both end in a false result but leave different texts:
  // the first is a refusal by the desktop, the second a question that could not be answered.
  sink->answer = false;
  EXPECT_FALSE(QCoro::waitFor(notifier.requestAuthorization()));
  EXPECT_EQ(notifier.errorText(),
            "Notifications are turned off for Skeldrin. Allow them in your desktop's notification "
            "settings.");
  sink->answer = std::unexpected(QString("timed out"));
  EXPECT_FALSE(QCoro::waitFor(notifier.requestAuthorization()));
  EXPECT_EQ(notifier.errorText(), "Could not request notification permission: timed out");
  // A granted permission also clears the error left by the attempt before.
  sink->answer = true;
  EXPECT_TRUE(QCoro::waitFor(notifier.requestAuthorization()));
  EXPECT_EQ(notifier.error(), std::nullopt);

  // The sink would still refuse, as refuse is still set. That the error stays empty therefore
  // shows post stopped before deliver.
  sink->isUsable = false;
  sink->posted.clear();
  notifier.observe(snapshot({}, 5), true);
  EXPECT_TRUE(sink->posted.empty());
  EXPECT_EQ(notifier.error(), std::nullopt) << "nothing recorded when nothing can be shown";
  EXPECT_FALSE(QCoro::waitFor(notifier.requestAuthorization()));
  EXPECT_EQ(notifier.errorText(), "Notifications need Skeldrin to run in a desktop session.");
}

// The desktop's notification service, on its own connection to the private session bus and a
// thread of its own.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  // Fields are grouped by type, not in the order of the D-Bus arguments, so the initializer in
  // Notify has to follow this order.
  struct Call {
    QString app, icon, summary, body;
    uint replaces;
    QStringList actions;
    QVariantMap hints;
    int timeout;
  };
  // Guards calls, which Notify fills in the service's thread while the test polls its size from
  // its own.
  std::mutex mutex;
  std::vector<Call> calls;
  QStringList capabilities{"body", "body-markup"};

 public Q_SLOTS:
  QStringList GetCapabilities() { return capabilities; }
  // The parameter types and their order must match what the sink sends, because D-Bus picks the
  // slot by its signature.
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints,
              int timeout) {
    std::lock_guard lock(mutex);
    calls.push_back({app, icon, summary, body, replaces, actions, hints, timeout});
    // The size after the push serves as the id, so the first notification gets 1 and 0 is never
    // returned.
    return static_cast<uint>(calls.size());
  }
};

TEST(DBusNotificationSinkTest, NotifyArgumentsOnTheSessionBus) {
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "no session bus";
  // A named connection of its own makes the fake a separate peer on the bus from the sink, which
  // uses the default session connection.
  QDBusConnection serviceBus =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notifications");
  FakeNotifications fake;
  // The slots are exported under the interface named in the class info, which has to equal the one
  // the sink calls.
  ASSERT_TRUE(serviceBus.registerObject("/org/freedesktop/Notifications", &fake,
                                        QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(serviceBus.registerService(DBusNotificationSink::service));
  QThread thread;
  // Slots now run in the other thread's event loop, so the fake can answer whatever the test's
  // thread is doing. The object has no parent, which moveToThread requires.
  fake.moveToThread(&thread);
  thread.start();

  auto sink = std::make_shared<DBusNotificationSink>();
  // With value_or(false) an error fails the check just as a plain false would.
  EXPECT_TRUE(QCoro::waitFor(sink->permission()).value_or(false));
  FleetNotifier notifier(sink);
  notifier.observe(snapshot({slot("a", SlotState::idle)}, 0), true);
  // Idle to backoff makes exactly one post, as the failure count stays at 0. The error text holds
  // markup characters to show the escaping.
  notifier.observe(snapshot({slot("a", SlotState::backoff, "exit 1 <b>&</b>")}, 0), true);
  const auto delivered = [&] {
    std::lock_guard lock(fake.mutex);
    return fake.calls.size();
  };
  // The first delivery takes two round trips, GetCapabilities and then Notify, so the call cannot
  // be there yet when observe returns.
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return delivered() >= 1; }));
  // The wait accepts one or more; this makes sure that repeating deliver after the capabilities
  // answer did not send twice.
  ASSERT_EQ(delivered(), 1u);
  const FakeNotifications::Call& call = fake.calls[0];
  EXPECT_EQ(call.app, "Skeldrin");
  EXPECT_EQ(call.replaces, 0u);
  EXPECT_EQ(call.icon, kAppID);
  EXPECT_EQ(call.summary, "a is backing off");
  EXPECT_EQ(call.body, "exit 1 &lt;b&gt;&amp;&lt;/b&gt;") << "a markup server gets escaped text";
  EXPECT_TRUE(call.actions.isEmpty());
  EXPECT_EQ(call.hints.value("desktop-entry").toString(), kAppID);
  EXPECT_EQ(call.timeout, -1);
  EXPECT_EQ(notifier.error(), std::nullopt);

  serviceBus.unregisterService(DBusNotificationSink::service);
  serviceBus.unregisterObject("/org/freedesktop/Notifications");
  // The thread must have ended before its QThread and the fake are destroyed at the end of the
  // scope.
  thread.quit();
  thread.wait();
  QDBusConnection::disconnectFromBus("fake-notifications");

  // Nobody serves notifications now: the permission says so, and a delivery is an error.
  EXPECT_FALSE(QCoro::waitFor(sink->permission()).value_or(true));
  // Slot a was already in backoff, so only the step from 0 to 1 failures posts. The capabilities
  // answer is stored by now, so the sink goes straight to Notify, and its failure sets the first
  // error and emits the signal.
  QSignalSpy changed(&notifier, &FleetNotifier::errorChanged);
  notifier.observe(snapshot({slot("a", SlotState::backoff)}, 1), true);
  ASSERT_TRUE(changed.wait(20000));
  EXPECT_TRUE(notifier.errorText().startsWith("Could not show a notification: "));
}

}  // namespace
}  // namespace skeldrin::app

#include "notifier_test.moc"
