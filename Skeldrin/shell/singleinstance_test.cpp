#include "Skeldrin/shell/singleinstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <memory>

namespace skeldrin::app {
namespace {

using Role = SingleInstance::Role;
using namespace std::chrono_literals;

// A connection of its own to the private session bus, as another process would have.
struct Connection {
  explicit Connection(const QString& name)
      : name(name), bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)) {}
  ~Connection() { QDBusConnection::disconnectFromBus(name); }
  QString name;
  QDBusConnection bus;
};

QString nameOwner() {
  const QDBusReply<QString> owner =
      QDBusConnection::sessionBus().interface()->serviceOwner(SingleInstance::serviceName);
  return owner.isValid() ? owner.value() : QString();
}

// The running app: its instance answers on a thread of its own, as a process of its own would,
// while the test's thread makes the later starts' blocking calls.
class RunningApp {
 public:
  explicit RunningApp(const QString& name) : connection_(name) {
    instance_ = std::make_unique<SingleInstance>(connection_.bus);
    QObject::connect(
        instance_.get(), &SingleInstance::activated, &counter_, [this] { ++activations; },
        Qt::QueuedConnection);
  }
  ~RunningApp() {
    // Gone in its own thread, as D-Bus relays its signals only there.
    if (thread_.isRunning()) instance_.release()->deleteLater();
    thread_.quit();
    thread_.wait();
  }
  std::expected<Role, QString> claim() { return instance_->claim(); }
  // Answers calls from now on.
  void run() {
    instance_->moveToThread(&thread_);
    thread_.start();
  }
  QString uniqueName() const { return connection_.bus.baseService(); }

  int activations = 0;

 private:
  Connection connection_;
  QThread thread_;
  QObject counter_;
  std::unique_ptr<SingleInstance> instance_;
};

TEST(SingleInstanceTest, TheFirstStartRunsAndLaterOnesActivateIt) {
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "no session bus";
  ASSERT_EQ(nameOwner(), "") << "the name is free before the app runs";
  {
    RunningApp app("first-start");
    ASSERT_EQ(app.claim(), Role::primary);
    EXPECT_EQ(nameOwner(), app.uniqueName());
    app.run();

    for (int start = 1; start <= 2; ++start) {
      Connection later("later-start");
      SingleInstance instance(later.bus);
      EXPECT_EQ(instance.claim(), Role::activatedRunning);
      // The bus names who answered: here the running app's connection, in this process.
      const SingleInstance::Owner answered{app.uniqueName(),
                                           static_cast<uint>(QCoreApplication::applicationPid())};
      EXPECT_EQ(instance.answeredBy(), answered);
      EXPECT_EQ(instance.answeredBy()->description(),
                QStringLiteral("Skeldrin is already running (bus name %1, pid %2); it was "
                               "asked to come forward.")
                    .arg(app.uniqueName())
                    .arg(QCoreApplication::applicationPid()));
      EXPECT_TRUE(QTest::qWaitFor([&] { return app.activations == start; }, 20000))
          << "start " << start << " activated it " << app.activations << " times";
      EXPECT_EQ(nameOwner(), app.uniqueName()) << "a later start takes nothing over";
    }
  }

  // Once the app has gone, the next start runs.
  EXPECT_TRUE(QTest::qWaitFor([] { return nameOwner().isEmpty(); }, 20000));
  Connection next("next-start");
  SingleInstance instance(next.bus);
  EXPECT_EQ(instance.claim(), Role::primary);
  EXPECT_EQ(nameOwner(), next.bus.baseService());
}

TEST(SingleInstanceTest, AnOwnerThatDoesNotAnswer) {
  // It holds the name but exports nothing to call.
  Connection squatter("squatter");
  ASSERT_TRUE(squatter.bus.registerService(SingleInstance::serviceName));
  Connection later("later-start");
  {
    SingleInstance instance(later.bus);
    const auto claimed = instance.claim(2s, 300ms);
    ASSERT_FALSE(claimed.has_value());
    EXPECT_TRUE(claimed.error().startsWith("Skeldrin is already running but did not answer: "))
        << claimed.error().toStdString();
  }
  squatter.bus.unregisterService(SingleInstance::serviceName);

  // It exports the app's object but is stuck: the later start gives up after its time-out.
  RunningApp stuck("stuck-start");
  ASSERT_EQ(stuck.claim(), Role::primary);
  SingleInstance instance(later.bus);
  QElapsedTimer waited;
  waited.start();
  const auto claimed = instance.claim(300ms, 0ms);
  ASSERT_FALSE(claimed.has_value());
  EXPECT_TRUE(claimed.error().startsWith("Skeldrin is already running but did not answer: "));
  // Well under the bus's own 25 s call time-out, which a start that ignored its own would meet.
  EXPECT_LT(waited.elapsed(), 15000) << "it gave up at its own time-out";
  EXPECT_NE(nameOwner(), later.bus.baseService());
}

TEST(SingleInstanceTest, AQuittingAppLetsGoOfTheName) {
  ASSERT_EQ(nameOwner(), "");
  Connection quitting("quitting-start");
  SingleInstance app(quitting.bus);
  ASSERT_EQ(app.claim(), Role::primary);
  // As the app does when it starts to quit, before an update relaunches it.
  app.release();
  EXPECT_EQ(nameOwner(), "");

  Connection relaunched("relaunched-start");
  SingleInstance instance(relaunched.bus);
  EXPECT_EQ(instance.claim(), Role::primary);
  EXPECT_EQ(nameOwner(), relaunched.bus.baseService());
}

TEST(SingleInstanceTest, WithoutASessionBusTheAppRunsAlone) {
  const QString name = "no-bus";
  QDBusConnection none =
      QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), name);
  ASSERT_FALSE(none.isConnected());
  {
    SingleInstance instance(none);
    EXPECT_EQ(instance.claim(), Role::primary);
  }
  QDBusConnection::disconnectFromBus(name);
}

}  // namespace
}  // namespace skeldrin::app
