/*
 * Puts one window of the app on screen with made-up data and hands it to a callback whose result
 * becomes the return value. Command-line switches choose the window, page, onboarding step and
 * service state. Local HTTP servers stand in for the daemon and GitHub, DemoTools answers in place
 * of command-line programs, and fakes supply job counts and updates. The models are filled and
 * refreshed first, then published through AppEnvironment, and only then does the QML engine load a
 * window. The models are locals of showDemoScene, so window and data exist only until the callback
 * returns.
 */
#include "Skeldrin/tools/demoscene.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <map>

#include "Skeldrin/setup/testing/catalogfixture.h"
#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/mainwindow.h"
#include "Skeldrin/shell/notifier.h"
#include "Skeldrin/shell/testing/services.h"
#include "Skeldrin/ui/appearance.h"
#include "Skeldrin/ui/fmt.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/diagnostics/bugreportmodel.h"
#include "SkeldrinCore/diagnostics/system.h"
#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/runner.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/service/testing/loginitem.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/updates/coordinator.h"
#include "SkeldrinCore/updates/idlerestart.h"
#include "SkeldrinCore/updates/servicegate.h"
#include "SkeldrinCore/updates/testing/fake_updater.h"
#include "SkeldrinCore/updates/testing/fakes.h"
#include "SkeldrinCore/vault/keychain.h"
#include "SkeldrinCore/vault/secretvault.h"
#include "internal/base/time.h"
#include "internal/fleet/sentences.h"
#include "internal/fleet/status_json.h"
#include "internal/supervisor/supervisor.h"
#include "tests/support/http/server.h"

namespace skeldrin::app {

// Builds the status document that the loopback daemon serves and the bug report attaches. Values
// follow from loop indexes rather than random numbers, so two calls differ only in their
// timestamps.
std::string demoStatus() {
  // Read once, so that all ages in one document are measured from the same moment.
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  // Turns an age in seconds into a time in nanoseconds. A negative age gives a time in the future,
  // as the backoff slot's retry time needs.
  auto stamp = [now](qint64 secondsAgo) {
    return base::Time::FromUnixNano((now - secondsAgo) * 1'000'000'000);
  };
  // The third target is an organization while the third pool is a repository, so the two lists
  // differ in their last entry and are not interchangeable.
  const std::string targets[] = {"acme/web", "acme/api", "org:tools"};
  const std::string pools[] = {"acme/web", "acme/api", "tools/cli"};
  const std::string jobs[] = {"build (ubuntu, release)", "test / unit", "lint", "deploy preview"};
  fleet::Status st;
  st.Host = "mini";
  st.Mode = fleet::Mode::Active;
  st.StartedAt = stamp(6 * 3600);
  // Counting starts at 1, so slot 1 takes pools[1], which is acme/api, and slot 3 is the first in
  // acme/web.
  for (int i = 1; i <= 32; ++i) {
    const int pool = i % 3;
    fleet::Slot slot;
    slot.Name = QStringLiteral("mini-%1").arg(i, 2, 10, QLatin1Char('0')).toStdString();
    slot.Pool = pools[pool];
    // The suffix is four hexadecimal digits that differ for each slot: slot 1 gives 0x3a5f + 97 =
    // 0x3ac0, hence mini-01-3ac0.
    slot.RunnerName = QStringLiteral("mini-%1-%2")
                          .arg(i, 2, 10, QLatin1Char('0'))
                          .arg(0x3a5f + i * 97, 4, 16, QLatin1Char('0'))
                          .toStdString();
    slot.JobsCompleted = (i * 7) % 23;
    // Only slots 11 and 22 have failures.
    slot.Failures = i % 11 == 0 ? 2 : 0;
    // Higher slots have been in their state longer, from 37 seconds for slot 1 to 1184 seconds for
    // slot 32, well within the six hours since the start.
    slot.StateSince = stamp(37 * i);
    slot.State = fleet::SlotState::Idle;
    // Busy is tested first, so the special slots below must avoid both patterns. Eleven slots are
    // busy: 1, 5, 9, 13, 17, 21, 25 and 29 by the first test, 7, 14 and 28 by the second, with 21
    // matching both. An index such as 9 or 14 added below would have no effect.
    if (i % 4 == 1 || i % 7 == 0) {
      slot.State = fleet::SlotState::Busy;
      slot.CurrentJob = jobs[i % 4];
    } else if (i == 6 || i == 23) {
      slot.State = fleet::SlotState::Provisioning;
    } else if (i == 10) {
      slot.State = fleet::SlotState::Recycling;
    } else if (i == 18) {
      slot.State = fleet::SlotState::Backoff;
      slot.LastError = "generate JIT config: GitHub answered 502";
      // Forty-two seconds ahead of now, so the retry is still pending when the status is first
      // read.
      slot.NextRetryAt = stamp(-42);
    } else if (i == 31) {
      slot.State = fleet::SlotState::Stopped;
      slot.LastError = fleet::OverCapacity(fleet::CapacitySummary(31, "memory"));
    } else if (i == 26) {
      // This slot stays idle but belongs to no pool, which covers the case of an empty pool name.
      slot.Pool.clear();
    }
    st.Slots.push_back(std::move(slot));
  }
  const fleet::EventKind kinds[] = {fleet::EventKind::JobStarted, fleet::EventKind::JobFinished,
                                    fleet::EventKind::Recycled, fleet::EventKind::Provisioned,
                                    fleet::EventKind::Connected};
  // Newest first: event 200 is 4 seconds old and event 1 is 199 * 19 + 4 = 3785 seconds old, a
  // little over an hour.
  for (int seq = 200; seq >= 1; --seq) {
    const fleet::EventKind kind = kinds[seq % 5];
    // The remainder runs from 0 to 31, so adding 1 keeps the name within the 32 slots above; event
    // 200 belongs to mini-09.
    const QString slot = QStringLiteral("mini-%1").arg(seq % 32 + 1, 2, 10, QLatin1Char('0'));
    const QString job = QString::fromStdString(jobs[seq % 4]);
    // Each kind in the array needs its own branch here, because whatever is not matched gets the
    // text of the Connected event.
    QString message =
        kind == fleet::EventKind::JobStarted ? QStringLiteral("Running job: %1").arg(job)
        : kind == fleet::EventKind::JobFinished
            ? QStringLiteral("Job %1 completed: Succeeded").arg(job)
        : kind == fleet::EventKind::Recycled    ? QStringLiteral("Recycled after its job")
        : kind == fleet::EventKind::Provisioned ? QStringLiteral("Registered %1").arg(slot)
                                                : QStringLiteral("Listening for jobs");
    st.Events.push_back({.Seq = seq,
                         .Time = stamp((200 - seq) * 19 + 4),
                         .Slot = slot.toStdString(),
                         .Kind = kind,
                         .Message = message.toStdString()});
  }
  for (int t = 0; t < 3; ++t) {
    st.Targets.push_back({.Target = targets[t],
                          .Idle = t == 2 ? 2 : 5,
                          .Busy = t == 0 ? 4 : 3,
                          .Queued = t,
                          .LastError = t == 2 ? "GitHub rate limit: retry in 5m" : ""});
  }
  // Runs in the three targets and one repository none covers, queued and running, one queued
  // without a time and one without a link.
  struct DemoRun {
    const char* repo;
    // Empty for the nightly run, which leaves only its name to identify it.
    const char* title;
    const char* name;
    const char* branch;
    const char* event;
    const char* status;
    qint64 createdAgo;  // -1: none
    qint64 startedAgo;  // -1: not started
  };
  const DemoRun demoRuns[] = {
      {"acme/web", "Fix the cache headers", "CI", "main", "push", "in_progress", 420, 380},
      {"acme/web", "Bump the bundler", "CI", "deps/bundler", "pull_request", "queued", 185, -1},
      {"acme/api", "Release 2.4.0", "Release", "v2.4.0", "release", "in_progress", 900, 860},
      {"acme/api", "", "Nightly", "main", "schedule", "queued", 95, -1},
      {"tools/cli", "Speed up the parser", "Test", "parser", "pull_request", "waiting", 40, -1},
      {"tools/cli", "Docs: the new flags", "Docs", "main", "push", "queued", -1, -1},
      {"tools/lint", "Lint rules for 2027", "CI", "rules", "push", "in_progress", 1500, 1440},
      {"acme/web", "Deploy preview #812", "Preview", "feature/cart", "workflow_dispatch",
       "action_required", 3600, -1},
      {"acme/api", "Check the schema", "CI", "schema", "push", "queued", 12, -1},
  };
  // The runs as the daemon keeps them, per repository; the status lists them in the demo's order.
  std::map<std::string, fleet::ActiveRuns> runsByRepo;
  // Incremented before use, so the first run is 7340113 and the ninth 7340121.
  int64_t runId = 7'340'112;
  for (const DemoRun& r : demoRuns) {
    fleet::WorkflowRun run{.ID = ++runId,
                           .Repo = r.repo,
                           .Name = r.name,
                           .Title = r.title,
                           .Branch = r.branch,
                           .Event = r.event,
                           .Status = r.status};
    // Identifiers divisible by five get no link: 7340115, the release, and 7340120, the deploy
    // preview. Adding or moving a row in the table changes which runs these are.
    if (runId % 5 != 0) {
      run.HTMLURL = QStringLiteral("https://github.com/%1/actions/runs/%2")
                        .arg(QLatin1String(r.repo))
                        .arg(runId)
                        .toStdString();
    }
    // An age of -1 must not reach stamp, which would turn it into a time one second ahead; the
    // field keeps its default instead.
    if (r.createdAgo >= 0) run.CreatedAt = stamp(r.createdAgo);
    if (r.startedAgo >= 0) run.RunStartedAt = stamp(r.startedAgo);
    // The map gets a copy before the list takes the run by move. In the other order the map would
    // be keyed and filled from a moved-from object.
    runsByRepo[run.Repo].Runs.push_back(run);
    st.Runs.push_back(std::move(run));
  }
  // Computed from the finished slots and runs, so both loops have to come before it.
  st.Summary = supervisor::summarize(st.Slots, runsByRepo);
  st.Capacity = {
      .MaxSlots = 32, .LimitedBy = "memory", .ConfiguredSlots = 32, .EffectiveSlots = 32};
  st.DashboardURL = "http://192.168.1.20:8825/";
  st.LANURLs = {"http://192.168.1.20:8825/"};
  st.Pools = {{.Target = "acme/web"}};
  return fleet::EncodeStatus(st);
}

namespace {

// 200 events of the last three days, for the History page.
skeldrin::app::Status demoHistory(const QDateTime& now) {
  struct Kind {
    const char* kind;
    const char* message;
  };
  // The order matters: the loop below treats the last two rows as the problems and maps them back
  // to the first two when a problem is not wanted.
  static constexpr Kind kinds[] = {
      {"job_started", "Running job: Build and test #%1"},
      {"job_finished", "Job Build and test #%1 completed with result: Succeeded"},
      {"recycled", "Recycled after job #%1"},
      {"provisioned", "Registered runner #%1"},
      {"job_started", "Running job: Lint #%1"},
      {"job_finished", "Job Lint #%1 completed with result: Failed"},
      {"warning", "GitHub rate limit low: %1 requests left"},
      {"error", "Runner exited with code 1 during job #%1"},
  };
  skeldrin::app::Status s;
  s.startedAt = now.addDays(-3);
  for (qint64 seq = 1; seq <= 200; ++seq) {
    // Problems now and then, jobs in between.
    const qint64 i = seq % 8;
    // Rows 6 and 7 are used only when the sequence number is also a multiple of three, so each
    // comes once in 24 events. Event 6 is a warning and event 15 an error, while event 7 falls
    // back to row 1 and event 14 to row 0. In all that makes 9 warnings and 8 errors.
    const Kind& k = kinds[i >= 6 && seq % 3 != 0 ? i - 6 : i];
    const QString slot = QStringLiteral("mini-%1").arg(seq % 3 + 1);
    // The number put into the message runs from 4601 to 4800, whatever the kind of event.
    s.events.push_back(skeldrin::app::Event{seq, now.addSecs(-(200 - seq) * 1260 - 40), slot,
                                            QString::fromLatin1(k.kind),
                                            QString::fromLatin1(k.message).arg(4600 + seq)});
  }
  return s;
}

// The update coordinator of the Updates page: an update found and waiting for two jobs, or the
// app up to date after the user's check, with quiet hours on. Checked five minutes ago either way.
std::unique_ptr<skeldrin::app::UpdateCoordinator> demoUpdates(skeldrin::app::Preferences& defaults,
                                                              bool available) {
  using namespace skeldrin::app;
  auto updater = std::make_unique<testing::FakeUpdater>();
  updater->downloadsAutomatically = true;
  updater->lastCheckDate = QDateTime::currentDateTimeUtc().addSecs(-300);
  auto daemon = std::make_shared<testing::FakeDaemon>();
  daemon->counts = {{2}};
  // Quiet hours from 1 to 6 are written before the coordinator is built on these preferences.
  if (!available) {
    defaults.setBool(pref::updateQuietHoursEnabled.key, true);
    defaults.setInteger(pref::updateQuietHoursStart.key, 1);
    defaults.setInteger(pref::updateQuietHoursEnd.key, 6);
  }
  UpdateCoordinator::Parts parts;
  parts.daemon = daemon;
  parts.restarter = std::make_shared<testing::FakeRestarter>();
  parts.clock = std::make_shared<SystemGateClock>();
  // Where the user's check records that it found nothing; kept as long as the demo runs.
  static const auto history = std::make_shared<testing::RecordingSink>();
  parts.history = history;
  auto updates = std::make_unique<UpdateCoordinator>(
      std::move(parts), defaults,
      UpdateCoordinator::Bundle{QStringLiteral(SKELDRIN_VERSION), QStringLiteral("212"),
                                QStringLiteral("https://updates.skeldrin.test/feed.json")},
      std::move(updater));
  if (available) {
    UpdateItem item;
    item.displayVersion = QStringLiteral("1.5.0");
    item.descriptionFormat = QStringLiteral("markdown");
    item.description = QStringLiteral(
        "**Faster starts**: runners register in half the time.\n"
        "Quiet hours now follow daylight-saving changes.\n"
        "Fixed a crash when a target was renamed on GitHub.");
    item.fullReleaseNotesLink = QUrl(QStringLiteral("https://skeldrin.test/releases/1.5.0"));
    updates->didFindUpdate(item);
    // The gate drains the fleet and waits for its two jobs; the demo never installs.
    updates->shouldPostponeRelaunch(item, [] {});
  } else {
    // The user's check found nothing, and the updater said so.
    updates->checkForUpdates();
    updates->didNotFindUpdate();
    updates->didAbort(
        {UpdaterError::domain, UpdaterError::noUpdateCode, QStringLiteral("You're up to date.")});
  }
  return updates;
}

// The daemon program and systemctl as a computer with the service running answers them, or
// with the service stopped, failing, or running beside another daemon that holds its address.
class DemoTools : public skeldrin::app::ProcessRunning {
 public:
  explicit DemoTools(QString unit) : unit_(std::move(unit)) {}

  // Answers from fixed text without starting a process and without suspending. The input data and
  // the timeout are ignored.
  QCoro::Task<std::expected<skeldrin::app::ProcessResult, skeldrin::app::ProcessError>> run(
      QString executable, QStringList arguments, std::optional<QByteArray>,
      std::optional<std::chrono::milliseconds>) override {
    using skeldrin::app::ProcessResult;
    // Only the file name counts, so a program is recognized in whatever directory the caller found
    // it.
    const QString tool = QFileInfo(executable).fileName();
    // The verb is the second argument for systemctl and the first for the daemon program. A list
    // that is too short gives an empty string, which ends in the refusal at the bottom.
    const QString verb = arguments.value(tool == u"systemctl" ? 1 : 0);
    if (tool == u"skeldrin" && verb == u"capacity") {
      // The shift is done in 64 bits, so that products such as 994 * kGiB do not overflow.
      constexpr quint64 kGiB = quint64(1) << 30;
      const skeldrin::app::Capacity plan{
          .maxSlots = 32,
          .limitedBy = QStringLiteral("memory"),
          .host = skeldrin::app::CapacityHost{64 * kGiB, 412 * kGiB, 994 * kGiB}};
      co_return ProcessResult{
          0, QString::fromUtf8(QJsonDocument(plan.encode()).toJson(QJsonDocument::Compact)), {}};
    }
    if (tool == u"skeldrin" && verb == u"version")
      co_return ProcessResult{0, QStringLiteral("skeldrin " SKELDRIN_VERSION "\n"), {}};
    if (tool == u"systemctl" && verb == u"show")
      co_return ProcessResult{
          // The load state is the same in every scenario; only the part from unitFor varies. The
          // fixed text ends in a line break because each property needs a line of its own.
          0, QStringLiteral("LoadState=loaded\nUnitFileState=enabled\n") + unit_, {}};
    // Any other command fails with exit code 1 and names itself in the message, so a call that
    // needs a new answer here is easy to spot.
    co_return ProcessResult{
        1, {}, tool + u' ' + arguments.join(u' ') + QStringLiteral(": not in the demo\n")};
  }

  // What systemd says of the unit's process for -service running|stopped|failed|other. Running,
  // its main process is this one, whose loopback daemon answers.
  static QString unitFor(const QString& service) {
    if (service == u"stopped")
      return QStringLiteral("ActiveState=inactive\nSubState=dead\nResult=success\nMainPID=0\n");
    if (service == u"failed" || service == u"other")
      return QStringLiteral(
          "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\nExecMainStatus=1\n"
          "MainPID=0\n");
    return QStringLiteral("ActiveState=active\nSubState=running\nResult=success\nMainPID=%1\n")
        .arg(QCoreApplication::applicationPid());
  }

 private:
  // Property lines for the unit, each ending in a line break, fixed for the life of the object.
  QString unit_;
};

}  // namespace

// Returns 1 when a step of the preparation fails, otherwise what whenShown returns. The callback
// has to do all its work with the window before returning, since the window and the models are
// destroyed right after.
int showDemoScene(const QStringList& arguments,
                  const std::function<int(QQuickWindow&)>& whenShown) {
  // Holds the command line's switches and is kept in memory. The models further down read a
  // separate store.
  Preferences preferences(Preferences::InMemory{}, arguments);
  ColorSchemePortal portal;
  Appearance appearance(&preferences, &portal, Theme::instance());
  const QString window = preferences.argumentValue(QStringLiteral("window")).value_or("main");
  const QString page = preferences.argumentValue(QStringLiteral("page")).value_or("overview");
  const bool compact =
      preferences.argumentValue(QStringLiteral("size")) == QLatin1String("compact");
  // A first-run screen in the main window instead of the fleet: the daemon has no token yet
  // (connect), or nothing is known yet (checking), or the introduction is replayed (welcome), or
  // the steps after signing in (target, done).
  const QString onboarding =
      preferences.argumentValue(QStringLiteral("onboarding")).value_or(QString());
  // Matches by prefix, because connect-token is the same screen with a token already pasted in.
  const bool connecting = onboarding.startsWith(QLatin1String("connect"));
  const bool choosing = onboarding == u"target" || onboarding == u"done";

  // The service: running (the default), stopped or failing (its daemon gone: the main window
  // reconnects), or failing while another daemon answers on its address.
  const QString serviceState =
      preferences.argumentValue(QStringLiteral("service")).value_or(QStringLiteral("running"));
  // The value other is left out on purpose: there the unit fails, yet the address still answers
  // with a full status.
  const bool daemonGone = serviceState == u"stopped" || serviceState == u"failed";

  skeldrin::testsupport::http::Server daemon;
  if (!daemon.Start()) return 1;
  if (daemonGone)
    daemon.Answer({503, R"({"error":"starting"})"});
  else
    daemon.Answer({200, demoStatus()});
  // Removed with its contents when the function returns, so the files written here do not outlast
  // the run.
  QTemporaryDir dir;
  const QString config = dir.filePath(QStringLiteral("config.json"));
  // Choosing targets: a token but no configured target yet.
  if (onboarding != QLatin1String("target")) {
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return 1;
    file.write(R"({"pools":[{"target":"acme/web"}]})");
    file.close();
  }

  // Given only the program name, so the switches meant for this function do not show up as
  // settings of the models.
  Preferences defaults(Preferences::InMemory{}, {QStringLiteral("Skeldrin")});
  defaults.setString(pref::daemonURL.key, QString::fromStdString(daemon.URL()));
  // A fleet to hear about without the daemon's own configuration file: its problems show.
  defaults.setBool(pref::uiTour.key, true);
  FleetModel fleet(defaults, nullptr, BuildFlavor::developer);
  SetupMonitor::Parts parts;
  parts.fleet = &fleet;
  parts.defaults = &defaults;
  parts.configPath = config;
  // An empty optional is a successful reading that found no token, which is different from the
  // error side of the expected value.
  parts.readToken = [connecting]() -> QCoro::Task<std::expected<std::optional<QString>, QString>> {
    if (connecting) co_return std::optional<QString>();
    co_return std::optional<QString>(QStringLiteral("ghp_demo"));
  };
  parts.serviceLoaded = [] { return std::optional<bool>(true); };
  testing_shell::MadeServices made(std::move(parts));
  AppServices& services = made.services;
  // The checking screen depends on skipping this, since the setup state then stays unread.
  if (onboarding != u"checking") QCoro::waitFor(made.setup.refreshSetup());
  if (onboarding == u"welcome") made.firstRun.replayIntro();
  // Waits in a nested event loop, which needs an application object to exist already. Finishing
  // here means the window opens with the fleet loaded.
  QCoro::waitFor(fleet.refresh());
  QCoro::waitFor(made.actions.refreshMode());
  // A page name that is not recognized leaves the sidebar's selection as it was.
  if (const auto item = sidebarItemFrom(page)) made.sidebar.setSelection(*item);
  if (page == QLatin1String("runs")) {
    made.actions.setLastAction(
        ActionNote{QStringLiteral("Resumed: runners register again and pick up jobs."), false,
                   QDateTime::currentDateTimeUtc()});
  }
  auto history = HistoryStore::inMemory(HistoryStore::defaultMaxEvents);
  if (!history) return 1;
  if (!(*history)->ingestNow(demoHistory(QDateTime::currentDateTimeUtc()))) return 1;
  if (!(*history)->addUpdateRecordNow(QStringLiteral("1.4.0"), std::nullopt,
                                      QStringLiteral("installed"),
                                      historyDate(QDateTime::currentDateTimeUtc().addDays(-5))))
    return 1;
  // A report half written, its diagnostics from the demo daemon; sent nowhere.
  const std::string statusText = demoStatus();
  BugReportModel bugReport(BugReportModel::Parts{
      .client = SupportClient(std::nullopt, makeEphemeralSession()),
      .appVersion = QStringLiteral(SKELDRIN_VERSION),
      .osVersion = SystemFacts::osVersion(),
      .architecture = SystemFacts::architecture(),
      .diagnosticsProvider = [statusText]() -> QCoro::Task<std::optional<QString>> {
        co_return QString::fromStdString(statusText);
      },
  });
  bugReport.setTitle(QStringLiteral("Runners stay offline after waking from sleep"));
  bugReport.setDetails(QStringLiteral(
      "After the computer wakes up, every runner shows Offline for several minutes.\n\n"
      "Expected: they reconnect within a few seconds.\n"
      "Steps: close the lid for 10 minutes, open it, watch the Runners page."));
  bugReport.setIncludeDiagnostics(true);
  Preferences updateDefaults(Preferences::InMemory{}, {QStringLiteral("Skeldrin")});
  // An absent switch is not equal to current, so the scene with an update waiting is the default.
  const auto updates = demoUpdates(
      updateDefaults, preferences.argumentValue(QStringLiteral("updates")) != u"current");
  // The settings window's tab comes from the arguments (-settingsTab fleet).
  FleetNotifier notifier(std::make_shared<DBusNotificationSink>());
  // The catalogue shown as loaded, nothing detected; targets with a public repository among them.
  GitHubRepoPrefetcher catalog(
      [](QString, std::shared_ptr<GitHubHTTPCache>) -> QCoro::Task<GitHubRepoPrefetcher::Outcome> {
        co_return GitHubCatalog();
      },
      std::make_shared<GitHubHTTPCache>());
  // The list comes from this seed alone; the fetch function above would deliver an empty
  // catalogue.
  catalog.seed(testing_setup::fixtureCatalog(300, QDateTime::currentDateTimeUtc()));
  // The settings window's account: a token in a vault in memory, its user on the demo's GitHub.
  skeldrin::testsupport::http::Server githubAPI;
  if (!githubAPI.Start()) return 1;
  // The same reply serves every request. GitHub names a classic token's scopes in this header, so
  // the scopes come along with the user.
  githubAPI.Answer({.body = R"({"login":"mona","id":583231,"name":"Mona Lisa Octocat"})",
                    .headers = {{"X-OAuth-Scopes", "repo, workflow, admin:org"}}});
  SecretVault vault(VaultStorage::memory(QStringLiteral("the demo keeps nothing")),
                    std::make_shared<SecretServiceKeychain>());
  if (!QCoro::waitFor(vault.update([](VaultContents& c) {
        c.githubToken = QStringLiteral("ghp_demo");
        c.githubLogin = QStringLiteral("mona");
      })))
    return 1;
  GitHubConnectionModel::Parts githubParts;
  const QUrl githubURL(QString::fromStdString(githubAPI.URL()));
  githubParts.api = [githubURL](const QString& token) { return GitHubAPI(token, githubURL); };
  // Hands out a pointer to the local vault, which is declared before the model and therefore
  // destroyed after it.
  githubParts.vault = [&vault]() -> QCoro::Task<SecretVault*> { co_return &vault; };
  // Only the settings window gets a vault and an API to ask; the others get empty parts, matching
  // the preview mode set below.
  GitHubConnectionModel github(
      &catalog, window == u"settings" ? std::move(githubParts) : GitHubConnectionModel::Parts{});
  // Elsewhere the screens show as on the tour, with nothing looked up.
  github.setPreview(window != u"settings");
  // The account is known before the window shows, so a picture or a reading of the Fleet tab
  // never catches the moment before its reply.
  if (window == u"settings") QCoro::waitFor(github.loadDaemonAccount());
  if (choosing) {
    // Two repositories chosen; the flow on the step asked for.
    const auto repos = catalog.catalog()->repos();
    // The choice is made before the flow moves, so the step is entered with two targets already
    // selected. Indexing the first two entries relies on the seeded catalogue holding at least
    // that many.
    github.choice()->set(
        TargetSelection({GitHubTarget::repository(repos[0]), GitHubTarget::repository(repos[1])}));
    if (onboarding == QLatin1String("done"))
      QCoro::waitFor(made.firstRun.runnersStarted());
    else
      made.firstRun.advance();
  }
  // Shared by the systemctl wrapper and the service controller, so both get their answers from the
  // same scenario.
  auto runner = std::make_shared<DemoTools>(DemoTools::unitFor(serviceState));
  // The path is fixed instead of searched for, and its file name is what DemoTools compares.
  const Systemctl systemctl(runner,
                            [] { return std::optional(QStringLiteral("/usr/bin/systemctl")); });
  auto loginItem = std::make_shared<testing_service::FakeLoginItem>(
      dir.filePath(QStringLiteral("login-item")).toStdString());
  loginItem->state = DaemonAgentState::enabled;
  // The service gate over a daemon with two jobs running; its question is the app's own window.
  auto gateDaemon = std::make_shared<testing::FakeDaemon>();
  gateDaemon->counts = {{2}};
  ServiceGate gate({.counter = gateDaemon});
  // The gate and the waiting scenes further down use the same restart object, which the update
  // coordinator provides.
  gate.setIdleRestart(updates->serviceRestart());
  ServiceSetupModel::Parts serviceParts;
  serviceParts.endService = gate.endService();
  // Settings saved while the service kept running with its old ones (-restart unapplied).
  if (preferences.argumentValue(QStringLiteral("restart")) == u"unapplied") {
    defaults.set(pref::serviceSettingsUnapplied, true);
    serviceParts.defaults = &defaults;
  }
  ServiceSetupModel service(
      DaemonAgent(
          DaemonServiceController(
              DaemonServiceController::bundledBinaryPath(QStringLiteral("/opt/Skeldrin.app")),
              runner, systemctl, std::nullopt, [](const QString&) { return true; }),
          loginItem, LegacyLaunchAgent(dir.filePath(QStringLiteral("unit.service")), systemctl)),
      std::move(serviceParts));
  QCoro::waitFor(service.refreshLoaded());
  if (onboarding == u"connect-token") service.setPastedToken(QStringLiteral("github_pat_demo"));
  service.setTargets({QStringLiteral("acme/web-0"), QStringLiteral("octo-labs/api-1"),
                      QStringLiteral("tailspin/docs-3"), QStringLiteral("org:northwind")});
  // Publishes pointers to locals, so this comes after the models are ready and before the engine
  // loads QML that may look them up.
  AppEnvironment::install({.services = &services,
                           .fleet = &fleet,
                           .history = history->get(),
                           .updates = updates.get(),
                           .service = &service,
                           .serviceGate = &gate,
                           .github = &github,
                           .bugReport = &bugReport,
                           .preferences = &preferences,
                           .appearance = &appearance,
                           .notifier = &notifier});

  // Declared after the models, so it is destroyed before them and its QML objects go while the
  // data they show still exists.
  QQmlApplicationEngine engine;
  installUiKit(engine);
  const std::map<QString, QString> windowFiles = {
      {QStringLiteral("about"), QStringLiteral("qrc:/Skeldrin/shell/AboutWindow.qml")},
      {QStringLiteral("phone"), QStringLiteral("qrc:/Skeldrin/pages/PhoneQRWindow.qml")},
      {QStringLiteral("bugreport"), QStringLiteral("qrc:/Skeldrin/settings/BugReportWindow.qml")},
      {QStringLiteral("changelog"), QStringLiteral("qrc:/Skeldrin/updates/ChangelogWindow.qml")},
      {QStringLiteral("settings"), QStringLiteral("qrc:/Skeldrin/settings/SettingsWindow.qml")},
      {QStringLiteral("targetpicker"), QStringLiteral("qrc:/Skeldrin/setup/TargetPickerSheet.qml")},
  };
  // A name not in the map opens the main window, though only the exact name main is resized below.
  const auto windowFile = windowFiles.find(window);
  engine.load(QUrl(windowFile != windowFiles.end()
                       ? windowFile->second
                       : QStringLiteral("qrc:/Skeldrin/shell/MainWindow.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  auto* shown = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (shown == nullptr) return 1;
  if (window == QLatin1String("main"))
    shown->resize(compact ? QSize(800, 500) : mainWindowPreferredSize);
  // Turned on only in a window that has such a toggle; elsewhere the search finds nothing and the
  // step is skipped.
  if (auto* preview = shown->findChild<QObject*>(QStringLiteral("previewToggle")))
    preview->setProperty("checked", true);
  shown->show();
  // A restart or a stop of the service with two jobs running: asked (-restart question, -restart
  // stop-question: the gate's window over the settings), or chosen to wait for them (-restart
  // waiting, -restart stop-waiting).
  const QString restart = preferences.argumentValue(QStringLiteral("restart")).value_or(QString());
  // For example, stop-question ends the service, while plain question restarts it. The two tests
  // on the ending below work for both forms.
  const bool stops = restart.startsWith(u"stop-");
  const ServiceEndingKind ending = stops ? ServiceEndingKind::stop : ServiceEndingKind::restart;
  // The action passed along does nothing and yields no text. Control then goes on to the common
  // end, so the callback gets the first window.
  if (restart.endsWith(u"waiting"))
    updates->serviceRestart()->restartWhenIdle(
        ending, []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; });
  if (restart.endsWith(u"question")) {
    QObject* tab = nullptr;
    // One limit of ten seconds covers both waits: if the tab takes four seconds to appear, six are
    // left for the gate to ask.
    const QDeadlineTimer deadline(10'000);
    // The object may be created only while events are processed, so the loop alternates between
    // looking for it and running the event loop briefly.
    while ((tab = shown->findChild<QObject*>(QStringLiteral("fleetModel"))) == nullptr &&
           !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (tab == nullptr) return 1;
    QCoro::waitFor(service.refreshLoaded());
    // The method is called by name and the result is not checked. If nothing comes of it, the gate
    // does not ask, and the function returns 1 once the deadline has passed.
    QMetaObject::invokeMethod(tab, stops ? "uninstall" : "install");
    while (!gate.asking() && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Loaded into the same engine after the gate has a question to show. The engine appends new
    // root objects, so the question is the last one.
    engine.load(QUrl(QStringLiteral("qrc:/Skeldrin/shell/ServiceQuestionWindow.qml")));
    auto* question = qobject_cast<QQuickWindow*>(engine.rootObjects().last());
    if (question == nullptr || !gate.asking()) return 1;
    question->setTransientParent(shown);
    // Over the settings, as the window manager puts it over its opener.
    question->setPosition(shown->x() + (shown->width() - question->width()) / 2, shown->y() + 60);
    question->show();
    // The callback gets the question instead of the window behind it, which stays open.
    return whenShown(*question);
  }
  // The attention card with its details open (-attention details), once the page has made it.
  if (preferences.argumentValue(QStringLiteral("attention")) == u"details") {
    QObject* details = nullptr;
    const QDeadlineTimer deadline(10'000);
    while ((details = shown->findChild<QObject*>(QStringLiteral("detailsButton"))) == nullptr &&
           !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (details == nullptr) return 1;
    // Emits the button's signal by name, so its handlers run as they would for a click, without
    // any mouse event.
    QMetaObject::invokeMethod(details, "clicked");
  }
  return whenShown(*shown);
}

}  // namespace skeldrin::app
