#include "Skeldrin/shell/appservices.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QSignalSpy>
#include <mutex>

#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/context.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "tests/support/http/server.h"

namespace skeldrin::app {
namespace {

namespace http = testsupport::http;

// A daemon on loopback: status and mode reads, drain, resume and recycle, scripted per test.
struct FakeDaemon {
  FakeDaemon() {
    started = server.Start();
    server.Handle([this](const http::Request& r) -> http::Reply {
      std::lock_guard lock(mutex);
      if (r.path == "/api/status") return {200, R"({"host":"mini","mode":")" + mode + R"("})"};
      if (r.path == "/api/drain" && r.method == "POST") {
        if (!authorized(r)) return {401, R"({"error":"admin token required"})"};
        mode = "draining";
        return {200, R"({"mode":"draining"})"};
      }
      if (r.path == "/api/resume" && r.method == "POST") {
        if (!authorized(r)) return {401, R"({"error":"admin token required"})"};
        return {200, R"({"mode":")" + resumeAnswer + R"("})"};
      }
      if (r.path == "/api/slots/busy-1/recycle") {
        if (r.target.find("force=1") != std::string::npos) return {200, "{}"};
        return {409, R"({"error":"busy-1 is running a job; force to stop it"})"};
      }
      if (r.path == "/api/slots/idle-1/recycle") return {200, "{}"};
      return {404, R"({"error":"no slot here"})"};
    });
  }
  bool authorized(const http::Request& r) const {
    return token.empty() || r.Header("Authorization") == "Bearer " + token;
  }
  int count(const std::string& path) const {
    int n = 0;
    for (const auto& r : server.Requests())
      n += r.path == path;
    return n;
  }

  // Written by the test, read by the server's threads.
  void set(std::string FakeDaemon::*field, std::string value) {
    std::lock_guard lock(mutex);
    this->*field = std::move(value);
  }

  http::Server server;
  bool started = false;
  std::mutex mutex;
  std::string mode = "active";
  std::string resumeAnswer = "active";
  std::string token;
};

class Tokens : public AdminTokenReader {
 public:
  std::expected<std::optional<QString>, QString> read(const QUrl& url) override {
    asked.push_back(url);
    if (failure) return std::unexpected(*failure);
    return token;
  }
  std::optional<QString> token;
  std::optional<QString> failure;
  std::vector<QUrl> asked;
};

struct Fixture {
  explicit Fixture(const std::string& url) : defaults(Preferences::InMemory{}, {"Skeldrin"}) {
    defaults.setString(FleetModel::defaultsKey, QString::fromStdString(url));
    fleet = std::make_unique<FleetModel>(defaults, nullptr, BuildFlavor::developer);
    services = std::make_unique<AppServices>(fleet.get(), tokens, [] { return noon; });
  }
  static inline const QDateTime noon = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);
  Preferences defaults;
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
  std::unique_ptr<FleetModel> fleet;
  std::unique_ptr<AppServices> services;
};

TEST(AppServicesActionsTest, PauseAndResumeReportOneNoteAndPollOnce) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.started);
  Fixture f(daemon.server.URL());
  AppServices& s = *f.services;
  QSignalSpy changing(&s, &AppServices::isChangingModeChanged);

  QCoro::waitFor(s.drain());
  EXPECT_EQ(s.mode(), DaemonRunMode::draining);
  EXPECT_EQ(s.lastAction(),
            (ActionNote{"Pausing: busy runners finish their current job, then stop.", false,
                        Fixture::noon}));
  EXPECT_EQ(changing.count(), 2) << "true during the call, false after the poll";
  EXPECT_FALSE(s.isChangingMode());
  EXPECT_EQ(daemon.count("/api/status"), 1);

  QCoro::waitFor(s.resume());
  EXPECT_EQ(s.mode(), DaemonRunMode::active);
  EXPECT_EQ(s.noteText(), "Resumed: runners register again and pick up jobs.");

  daemon.set(&FakeDaemon::resumeAnswer, "drained");
  QCoro::waitFor(s.resume());
  EXPECT_TRUE(s.noteIsError());
  EXPECT_TRUE(s.noteText().startsWith("Unexpected response from daemon: "))
      << s.noteText().toStdString();
  EXPECT_EQ(s.mode(), DaemonRunMode::active) << "a failed change keeps the mode";

  s.dismissNote();
  EXPECT_FALSE(s.hasNote());
}

TEST(AppServicesActionsTest, AStoppedDaemon) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.started);
  Fixture f(daemon.server.URL());
  AppServices& s = *f.services;
  QCoro::waitFor(s.refreshMode());
  EXPECT_EQ(s.mode(), DaemonRunMode::active);
  daemon.server.Stop();

  QCoro::waitFor(s.drain());
  EXPECT_TRUE(s.noteIsError());
  EXPECT_TRUE(s.noteText().startsWith("Daemon unreachable: ")) << s.noteText().toStdString();
  EXPECT_EQ(s.mode(), DaemonRunMode::active);
  EXPECT_FALSE(s.isChangingMode());

  QCoro::waitFor(s.refreshMode());
  EXPECT_TRUE(s.modeErrorText().startsWith("Daemon unreachable: "));
  EXPECT_EQ(s.mode(), DaemonRunMode::active);
}

TEST(AppServicesActionsTest, Recycle) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.started);
  Fixture f(daemon.server.URL());
  AppServices& s = *f.services;

  EXPECT_EQ(QCoro::waitFor(s.recycle("busy-1", false)),
            QString("busy-1 is running a job; force to stop it"));
  EXPECT_FALSE(s.hasNote()) << "the page asks before forcing";
  EXPECT_EQ(daemon.count("/api/status"), 0);

  EXPECT_EQ(QCoro::waitFor(s.recycle("busy-1", true)), std::nullopt);
  EXPECT_EQ(s.noteText(), "Recycling busy-1: it registers a fresh runner in a few seconds.");
  EXPECT_FALSE(s.noteIsError());
  EXPECT_EQ(daemon.count("/api/status"), 1);

  EXPECT_EQ(QCoro::waitFor(s.recycle("gone-7", false)), std::nullopt);
  EXPECT_TRUE(s.noteIsError());
  EXPECT_TRUE(s.noteText().startsWith("Recycle gone-7: Not found: ")) << s.noteText().toStdString();
}

TEST(AppServicesActionsTest, TheClientFollowsTheAddressAndItsAdminToken) {
  FakeDaemon first, second;
  ASSERT_TRUE(first.started && second.started);
  second.set(&FakeDaemon::token, "s3cret");
  Fixture f(first.server.URL());
  AppServices& s = *f.services;

  QCoro::waitFor(s.drain());
  EXPECT_EQ(s.mode(), DaemonRunMode::draining);
  ASSERT_EQ(f.tokens->asked.size(), 1u);
  s.client();
  EXPECT_EQ(f.tokens->asked.size(), 1u) << "the client is kept while the address stays";

  ASSERT_TRUE(f.fleet->setBaseURL(QString::fromStdString(second.server.URL())));
  QCoro::waitFor(s.drain());
  EXPECT_TRUE(s.noteText().startsWith("Not allowed: ")) << s.noteText().toStdString();
  f.tokens->token = "s3cret";
  QCoro::waitFor(s.drain());
  EXPECT_TRUE(s.noteText().startsWith("Not allowed: ")) << "the cached client still has none";
  s.clearClient();
  QCoro::waitFor(s.drain());
  EXPECT_EQ(s.noteText(), "Pausing: busy runners finish their current job, then stop.");

  f.tokens->failure = "Couldn't read the admin token: the keyring is locked";
  s.clearClient();
  s.client();
  EXPECT_EQ(s.noteText(), "Admin token for " + QString::fromStdString(second.server.URL()) +
                              ": Couldn't read the admin token: the keyring is locked");
  EXPECT_TRUE(s.noteIsError());
}

}  // namespace
}  // namespace skeldrin::app
