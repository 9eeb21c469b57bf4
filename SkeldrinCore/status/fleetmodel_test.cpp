#include "SkeldrinCore/status/fleetmodel.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <future>
#include <mutex>

#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/daemonconfig.h"
#include "SkeldrinCore/status/testing/fixtures.h"
#include "tests/support/http/server.h"
#include "tests/support/process/process.h"
#include "tests/support/qt/categorylog.h"

namespace skeldrin::app::fleetmodel_test {
namespace {

using namespace std::chrono_literals;
using testsupport::http::Reply;
using testsupport::http::Request;

TEST(FleetModel, ResolveBaseURL) {
  using enum BuildFlavor;
  const QString fallback = "http://127.0.0.1:8825";
  struct Case {
    std::optional<QString> argument;
    std::optional<QString> persisted;
    bool userSet;
    BuildFlavor flavor;
    QString want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, release, fallback},
      {std::nullopt, std::nullopt, true, developer, fallback},
      // A valid argument wins over anything stored.
      {"http://mini.local:8825", "http://127.0.0.1:9000", true, release, "http://mini.local:8825"},
      {" http://127.0.0.1:9000 ", std::nullopt, false, release, "http://127.0.0.1:9000"},
      // A rejected argument gives way to the stored text.
      {"ftp://x", "http://mini.local:8825", false, release, "http://mini.local:8825"},
      {"ftp://x", std::nullopt, false, release, fallback},
      {std::nullopt, "not a url", true, developer, fallback},
      {std::nullopt, "", true, release, fallback},
      // Another machine is always kept.
      {std::nullopt, "http://mini.local:9000", false, release, "http://mini.local:9000"},
      {std::nullopt, "https://10.0.0.2", false, release, "https://10.0.0.2"},
      // This computer on the default port is kept.
      {std::nullopt, "http://localhost:8825", false, release, "http://localhost:8825"},
      {std::nullopt, "http://[::1]:8825", false, release, "http://[::1]:8825"},
      {std::nullopt, "http://127.0.0.1:8825/", false, release, "http://127.0.0.1:8825/"},
      // On another port only from the settings or in a developer build.
      {std::nullopt, "http://127.0.0.1:9000", false, release, fallback},
      {std::nullopt, "http://127.0.0.1:9000", true, release, "http://127.0.0.1:9000"},
      {std::nullopt, "http://127.0.0.1:9000", false, developer, "http://127.0.0.1:9000"},
      {std::nullopt, "http://localhost:9000", false, release, fallback},
      {std::nullopt, "http://[::1]:9000", false, release, fallback},
      // No port is not the default port.
      {std::nullopt, "http://127.0.0.1", false, release, fallback},
      {std::nullopt, "http://127.0.0.1", true, release, "http://127.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FleetModel::resolveBaseURL(c.argument, c.persisted, c.userSet, c.flavor).toString(),
              c.want)
        << c.argument.value_or("(none)").toStdString() << " | "
        << c.persisted.value_or("(none)").toStdString() << " | " << c.userSet;
  }
}

TEST(FleetModel, TheAddressAtLaunch) {
  struct Case {
    const char* what;
    QStringList arguments;
    std::optional<QString> stored;
    bool userSet;
    BuildFlavor flavor;
    QString watched;
    QStringList logged;
  };
  const QString ignored = "info Ignoring daemonURL %1 (not set in Settings); watching %2";
  const Case cases[] = {
      {"nothing given", {}, std::nullopt, false, BuildFlavor::release, "http://127.0.0.1:8825", {}},
      {"the argument wins, the stored text is not read",
       {"-daemonURL", "http://mini.local:8825"},
       "ftp://bad",
       false,
       BuildFlavor::release,
       "http://mini.local:8825",
       {}},
      {"a rejected argument: the fallback, the stored text is not consulted",
       {"-daemonURL", "ftp://x"},
       "http://mini.local:8825",
       false,
       BuildFlavor::release,
       "http://127.0.0.1:8825",
       {}},
      {"a key without a value is no argument but hides the stored text",
       {"-daemonURL"},
       "http://mini.local:8825",
       false,
       BuildFlavor::release,
       "http://127.0.0.1:8825",
       {}},
      {"an untrusted loopback port is logged",
       {},
       "http://127.0.0.1:9000",
       false,
       BuildFlavor::release,
       "http://127.0.0.1:8825",
       {ignored.arg("http://127.0.0.1:9000", "http://127.0.0.1:8825")}},
      {"one the user set is trusted",
       {},
       "http://127.0.0.1:9000",
       true,
       BuildFlavor::release,
       "http://127.0.0.1:9000",
       {}},
      {"an invalid stored text is logged with the same words",
       {},
       "nonsense",
       true,
       BuildFlavor::developer,
       "http://127.0.0.1:8825",
       {ignored.arg("nonsense", "http://127.0.0.1:8825")}},
      {"a stored text with spaces around it is kept quietly",
       {},
       " http://mini.local ",
       false,
       BuildFlavor::release,
       "http://mini.local",
       {}},
  };
  for (const Case& c : cases) {
    Preferences defaults(Preferences::InMemory{}, QStringList{"Skeldrin"} + c.arguments);
    if (c.stored) defaults.setString(pref::daemonURL.key, *c.stored);
    if (c.userSet) defaults.setBool(pref::daemonURLUserSet.key, true);
    testsupport::qt::CategoryLog log("com.skeldrin.app.fleet");
    FleetModel model(defaults, nullptr, c.flavor);
    EXPECT_EQ(model.baseURL().toString(), c.watched) << c.what;
    EXPECT_EQ(log.take(), c.logged) << c.what;
    EXPECT_FALSE(model.isPolling()) << c.what;
    EXPECT_FALSE(model.status()) << c.what;
    EXPECT_TRUE(model.isStale()) << c.what;
    EXPECT_EQ(model.health(), FleetHealth::down) << c.what;
    EXPECT_EQ(model.title(), QString(QChar(0x2013))) << c.what;
  }
}

// A pause between polls that only the test ends.
class FakeTimer final : public PollTimer {
 public:
  struct State {
    std::optional<std::chrono::milliseconds> after;
    std::function<void()> fire;
    int scheduled = 0;
  };
  explicit FakeTimer(std::shared_ptr<State> state) : s_(std::move(state)) {}
  void schedule(std::chrono::milliseconds after, std::function<void()> fire) override {
    s_->after = after;
    s_->fire = std::move(fire);
    ++s_->scheduled;
  }
  void cancel() override {
    s_->after.reset();
    s_->fire = nullptr;
  }

 private:
  std::shared_ptr<State> s_;
};

std::string snapshot(const char* host, int failures, int busy = 1, int slots = 2) {
  return QStringLiteral(R"({"host":"%1","summary":{"slots":%2,"busy":%3,"failures":%4}})")
      .arg(QString::fromUtf8(host))
      .arg(slots)
      .arg(busy)
      .arg(failures)
      .toStdString();
}

// A daemon whose answers the test changes between polls and can hold back.
class Daemon {
 public:
  Daemon() {
    started_ = server_.Start();
    server_.Handle([this](const Request&) {
      std::shared_future<void> gate;
      Reply reply;
      {
        std::lock_guard lock(mu_);
        reply = reply_;
        gate = gate_;
        arrived_.set_value();
        arrived_ = {};
      }
      if (gate.valid()) gate.wait();
      return reply;
    });
  }
  ~Daemon() {
    release();
    server_.Stop();
  }

  bool started() const { return started_; }
  QString url() const { return QString::fromStdString(server_.URL()); }
  size_t requests() const { return server_.Requests().size(); }
  void answer(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  // Requests from now on wait for release; returns what becomes ready when the next one arrives.
  std::future<void> hold() {
    std::lock_guard lock(mu_);
    gate_ = release_.get_future().share();
    return arrived_.get_future();
  }
  void release() {
    std::lock_guard lock(mu_);
    if (gate_.valid()) {
      release_.set_value();
      release_ = {};
      gate_ = {};
    }
  }

 private:
  testsupport::http::Server server_;
  bool started_ = false;
  std::mutex mu_;
  Reply reply_{.status = 200, .body = "{}"};
  std::promise<void> arrived_;
  std::promise<void> release_;
  std::shared_future<void> gate_;
};

// Runs the event loop until the future is ready: the requests go out from it.
bool ready(std::future<void>& future) {
  return QTest::qWaitFor([&] { return future.wait_for(0s) == std::future_status::ready; }, 10000);
}

struct Spies {
  explicit Spies(FleetModel& m)
      : status(&m, &FleetModel::statusChanged),
        lastError(&m, &FleetModel::lastErrorChanged),
        lastUpdated(&m, &FleetModel::lastUpdatedChanged),
        lastFailureIncrease(&m, &FleetModel::lastFailureIncreaseChanged),
        now(&m, &FleetModel::nowChanged),
        baseURL(&m, &FleetModel::baseURLChanged),
        isStale(&m, &FleetModel::isStaleChanged),
        title(&m, &FleetModel::titleChanged),
        health(&m, &FleetModel::healthChanged),
        errorMessage(&m, &FleetModel::errorMessageChanged),
        snapshot(&m, &FleetModel::snapshotChanged) {}

  // Counts in the order of the members, and clears them.
  std::vector<qsizetype> take() {
    std::vector<qsizetype> counts;
    for (QSignalSpy* s : {&status, &lastError, &lastUpdated, &lastFailureIncrease, &now, &baseURL,
                          &isStale, &title, &health, &errorMessage, &snapshot}) {
      counts.push_back(s->count());
      s->clear();
    }
    return counts;
  }

  QSignalSpy status, lastError, lastUpdated, lastFailureIncrease, now, baseURL, isStale, title,
      health, errorMessage, snapshot;
};

struct Fixture {
  explicit Fixture(const QString& url) : defaults(Preferences::InMemory{}, {"Skeldrin"}) {
    defaults.setString(pref::daemonURL.key, url);
    model = std::make_unique<FleetModel>(
        defaults, nullptr, BuildFlavor::developer, [this] { return clock; },
        std::make_unique<FakeTimer>(timer));
    spies = std::make_unique<Spies>(*model);
  }
  // Waits until a poll's outcome was applied: every outcome assigns lastError.
  bool applied() {
    QSignalSpy spy(model.get(), &FleetModel::lastErrorChanged);
    return spy.wait(10000);
  }
  // Ends the pause the loop is in.
  void fire() {
    ASSERT_TRUE(timer->fire);
    timer->after.reset();
    std::exchange(timer->fire, nullptr)();
  }

  QDateTime clock = fixture::noon;
  std::shared_ptr<FakeTimer::State> timer = std::make_shared<FakeTimer::State>();
  Preferences defaults;
  std::unique_ptr<FleetModel> model;
  std::unique_ptr<Spies> spies;
};

TEST(FleetModel, PollsEveryThreeSecondsAndTurnsStale) {
  Daemon daemon;
  ASSERT_TRUE(daemon.started());
  daemon.answer({.body = snapshot("mini", 3)});
  Fixture f(daemon.url());
  FleetModel& m = *f.model;
  EXPECT_EQ(m.now(), fixture::noon);

  m.start();
  m.start();  // one loop only
  EXPECT_TRUE(m.isPolling());
  f.clock = fixture::noon.addMSecs(40);
  ASSERT_TRUE(f.applied());
  EXPECT_EQ(daemon.requests(), 1u);
  ASSERT_TRUE(m.status());
  EXPECT_EQ(m.status()->host, "mini");
  EXPECT_EQ(m.lastUpdated(), fixture::noon.addMSecs(40));
  EXPECT_EQ(m.now(), fixture::noon.addMSecs(40));
  EXPECT_FALSE(m.lastFailureIncrease());  // a first snapshot
  EXPECT_FALSE(m.isStale());
  EXPECT_EQ(m.title(), "1/2");
  EXPECT_EQ(m.health(), FleetHealth::ok);
  EXPECT_FALSE(m.errorMessage());
  // status, lastError, lastUpdated, lastFailureIncrease, now (start and reply), baseURL, isStale,
  // title, health, errorMessage, snapshot (once, at the reply)
  EXPECT_EQ(f.spies->take(), (std::vector<qsizetype>{1, 1, 1, 0, 2, 0, 1, 1, 1, 0, 1}));
  // The next poll waits for the timer: 3 s after the reply.
  EXPECT_EQ(f.timer->after, 3000ms);
  EXPECT_EQ(f.timer->scheduled, 1);
  EXPECT_EQ(daemon.requests(), 1u);

  // The same host's failures rise: degraded for a while.
  daemon.answer({.body = snapshot("mini", 4)});
  f.clock = fixture::noon.addSecs(3);
  f.fire();
  ASSERT_TRUE(f.applied());
  EXPECT_EQ(daemon.requests(), 2u);
  EXPECT_EQ(m.lastFailureIncrease(), fixture::noon.addSecs(3));
  EXPECT_EQ(m.health(), FleetHealth::degraded);
  EXPECT_EQ(f.spies->take(), (std::vector<qsizetype>{1, 1, 1, 1, 2, 0, 0, 0, 1, 0, 1}));

  // Equal, another host with more, and fewer: unchanged.
  for (const std::string& body :
       {snapshot("mini", 4), snapshot("studio", 9), snapshot("studio", 2)}) {
    daemon.answer({.body = body});
    f.clock = f.clock.addSecs(3);
    f.fire();
    ASSERT_TRUE(f.applied());
    EXPECT_EQ(m.lastFailureIncrease(), fixture::noon.addSecs(3)) << body;
    EXPECT_EQ(m.lastUpdated(), f.clock) << body;
    EXPECT_EQ(f.spies->take()[3], 0) << body;
  }
  EXPECT_EQ(daemon.requests(), 5u);
  const QDateTime lastGood = f.clock;

  // A failed poll keeps the last snapshot; 10 s later it is not yet stale, after that it is.
  daemon.answer({.status = 500});
  f.clock = lastGood.addSecs(10);
  f.fire();
  ASSERT_TRUE(f.applied());
  ASSERT_TRUE(m.status());
  EXPECT_EQ(m.status()->host, "studio");
  EXPECT_EQ(m.lastUpdated(), lastGood);
  EXPECT_EQ(m.lastError(), StatusClientError::httpStatus(500));
  EXPECT_EQ(m.errorMessage(), "Daemon returned HTTP 500 (Internal Server Error)");
  EXPECT_FALSE(m.isStale());
  EXPECT_EQ(m.health(), FleetHealth::down);
  EXPECT_EQ(m.title(), "1/2");
  EXPECT_EQ(f.spies->take(), (std::vector<qsizetype>{0, 1, 0, 0, 2, 0, 0, 0, 1, 1, 1}));

  f.clock = lastGood.addMSecs(10'001);
  f.fire();
  ASSERT_TRUE(f.applied());
  EXPECT_TRUE(m.isStale());
  EXPECT_EQ(m.title(), "1/2?");
  EXPECT_EQ(f.spies->take(), (std::vector<qsizetype>{0, 1, 0, 0, 2, 0, 1, 1, 0, 0, 1}));

  // The next success clears the error.
  daemon.answer({.body = snapshot("studio", 2, 2, 2)});
  f.fire();
  ASSERT_TRUE(f.applied());
  EXPECT_FALSE(m.lastError());
  EXPECT_FALSE(m.isStale());
  EXPECT_EQ(m.title(), "2/2");
  EXPECT_EQ(m.health(), FleetHealth::degraded);  // the rise 19 s ago is still remembered
  EXPECT_EQ(daemon.requests(), 8u);

  // Stopped: no pause pending, and a refresh from outside still applies.
  m.stop();
  EXPECT_FALSE(m.isPolling());
  EXPECT_FALSE(f.timer->fire);
  QCoro::waitFor(m.refresh());
  EXPECT_EQ(daemon.requests(), 9u);
  EXPECT_FALSE(f.timer->fire);
  // Started again: a new loop polls at once.
  const int scheduled = f.timer->scheduled;
  m.start();
  ASSERT_TRUE(f.applied());
  EXPECT_EQ(daemon.requests(), 10u);
  EXPECT_EQ(f.timer->scheduled, scheduled + 1);
}

TEST(FleetModel, StopAndStartDuringAPollLeaveOneLoop) {
  Daemon daemon;
  ASSERT_TRUE(daemon.started());
  Fixture f(daemon.url());
  auto arrived = daemon.hold();
  f.model->start();
  ASSERT_TRUE(ready(arrived));
  f.model->stop();
  f.model->start();  // a second poll, also held
  // Both replies may be applied within one turn of the event loop: count them from before.
  QSignalSpy outcomes(f.model.get(), &FleetModel::lastErrorChanged);
  daemon.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return outcomes.count() >= 2; }, 10000));
  // Only the newer loop pauses.
  EXPECT_EQ(f.timer->scheduled, 1);
  EXPECT_EQ(daemon.requests(), 2u);
}

TEST(FleetModel, AttentionOnlyOnceAFleetIsConfigured) {
  Daemon daemon;
  ASSERT_TRUE(daemon.started());
  daemon.answer({.status = 500, .body = R"({"error":"boom"})"});
  Fixture f(daemon.url());
  FleetModel& m = *f.model;
  QCoro::waitFor(m.refresh());
  ASSERT_TRUE(m.errorMessage());

  // A daemon of this computer that was never set up: its silence is no news.
  EXPECT_TRUE(m.attention().empty());

  const auto ids = [&] {
    std::vector<QString> out;
    for (const AttentionItem& i : m.attention())
      out.push_back(i.id);
    return out;
  };
  f.defaults.setUiTour(true);
  EXPECT_EQ(ids(), std::vector<QString>{"fetch"});
  f.defaults.setUiTour(false);
  EXPECT_TRUE(m.attention().empty());

  // The configuration file is looked for at every read; a home of the test's own, so a run
  // outside the test wrapper never touches the user's file.
  QTemporaryDir home;
  testsupport::process::ScopedEnv homeEnv("HOME", home.path().toStdString());
  const QString config = DaemonConfig::path();
  ASSERT_TRUE(config.startsWith(home.path()));
  ASSERT_TRUE(QDir().mkpath(QFileInfo(config).path()));
  QFile file(config);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  EXPECT_EQ(ids(), std::vector<QString>{"fetch"});
  EXPECT_EQ(m.attention().front().detail, m.errorMessage());
  ASSERT_TRUE(QFile::remove(config));
  EXPECT_TRUE(m.attention().empty());
}

TEST(FleetModel, AReplyForAReleasedModelIsDropped) {
  Daemon daemon;
  ASSERT_TRUE(daemon.started());
  Fixture f(daemon.url());
  auto arrived = daemon.hold();
  QCoro::Task<> poll = f.model->refresh();
  ASSERT_TRUE(ready(arrived));
  f.spies.reset();
  f.model.reset();
  daemon.release();
  QCoro::waitFor(std::move(poll));
  EXPECT_EQ(daemon.requests(), 1u);
}

TEST(FleetModel, SwitchingAddressDropsTheOldReply) {
  Daemon old, next;
  ASSERT_TRUE(old.started());
  ASSERT_TRUE(next.started());
  old.answer({.body = snapshot("mini", 5)});
  next.answer({.body = snapshot("studio", 1, 0, 4)});
  Fixture f(old.url());
  FleetModel& m = *f.model;
  QCoro::waitFor(m.refresh());
  ASSERT_TRUE(m.status());
  f.spies->take();

  // The same address: the settings are written as the user's, nothing else happens.
  f.defaults.remove(pref::daemonURL.key);
  ASSERT_TRUE(m.setBaseURL(" " + old.url() + " "));
  EXPECT_EQ(f.defaults.stringValue(pref::daemonURL.key), old.url());
  EXPECT_EQ(f.defaults.boolValue(pref::daemonURLUserSet.key), true);
  EXPECT_EQ(f.spies->take(), std::vector<qsizetype>(11, 0));
  EXPECT_EQ(old.requests(), 1u);

  // Not an address: refused with the trimmed text, nothing stored or changed.
  EXPECT_EQ(m.setBaseURL(" ftp://x "), std::unexpected(StatusClientError::invalidURL("ftp://x")));
  EXPECT_EQ(f.defaults.stringValue(pref::daemonURL.key), old.url());
  EXPECT_EQ(m.baseURL().toString(), old.url());
  EXPECT_EQ(f.spies->take(), std::vector<qsizetype>(11, 0));

  // A poll of the old daemon is under way when the address changes.
  old.answer({.body = snapshot("mini", 9)});
  auto arrived = old.hold();
  f.clock = fixture::noon.addSecs(1);
  QCoro::Task<> late = m.refresh();
  ASSERT_TRUE(ready(arrived));
  f.spies->take();

  f.clock = fixture::noon.addSecs(2);
  ASSERT_TRUE(m.setBaseURL(next.url()));
  EXPECT_EQ(m.baseURL().toString(), next.url());
  EXPECT_EQ(f.defaults.stringValue(pref::daemonURL.key), next.url());
  // Back to before the first success; the new poll has already started.
  EXPECT_FALSE(m.status());
  EXPECT_FALSE(m.lastUpdated());
  EXPECT_FALSE(m.lastFailureIncrease());
  EXPECT_EQ(m.now(), fixture::noon.addSecs(2));
  EXPECT_EQ(m.title(), QString(QChar(0x2013)));
  EXPECT_EQ(f.spies->take(), (std::vector<qsizetype>{1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1}));

  f.clock = fixture::noon.addSecs(3);
  ASSERT_TRUE(f.applied());
  EXPECT_EQ(next.requests(), 1u);
  ASSERT_TRUE(m.status());
  EXPECT_EQ(m.status()->host, "studio");
  EXPECT_EQ(m.lastUpdated(), fixture::noon.addSecs(3));
  f.spies->take();

  // The old daemon answers at last: nothing of it reaches the model, not even the time.
  f.clock = fixture::noon.addSecs(4);
  old.release();
  QCoro::waitFor(std::move(late));
  EXPECT_EQ(m.status()->host, "studio");
  EXPECT_EQ(m.now(), fixture::noon.addSecs(3));
  EXPECT_FALSE(m.lastFailureIncrease());
  EXPECT_EQ(f.spies->take(), std::vector<qsizetype>(11, 0));
  EXPECT_EQ(old.requests(), 2u);
}

}  // namespace
}  // namespace skeldrin::app::fleetmodel_test
