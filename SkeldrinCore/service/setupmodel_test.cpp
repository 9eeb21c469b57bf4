// The service setup model over a scripted daemon program, systemctl and login item: the form's
// blockers, the runner count, the outcome of each operation, the pasted-token check, when setup
// may overcommit, starting runners against the local daemon, and waiting for approval.

#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/prefs/keys.h"
#include "SkeldrinCore/service/testing/ending.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <deque>
#include <filesystem>
#include <map>
#include <vector>

#include "SkeldrinCore/service/testing/fakes.h"
#include "SkeldrinCore/service/testing/loginitem.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::setupmodel_test {
namespace {

using namespace std::chrono_literals;
using testing_service::FakeLoginItem;
using testing_service::writeText;
using Mode = ServiceSetupModel::TokenMode;
namespace fs = std::filesystem;

const QString kDaemon = QStringLiteral("/opt/Skeldrin.app/Contents/Resources/bin/skeldrin");
constexpr quint64 kGiB = quint64(1) << 30;
const QString kLoaded = QStringLiteral("LoadState=loaded\nUnitFileState=enabled\n");

// Answers by program name and verb ("skeldrin setup", "systemctl show"); everything else
// succeeds silently. Records each call with its input.
class ScriptedRunner : public ProcessRunning {
 public:
  std::map<QString, ProcessResult> answers{{QStringLiteral("systemctl show"), {0, kLoaded, {}}}};
  std::map<QString, std::function<void()>> sideEffects;
  std::vector<QString> calls;
  std::optional<QByteArray> lastInput;

  QCoro::Task<std::expected<ProcessResult, ProcessError>> run(
      QString executable, QStringList arguments, std::optional<QByteArray> input,
      std::optional<std::chrono::milliseconds>) override {
    QStringList words = arguments;
    words.removeAll(QStringLiteral("--user"));
    const QString key =
        QFileInfo(executable).fileName() + u' ' + (words.isEmpty() ? QString() : words.first());
    calls.push_back(QFileInfo(executable).fileName() + u' ' + arguments.join(u' '));
    if (key == QLatin1String("skeldrin setup")) lastInput = input;
    if (auto effect = sideEffects.find(key); effect != sideEffects.end()) effect->second();
    // A copy: GCC 12 moves from a co_returned member (process/pool.h), emptying the answer.
    if (auto answer = answers.find(key); answer != answers.end()) {
      const ProcessResult result = answer->second;
      co_return result;
    }
    co_return ProcessResult{};
  }

  bool ran(const QString& key) const {
    return std::any_of(calls.begin(), calls.end(),
                       [&](const QString& c) { return c.startsWith(key); });
  }
  QString call(const QString& key) const {
    for (const QString& c : calls)
      if (c.startsWith(key)) return c;
    return {};
  }
};

Status servingAcme() {
  Status s;
  PoolStatus p;
  p.target = QStringLiteral("acme/web");
  RemoteRunner r;
  r.ours = true;
  p.runners = {r};
  s.pools = {p};
  return s;
}

class Model : public ::testing::Test {
 protected:
  std::unique_ptr<ServiceSetupModel> make(quint64 memory = 36 * kGiB) {
    DaemonAgent agent(
        DaemonServiceController(kDaemon, runner_,
                                Systemctl(runner_, [] { return QStringLiteral("/bin/systemctl"); }),
                                std::nullopt, [](const QString&) { return true; }),
        item_,
        LegacyLaunchAgent(QString::fromStdString((home_ / "units/x.service").string()),
                          Systemctl(runner_, [] { return QStringLiteral("/bin/systemctl"); })));
    ServiceSetupModel::Parts parts;
    parts.endService = endService_ ? endService_ : ServiceEndingForTests::atOnce();
    parts.defaults = &defaults_;
    parts.checkToken =
        [this](QString token) -> QCoro::Task<std::expected<GitHubAccount, GitHubAPIError>> {
      checked_.push_back(token);
      blockerWhileWorking_ = model_->setupBlocker();
      if (tokenRefusal_) co_return std::unexpected(*tokenRefusal_);
      co_return GitHubAccount{};
    };
    parts.statusClient = [this](QUrl url) -> RunnerStarter::FetchStatus {
      polledURLs_.push_back(url);
      return [this]() -> QCoro::Task<std::optional<Status>> {
        if (statuses_.empty()) co_return std::nullopt;
        std::optional<Status> next = statuses_.front();
        statuses_.pop_front();
        co_return next;
      };
    };
    parts.statusCapacity = [this] { return statusCapacity_; };
    parts.sleep = [this](std::chrono::milliseconds d) -> QCoro::Task<bool> {
      sleeps_.push_back(d);
      if (onSleep_) onSleep_();
      co_return true;
    };
    parts.physicalMemory = memory;
    auto model = std::make_unique<ServiceSetupModel>(std::move(agent), std::move(parts));
    model_ = model.get();
    return model;
  }

  void writeConfig(const std::string& json) const {
    writeText(home_ / ".skeldrin/config.json", json);
  }

  // The gate the next made model passes; none runs every ending at once.
  EndService endService_;
  Preferences defaults_{Preferences::InMemory{}};

  testsupport::TempHome home_{"setup-model"};
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  std::shared_ptr<FakeLoginItem> item_ = std::make_shared<FakeLoginItem>(home_ / "calls");
  ServiceSetupModel* model_ = nullptr;
  std::vector<QString> checked_;
  std::optional<GitHubAPIError> tokenRefusal_;
  std::optional<QString> blockerWhileWorking_;
  std::vector<QUrl> polledURLs_;
  std::deque<std::optional<Status>> statuses_;
  std::optional<Capacity> statusCapacity_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void()> onSleep_;
};

QStringList targetsOf(int n) {
  QStringList t;
  for (int i = 0; i < n; ++i)
    t << QStringLiteral("acme/r%1").arg(i);
  return t;
}

TEST_F(Model, SetupBlockerFirstMatchWins) {
  struct Case {
    const char* name;
    QStringList targets;
    Mode mode;
    QString pasted;
    std::optional<QString> want;
    bool valid;
  };
  const QString paste = QStringLiteral("Paste a GitHub token to continue");
  const QString fix = QStringLiteral("Fix the highlighted repositories to continue");
  const std::vector<Case> cases = {
      {"nothing picked",
       {},
       Mode::paste,
       {},
       QStringLiteral("Pick a repository or organization to continue"),
       false},
      {"eleven",
       targetsOf(11),
       Mode::paste,
       {},
       QStringLiteral("Pick at most 10 repositories to continue"),
       false},
      {"ten, token missing", targetsOf(10), Mode::paste, QStringLiteral(" \t "), paste, true},
      {"listed twice before the token",
       {QStringLiteral("acme/web"), QStringLiteral(" ACME/web")},
       Mode::paste,
       {},
       fix,
       false},
      {"wrong shape", {QStringLiteral("acme")}, Mode::githubCLI, {}, fix, false},
      {"a line break is not trimmed here",
       {QStringLiteral("acme/web")},
       Mode::paste,
       QStringLiteral("\n"),
       std::nullopt,
       true},
      {"pasted",
       {QStringLiteral("acme/web")},
       Mode::paste,
       QStringLiteral(" ghp_x "),
       std::nullopt,
       true},
      {"gh login needs no paste",
       {QStringLiteral("org:acme")},
       Mode::githubCLI,
       {},
       std::nullopt,
       true},
      {"saved token needs no paste",
       {QStringLiteral("org:acme")},
       Mode::existing,
       {},
       std::nullopt,
       true},
  };
  auto model = make();
  for (const Case& c : cases) {
    model->setTargets(c.targets);
    model->setTokenMode(c.mode);
    model->setPastedToken(c.pasted);
    EXPECT_EQ(model->setupBlocker(), c.want) << c.name;
    EXPECT_EQ(model->targetIsValid(), c.valid) << c.name;
  }
  // While an operation runs the blocker says so, whatever the form holds.
  model->setTargets({});
  model->setTokenMode(Mode::paste);
  model->setPastedToken(QStringLiteral("ghp_typo"));
  tokenRefusal_ = GitHubAPIError::badToken();
  EXPECT_FALSE(QCoro::waitFor(model->setupAndStart()));
  EXPECT_EQ(blockerWhileWorking_, QString::fromUtf8("Setting up…"));
}

TEST_F(Model, TokenModesAndTheirSetupTokens) {
  EXPECT_EQ(ServiceSetupModel::tokenModeFrom(QStringLiteral("Paste a token")), Mode::paste);
  EXPECT_EQ(ServiceSetupModel::tokenModeFrom(QStringLiteral("paste a token")), std::nullopt);
  auto model = make();
  EXPECT_EQ(model->tokenMode(), Mode::githubCLI);
  EXPECT_EQ(model->options().token, TokenSource::githubCLI());
  model->setPastedToken(QStringLiteral(" ghp_x\n"));
  model->setTokenMode(Mode::paste);
  EXPECT_EQ(model->options().token, TokenSource::paste(QStringLiteral(" ghp_x\n")));
  model->setTokenModeText(QStringLiteral("Keep saved token"));
  EXPECT_EQ(model->options().token, TokenSource::existing());
  model->setLabels(QStringLiteral(" gpu,, arm "));
  EXPECT_EQ(model->options().labels, (QStringList{QStringLiteral("gpu"), QStringLiteral("arm")}));
}

TEST_F(Model, SizeStartsFromMemoryAndCapacityOnlyLowersIt) {
  EXPECT_EQ(make(36 * kGiB)->size(), 4);
  EXPECT_EQ(make(4 * kGiB)->size(), 1);

  auto model = make(36 * kGiB);
  runner_->answers[QStringLiteral("skeldrin capacity")] = {
      0, QStringLiteral(R"({"maxSlots": 3, "limitedBy": "memory"})"), {}};
  QCoro::waitFor(model->loadCapacity());
  EXPECT_EQ(model->size(), 3);
  EXPECT_EQ(model->plannedCapacity()->maxSlots, 3);
  EXPECT_EQ(model->capacityError(), std::nullopt);

  model->setSize(2);
  runner_->answers[QStringLiteral("skeldrin capacity")] = {
      0, QStringLiteral(R"({"maxSlots": 40})"), {}};
  QCoro::waitFor(model->loadCapacity());
  EXPECT_EQ(model->size(), 2);
  EXPECT_EQ(model->plannedCapacity()->maxSlots, 40);

  runner_->answers[QStringLiteral("skeldrin capacity")] = {1, {}, QStringLiteral("no disk")};
  QCoro::waitFor(model->loadCapacity());
  EXPECT_EQ(model->size(), 2);
  EXPECT_EQ(model->plannedCapacity()->maxSlots, 40);
  ASSERT_TRUE(model->capacityError());
  EXPECT_TRUE(
      model->capacityError()->startsWith(QStringLiteral("Couldn't measure this computer (")));
  EXPECT_TRUE(model->capacityError()->endsWith(QStringLiteral("); showing an estimate.")));
  EXPECT_TRUE(model->capacityError()->contains(QStringLiteral("no disk")));

  runner_->answers[QStringLiteral("skeldrin capacity")] = {
      0, QStringLiteral(R"({"maxSlots": 0})"), {}};
  QCoro::waitFor(model->loadCapacity());
  EXPECT_EQ(model->size(), 1);
  EXPECT_EQ(model->capacityError(), std::nullopt);
}

// A config file the daemon cannot read stops its measuring: the text names the file, where it
// breaks and what mends it; a measuring fault with a sound file keeps its own text.
TEST_F(Model, ABrokenConfigIsNamedWithItsLineAndTheWayOut) {
  const QString path = QString::fromStdString((home_ / ".skeldrin/config.json").string());
  struct Case {
    std::string name;
    std::optional<std::string> config;  // none: no file
    QString want;
  };
  const std::vector<Case> cases = {
      {"a comma missing", "{\n  \"pools\": [\n    {\"targets\": [\"a/b\"] \"size\": 1}\n  ]\n}\n",
       QStringLiteral("The daemon can't use its configuration (parse config ") + path +
           QStringLiteral(": line 3, column ")},
      {"a sound file", R"({"pools": [{"targets": ["a/b"], "size": 1}]})",
       QStringLiteral("Couldn't measure this computer (")},
      {"no file", std::nullopt, QStringLiteral("Couldn't measure this computer (")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ / ".skeldrin/config.json");
    if (c.config) writeConfig(*c.config);
    auto model = make(36 * kGiB);
    runner_->answers[QStringLiteral("skeldrin capacity")] = {1, {}, QStringLiteral("no disk")};
    QCoro::waitFor(model->loadCapacity());
    ASSERT_TRUE(model->capacityError());
    EXPECT_TRUE(model->capacityError()->startsWith(c.want))
        << model->capacityError()->toStdString();
    EXPECT_TRUE(model->capacityError()->endsWith(QStringLiteral("; showing an estimate.")));
    if (c.config && c.want.startsWith(QStringLiteral("The daemon"))) {
      EXPECT_TRUE(model->capacityError()->endsWith(
          QStringLiteral("): correct the file, or move it aside and set up again; showing an "
                         "estimate.")));
    }
  }
}

// The daemon's configuration is where the form starts, where the form holds no choice of its
// own: a setup from it then changes only what the user changed.
TEST_F(Model, TheFormStartsFromAnExistingConfigurationOnce) {
  const QString path = QString::fromStdString((home_ / ".skeldrin/config.json").string());
  writeConfig(R"({"pools":[{"targets":["acme/api","acme/web"],"size":2,"labels":["gpu","arm"]}]})");
  const DaemonConfig configured = DaemonConfig::read(path).value_or(DaemonConfig{});
  ASSERT_TRUE(configured.exists());
  struct Case {
    const char* name;
    std::function<void(ServiceSetupModel&)> before;
    QStringList targets;
    qint64 size;
    QString labels;
  };
  const Case cases[] = {
      {"a fresh form", [](ServiceSetupModel&) {}, {"acme/api", "acme/web"}, 2, "gpu,arm"},
      {"the user's choices stay",
       [](ServiceSetupModel& m) {
         m.setTargets({"org:acme"});
         m.setSize(3);
         m.setSizeChosen(true);
         m.setLabels("big");
       },
       {"org:acme"},
       3,
       "big"},
      // No file yet: nothing to start from, and the first one read still counts.
      {"a missing file first",
       [&](ServiceSetupModel& m) { m.startFrom(DaemonConfig::read(path + ".none").value()); },
       {"acme/api", "acme/web"},
       2,
       "gpu,arm"},
      // Once: what the user then clears stays cleared at the next look at the file.
      {"a configuration taken before",
       [&](ServiceSetupModel& m) {
         m.startFrom(configured);
         m.setTargets({});
         m.setLabels({});
       },
       {},
       2,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = make(36 * kGiB);
    c.before(*model);
    model->startFrom(configured);
    EXPECT_EQ(model->targets(), c.targets);
    EXPECT_EQ(model->size(), c.size);
    EXPECT_TRUE(model->sizeChosen());
    EXPECT_EQ(model->labels(), c.labels);
  }
}

// Settings setup wrote are said to be unapplied from the setup on until the service starts with
// them: left waiting for the running jobs they stay unapplied, and the restart once the jobs are
// done applies them. Only one state shows while the restart waits. Settings' Save & Restart and
// onboarding's Start runners alike.
TEST_F(Model, SettingsWaitingForTheRestartAreSaidUnappliedUntilItRuns) {
  struct Case {
    const char* name;
    std::function<void(ServiceSetupModel&)> start;
    bool showsSetupOutput;
  };
  const Case cases[] = {
      {"Save & Restart",
       [](ServiceSetupModel& m) { EXPECT_TRUE(QCoro::waitFor(m.setupAndStart())); }, true},
      {"Start runners",
       [](ServiceSetupModel& m) { QCoro::waitFor(m.startRunners(TokenSource::existing())); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defaults_.remove(pref::serviceSettingsUnapplied.key);
    auto held = std::make_shared<std::function<QCoro::Task<std::optional<QString>>()>>();
    endService_ = ServiceEndingForTests::whenIdle(held);
    item_->state = DaemonAgentState::enabled;
    auto model = make();
    model->setTargets({QStringLiteral("acme/web")});
    model->setTokenMode(Mode::existing);
    runner_->calls.clear();
    runner_->answers[QStringLiteral("skeldrin setup")] = {0, QStringLiteral("Wrote config.\n"), {}};
    EXPECT_EQ(model->unappliedNotice(), QString());

    c.start(*model);
    EXPECT_TRUE(model->settingsUnapplied());
    EXPECT_TRUE(defaults_.value(pref::serviceSettingsUnapplied)) << "kept for the next run";
    EXPECT_EQ(model->unappliedNotice(),
              "Saved settings are not applied yet: the background service runs with the ones it "
              "started with until it restarts.");
    // The wait says itself where it can be cancelled; the output keeps only what ran, as it
    // would stand after a cancel.
    if (c.showsSetupOutput) {
      EXPECT_EQ(model->output(), QStringLiteral("Wrote config."));
    }
    EXPECT_FALSE(runner_->ran(QStringLiteral("systemctl --user restart")));

    ASSERT_TRUE(*held);
    EXPECT_EQ(QCoro::waitFor((*held)()), std::nullopt);
    EXPECT_FALSE(model->settingsUnapplied());
    EXPECT_EQ(model->unappliedNotice(), QString());
  }
}

// A start of the service's daemon after the settings were saved, the app's or not (a login, a
// restart outside the app, the update's), applies them; one from before leaves them unapplied, and
// so does a mark without its time.
TEST_F(Model, AServiceStartedAfterTheSaveAppliesTheSettings) {
  const QDateTime saved = QDateTime::currentDateTimeUtc().addSecs(-600);
  const struct {
    const char* name;
    qint64 startedAfterSave;
    bool savedAtKept;
    bool unapplied;
  } cases[] = {
      {"started before the save", -60, true, true},
      {"started after the save", 60, true, false},
      {"a mark without its time", 60, false, true},
  };
  auto model = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    defaults_.set(pref::serviceSettingsUnapplied, true);
    if (c.savedAtKept)
      defaults_.set(pref::serviceSettingsSavedAt, saved);
    else
      defaults_.remove(pref::serviceSettingsSavedAt.key);
    model->serviceDaemonStarted(saved.addSecs(c.startedAfterSave));
    EXPECT_EQ(model->settingsUnapplied(), c.unapplied);
    EXPECT_EQ(defaults_.value(pref::serviceSettingsUnapplied), c.unapplied);
  }
}

TEST_F(Model, SetupAndStartReportsInItsState) {
  auto model = make();
  model->setTargets({QStringLiteral("acme/web")});
  model->setTokenMode(Mode::paste);
  model->setPastedToken(QStringLiteral("ghp_good"));
  runner_->answers[QStringLiteral("skeldrin setup")] = {
      0, QStringLiteral("\n  Wrote config.\n\n"), {}};
  EXPECT_TRUE(QCoro::waitFor(model->setupAndStart()));
  EXPECT_EQ(model->output(), QStringLiteral("Wrote config."));
  EXPECT_EQ(model->error(), std::nullopt);
  EXPECT_EQ(model->pastedToken(), QString());
  EXPECT_FALSE(model->isWorking());
  EXPECT_EQ(model->isLoaded(), true);
  EXPECT_EQ(model->agentState(), DaemonAgentState::enabled);
  EXPECT_EQ(testing_service::readText(home_ / "calls"), "login item: register\n");

  // Setup works, starting does not: the start's failure shows and the token stays.
  runner_->calls.clear();
  item_->state = DaemonAgentState::requiresApproval;
  model->setPastedToken(QStringLiteral("ghp_good"));
  EXPECT_FALSE(QCoro::waitFor(model->setupAndStart()));
  EXPECT_TRUE(runner_->ran(QStringLiteral("skeldrin setup")));
  EXPECT_EQ(model->output(), std::nullopt);
  EXPECT_EQ(model->error(), DaemonServiceError::requiresApproval().description());
  EXPECT_EQ(model->pastedToken(), QStringLiteral("ghp_good"));

  // A failed setup never starts the service, and names the targets it speaks of.
  runner_->calls.clear();
  item_->state = DaemonAgentState::notRegistered;
  runner_->answers[QStringLiteral("skeldrin setup")] = {
      1, {}, QStringLiteral("skeldrin: acme/web: HTTP 404: Not Found\n")};
  EXPECT_FALSE(QCoro::waitFor(model->setupAndStart()));
  EXPECT_EQ(testing_service::readText(home_ / "calls"), "login item: register\n");
  EXPECT_EQ(
      model->setupErrorsByTarget().value(QStringLiteral("acme/web")),
      QStringLiteral("skeldrin setup failed (exit 1): skeldrin: acme/web: HTTP 404: Not Found"));

  // Only white space: an empty, present output.
  runner_->answers[QStringLiteral("skeldrin setup")] = {0, QStringLiteral(" \n\t"), {}};
  EXPECT_TRUE(QCoro::waitFor(model->setupAndStart()));
  EXPECT_EQ(model->output(), QString());
  EXPECT_EQ(model->setupErrorsByTarget(), (QHash<QString, QString>()));

  // Without systemd's user manager systemd is asked first and nothing is written: the error is
  // the ways out the first steps show.
  runner_->calls.clear();
  runner_->answers[QStringLiteral("systemctl show")] = {
      1, {}, QStringLiteral("Failed to connect to bus")};
  model->setTokenMode(Mode::existing);
  EXPECT_FALSE(QCoro::waitFor(model->setupAndStart()));
  EXPECT_FALSE(runner_->ran(QStringLiteral("skeldrin setup")));
  EXPECT_EQ(model->isLoaded(), false);
  EXPECT_EQ(
      model->error(),
      DaemonServiceError::noUserManager(QStringLiteral("Failed to connect to bus")).description());
}

TEST_F(Model, WithoutASystemdUserSessionTheServiceIsNotLoadedAndTheModelSaysWhy) {
  auto model = make();
  runner_->answers[QStringLiteral("systemctl show")] = {
      1, {}, QStringLiteral("Failed to connect to bus: No medium found\n")};
  QCoro::waitFor(model->refreshLoaded());
  EXPECT_EQ(model->isLoaded(), false) << "the first failed answer settles it";
  EXPECT_EQ(model->serviceStatus(), BackgroundServiceStatus::stopped);
  EXPECT_EQ(
      model->serviceProblem(),
      QString::fromUtf8(
          "Skeldrin runs its daemon as a systemd user service, but systemd's user manager "
          "doesn't answer here (Failed to connect to bus: No medium found). Open Skeldrin in a "
          "desktop session, where systemd starts it for you; on a server, run loginctl "
          "enable-linger once and log in again; or run the daemon alone, without the app, as the "
          "README's \"The daemon alone\" says."));

  // systemd answers again: the problem is gone.
  runner_->answers[QStringLiteral("systemctl show")] = {0, kLoaded, {}};
  QCoro::waitFor(model->refreshLoaded());
  EXPECT_EQ(model->isLoaded(), true);
  EXPECT_EQ(model->serviceProblem(), std::nullopt);
}

TEST_F(Model, APastedTokenIsCheckedBeforeSetupStoresIt) {
  writeConfig(R"({"pools": [{"target": "acme/web"}]})");
  auto model = make();
  model->setTargets({QStringLiteral("acme/web")});
  model->setTokenMode(Mode::paste);
  model->setOverwrite(true);
  model->setPastedToken(QStringLiteral("  ghp_typo\n"));
  tokenRefusal_ = GitHubAPIError::badToken();
  EXPECT_FALSE(QCoro::waitFor(model->setupAndStart()));
  EXPECT_EQ(checked_, std::vector<QString>{QStringLiteral("ghp_typo")});
  EXPECT_EQ(
      model->error(),
      QStringLiteral("GitHub didn't accept this token. Check that it's complete and not expired."));
  // The plan may be measured first; setup never runs.
  EXPECT_FALSE(runner_->ran(QStringLiteral("skeldrin setup")));
  EXPECT_EQ(model->pastedToken(), QStringLiteral("  ghp_typo\n"));
  EXPECT_EQ(model->output(), std::nullopt);

  // GitHub cannot be asked: setup would store a token nobody checked, so nothing happens.
  tokenRefusal_ = GitHubAPIError::network(QStringLiteral("The network connection was lost."));
  EXPECT_FALSE(QCoro::waitFor(model->setupAndStart()));
  EXPECT_FALSE(runner_->ran(QStringLiteral("skeldrin setup")));

  tokenRefusal_.reset();
  model->setPastedToken(QStringLiteral("ghp_good"));
  EXPECT_TRUE(QCoro::waitFor(model->setupAndStart()));
  EXPECT_EQ(runner_->lastInput, QByteArray("ghp_good\n"));

  // Other token sources are setup's business.
  checked_.clear();
  model->setTokenMode(Mode::githubCLI);
  EXPECT_TRUE(QCoro::waitFor(model->setupAndStart()));
  EXPECT_TRUE(checked_.empty());
}

TEST_F(Model, OvercommitOnlyForASizeTheStatusAllowsAndThePlanDoesNot) {
  struct Case {
    const char* name;
    std::optional<qint64> planned;
    std::optional<qint64> budget;
    qint64 size;
    bool want;
  };
  const std::vector<Case> cases = {
      {"above the plan, within the budget", 3, 6, 5, true},
      {"at the budget", 3, 6, 6, true},
      {"above the budget too", 3, 6, 7, false},
      {"within the plan", 3, 6, 3, false},
      {"no plan measured", std::nullopt, 6, 5, false},
      {"no status", 3, std::nullopt, 5, false},
      {"budget beyond the hard cap", 3, 40, 33, false},
  };
  for (const Case& c : cases) {
    auto model = make();
    model->setTargets({QStringLiteral("acme/web")});
    if (c.planned) {
      runner_->answers[QStringLiteral("skeldrin capacity")] = {
          0, QStringLiteral(R"({"maxSlots": %1})").arg(*c.planned), {}};
      QCoro::waitFor(model->loadCapacity());
    }
    statusCapacity_ = c.budget ? std::optional(Capacity{*c.budget}) : std::nullopt;
    model->setSize(c.size);
    EXPECT_EQ(model->options().overcommit, c.want) << c.name;
  }
  // A count the form took from an estimate, before any plan was read, is fitted to setup's own
  // plan first: setup never refuses it for a flag the app would have to pass.
  {
    auto estimated = make();
    estimated->setTargets({QStringLiteral("acme/web")});
    estimated->setSize(5);
    runner_->answers[QStringLiteral("skeldrin capacity")] = {
        0, QStringLiteral(R"({"maxSlots": 3})"), {}};
    statusCapacity_ = std::nullopt;
    runner_->calls.clear();
    EXPECT_TRUE(QCoro::waitFor(estimated->setupAndStart()));
    EXPECT_EQ(runner_->call(QStringLiteral("skeldrin setup")),
              QStringLiteral("skeldrin setup --target acme/web --size 3 --labels= "
                             "--token-from-gh --overcommit=false"));
  }
  // And setup is told so.
  auto model = make();
  model->setTargets({QStringLiteral("acme/web")});
  runner_->answers[QStringLiteral("skeldrin capacity")] = {
      0, QStringLiteral(R"({"maxSlots": 3})"), {}};
  QCoro::waitFor(model->loadCapacity());
  statusCapacity_ = Capacity{6};
  model->setSize(5);
  runner_->calls.clear();
  EXPECT_TRUE(QCoro::waitFor(model->setupAndStart()));
  EXPECT_EQ(
      runner_->call(QStringLiteral("skeldrin setup")),
      QStringLiteral(
          "skeldrin setup --target acme/web --size 5 --labels= --token-from-gh --overcommit"));
}

TEST_F(Model, StartRunnersReplacesAnyConfigurationAndWatchesTheLocalDaemon) {
  auto model = make();
  model->setTargets({QStringLiteral("acme/web")});
  model->setTokenMode(Mode::existing);
  model->setPastedToken(QStringLiteral("left over"));
  statuses_ = {std::nullopt, Status{}, servingAcme()};
  const auto none =
      QCoro::waitFor(model->startRunners(TokenSource::paste(QStringLiteral("ghp_dev"))));
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(runner_->call(QStringLiteral("skeldrin setup")),
            QStringLiteral("skeldrin setup --target acme/web --size 4 --labels= --token-stdin "
                           "--overcommit=false"));
  EXPECT_EQ(runner_->lastInput, QByteArray("ghp_dev\n"));
  EXPECT_EQ(polledURLs_, std::vector<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:8825"))});
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{2s, 2s, 2s}));
  EXPECT_EQ(model->pastedToken(), QString());
  EXPECT_FALSE(model->isWorking());
  EXPECT_TRUE(checked_.empty());

  // With a configuration written, setup replaces it whatever the form says, and the daemon is
  // watched where that configuration has it listen.
  runner_->calls.clear();
  polledURLs_.clear();
  model->setOverwrite(false);
  runner_->sideEffects[QStringLiteral("skeldrin setup")] = [this] {
    writeConfig(R"({"listen": "127.0.0.1:9123", "pools": [{"target": "acme/web"}]})");
  };
  writeConfig(R"({"pools": [{"target": "acme/web"}]})");
  statuses_ = {servingAcme()};
  EXPECT_EQ(QCoro::waitFor(model->startRunners(TokenSource::githubCLI())), std::nullopt);
  EXPECT_EQ(runner_->call(QStringLiteral("skeldrin setup")),
            QStringLiteral("skeldrin setup --target acme/web --size 4 --labels= --token-from-gh "
                           "--force --overcommit=false"));
  EXPECT_EQ(polledURLs_, std::vector<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:9123"))});

  // A refused token comes back as the result; output and error stay empty.
  runner_->answers[QStringLiteral("skeldrin setup")] = {
      1, {}, QStringLiteral("skeldrin: GET /user: HTTP 401: Bad credentials\n")};
  model->setPastedToken(QStringLiteral("kept"));
  const auto refused = QCoro::waitFor(model->startRunners(TokenSource::existing()));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, StartRunnersError::Kind::tokenRejected);
  EXPECT_EQ(model->output(), std::nullopt);
  EXPECT_EQ(model->error(), std::nullopt);
  EXPECT_EQ(model->pastedToken(), QStringLiteral("kept"));
  EXPECT_FALSE(model->isWorking());
}

TEST_F(Model, WaitForApprovalPollsOnlyWhileApprovalIsPending) {
  auto model = make();
  item_->state = DaemonAgentState::enabled;
  EXPECT_TRUE(QCoro::waitFor(model->waitForApproval()));
  item_->state = DaemonAgentState::notRegistered;
  EXPECT_FALSE(QCoro::waitFor(model->waitForApproval()));
  item_->state = DaemonAgentState::notFound;
  EXPECT_FALSE(QCoro::waitFor(model->waitForApproval()));
  EXPECT_TRUE(sleeps_.empty());

  // Approved after two polls; the refresh afterwards may read yet another state.
  item_->state = DaemonAgentState::notRegistered;
  item_->upcoming = {DaemonAgentState::requiresApproval, DaemonAgentState::requiresApproval,
                     DaemonAgentState::requiresApproval, DaemonAgentState::enabled,
                     DaemonAgentState::enabled};
  EXPECT_TRUE(QCoro::waitFor(model->waitForApproval()));
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{2s, 2s}));
  EXPECT_EQ(model->agentState(), DaemonAgentState::notRegistered);

  // Never approved: ten minutes of two-second polls.
  sleeps_.clear();
  item_->state = DaemonAgentState::requiresApproval;
  EXPECT_FALSE(QCoro::waitFor(model->waitForApproval()));
  EXPECT_EQ(sleeps_.size(), 300u);

  // Stopped during the second wait: the polling ends there, and an approval that arrives in
  // that wait does not count.
  sleeps_.clear();
  std::stop_source stop;
  onSleep_ = [&] {
    if (sleeps_.size() < 2) return;
    stop.request_stop();
    item_->state = DaemonAgentState::enabled;
  };
  item_->state = DaemonAgentState::requiresApproval;
  EXPECT_FALSE(QCoro::waitFor(model->waitForApproval(stop.get_token())));
  EXPECT_EQ(sleeps_.size(), 2u);
}

TEST_F(Model, InstallAndUninstallReportTheirOutcome) {
  auto model = make();
  QCoro::waitFor(model->install());
  EXPECT_EQ(model->output(), QStringLiteral("Background service started."));
  EXPECT_EQ(model->serviceStatus(), BackgroundServiceStatus::loaded);
  QCoro::waitFor(model->uninstall());
  EXPECT_EQ(model->output(),
            QStringLiteral("Background service stopped and removed from systemd user services."));
  item_->registerError = LoginItemError{LoginItemError::kFailed, QStringLiteral("no bus")};
  QCoro::waitFor(model->install());
  EXPECT_EQ(model->output(), std::nullopt);
  ASSERT_TRUE(model->error());
  EXPECT_TRUE(model->error()->contains(QStringLiteral("no bus")));
  EXPECT_EQ(QCoro::waitFor(model->migrateLegacyService()), std::nullopt);

  // Without systemd's user manager neither touches the service, and both say the ways out.
  item_->registerError.reset();
  runner_->answers[QStringLiteral("systemctl show")] = {
      1, {}, QStringLiteral("Failed to connect to bus: No medium found\n")};
  const QString ways =
      DaemonServiceError::noUserManager(QStringLiteral("Failed to connect to bus: No medium found"))
          .description();
  for (auto operation : {&ServiceSetupModel::install, &ServiceSetupModel::uninstall}) {
    fs::remove(home_ / "calls");
    QCoro::waitFor((model.get()->*operation)());
    EXPECT_EQ(model->error(), ways);
    EXPECT_EQ(model->serviceProblem(), ways);
    EXPECT_FALSE(fs::exists(home_ / "calls")) << testing_service::readText(home_ / "calls");
  }
}

TEST_F(Model, MigratingTheStandaloneServiceTellsWhatHappened) {
  auto model = make();
  const fs::path unit = home_ / "units/x.service";
  using Note = std::optional<std::pair<QString, bool>>;

  writeText(unit, "[Service]\nExecStart=/usr/local/bin/skeldrin serve\n");
  EXPECT_EQ(QCoro::waitFor(model->migrateLegacyService()),
            Note(std::pair(QStringLiteral("Skeldrin's background service now runs as the systemd "
                                          "user service com.skeldrin.daemon.service."),
                           false)));
  EXPECT_EQ(model->agentState(), DaemonAgentState::enabled);

  writeText(unit, "[Service]\nExecStart=/usr/local/bin/skeldrin serve\n");
  item_->state = DaemonAgentState::notRegistered;
  item_->afterRegister = DaemonAgentState::requiresApproval;
  EXPECT_EQ(QCoro::waitFor(model->migrateLegacyService()),
            Note(std::pair(QString::fromUtf8("Skeldrin's background service moved to a systemd "
                                             "user service and is waiting for approval: allow "
                                             "Skeldrin in Settings › Fleet."),
                           true)));

  writeText(unit, "[Service]\nExecStart=/usr/local/bin/skeldrin serve\n");
  item_->state = DaemonAgentState::notRegistered;
  item_->registerError = LoginItemError{LoginItemError::kFailed, QStringLiteral("no bus")};
  const Note failed = QCoro::waitFor(model->migrateLegacyService());
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->first.startsWith(QStringLiteral(
      "Couldn't move the background service to a systemd user service (it keeps running as "
      "before): ")))
      << failed->first.toStdString();
  EXPECT_TRUE(failed->first.contains(QStringLiteral("no bus")));
  EXPECT_TRUE(failed->second);
}

}  // namespace
}  // namespace skeldrin::app::setupmodel_test
