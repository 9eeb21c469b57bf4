// The choose-target step: its rules as tables (the start button's blocker, the organisation
// scope, the problems at the picker's rows, the runner-count range, the keys typed into the
// search), then the step over real models and a scripted daemon program: coming up, a failed
// and a doubled start, and the screen driven by the keyboard from picking a repository to the
// setup that ran once.
#include "Skeldrin/onboarding/choosetargetstepmodel.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "Skeldrin/onboarding/testing/stepfixture.h"
#include "Skeldrin/settings/githubconnectionsection.h"
#include "Skeldrin/setup/targetpickersheetmodel.h"
#include "Skeldrin/setup/testing/scriptedservice.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/testing/itemtree.h"
#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/ui/kit.h"
#include "SkeldrinCore/process/runner.h"
#include "SkeldrinCore/service/testing/fakes.h"
#include "SkeldrinCore/status/daemonconfig.h"
#include "tests/support/app/fakefleet.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

using Kind = StartRunnersError::Kind;
using testsupport::FakeGitHub;

// --- The rules, as tables. ---

TEST(ChooseTargetRules, TheFirstBlockerThatHoldsNamesIt) {
  struct Case {
    ChooseTargetFacts facts;
    std::optional<QString> blocker;
  };
  const ChooseTargetFacts ready{.selectionEmpty = false,
                                .hasPublicRepo = false,
                                .needsOrgScope = false,
                                .hasSetupToken = true,
                                .targetIsValid = true};
  auto with = [&](auto change) {
    ChooseTargetFacts f = ready;
    change(f);
    return f;
  };
  const Case cases[] = {
      {ready, std::nullopt},
      {with([](auto& f) { f.selectionEmpty = true; }), "Pick a repository"},
      // Empty wins over everything else.
      {with([](auto& f) {
         f.selectionEmpty = true;
         f.hasPublicRepo = true;
         f.hasSetupToken = false;
       }),
       "Pick a repository"},
      // A public repository wins over a missing organisation scope.
      {with([](auto& f) {
         f.hasPublicRepo = true;
         f.needsOrgScope = true;
       }),
       "Public repositories aren't allowed"},
      {with([](auto& f) {
         f.needsOrgScope = true;
         f.hasSetupToken = false;
       }),
       "Needs admin:org"},
      {with([](auto& f) {
         f.hasSetupToken = false;
         f.targetIsValid = false;
       }),
       "Sign in with GitHub first"},
      {with([](auto& f) { f.targetIsValid = false; }), "Pick a repository"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseTargetStepModel::blocker(c.facts), c.blocker)
        << c.blocker.value_or("none").toStdString();
}

TEST(ChooseTargetRules, OnlyKnownScopesWithoutAdminOrgNeedTheScope) {
  auto account = [](std::optional<std::set<QString>> scopes) {
    return std::optional<GitHubAccount>(GitHubAccount{.user = {.login = "octo"}, .scopes = scopes});
  };
  struct Case {
    bool hasOrg;
    std::optional<GitHubAccount> account;
    bool needs;
  };
  const Case cases[] = {
      {true, account(std::set<QString>{"repo", "read:org"}), true},
      {true, account(std::set<QString>{"repo", "admin:org"}), false},
      {true, account(std::nullopt), false},  // scopes never read
      {true, std::nullopt, false},           // no account
      {false, account(std::set<QString>{"repo"}), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseTargetStepModel::needsOrgScope(c.hasOrg, c.account), c.needs);
}

TEST(ChooseTargetRules, ProblemsAreKeyedLowerCaseAndAFailedStartMarksItsTarget) {
  using Map = QHash<QString, QString>;
  struct Case {
    const char* name;
    QStringList targets;
    std::optional<StartRunnersError> error;
    Map problems;
  };
  const StartRunnersError missing{Kind::targetMissing, "Acme/Web"};
  const StartRunnersError noRunner{Kind::noRunnerRegistered, "Acme/Web", "HTTP 403"};
  const Case cases[] = {
      {"fine", {"acme/web", "org:acme"}, std::nullopt, {}},
      {"bad shape", {"acme", "acme/web"}, std::nullopt, {{"acme", "Use owner/repo or org:name."}}},
      {"repeat in another case",
       {"Acme/Web", "acme/web"},
       std::nullopt,
       {{"acme/web", "Listed twice."}}},
      {"setup lines by target",
       {"acme/web", "acme/api"},
       StartRunnersError{Kind::setupFailed, "skeldrin: acme/api: HTTP 404: Not Found"},
       {{"acme/api", "skeldrin: acme/api: HTTP 404: Not Found"}}},
      {"the own problem stays over a setup line",
       {"acme/web", "ACME/web"},
       StartRunnersError{Kind::setupFailed, "ACME/web: listed twice\n"},
       {{"acme/web", "Listed twice."}}},
      {"missing target", {"Acme/Web"}, missing, {{"acme/web", missing.description()}}},
      {"no runner", {"Acme/Web"}, noRunner, {{"acme/web", noRunner.description()}}},
      {"another error adds nothing", {"acme/web"}, StartRunnersError{Kind::daemonNotAnswering}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseTargetStepModel::problems(c.targets, c.error), c.problems) << c.name;
}

TEST(ChooseTargetRules, TheRunnerCountRangeComesFromTheDaemonThenThePlanThenMemory) {
  const quint64 memory = quint64(16) << 30;  // an estimate of 3
  const qint64 estimate = RunnerCapacity::localEstimate(memory);
  auto status = [](std::optional<Capacity> capacity) {
    Status s;
    s.capacity = capacity;
    return std::optional<Status>(s);
  };
  struct Case {
    const char* name;
    std::optional<Status> status;
    std::optional<Capacity> planned;
    qint64 maxSlots;
  };
  const Case cases[] = {
      {"daemon", status(Capacity{.maxSlots = 6}), Capacity{.maxSlots = 4}, 6},
      {"status without a block", status(std::nullopt), Capacity{.maxSlots = 4}, 4},
      {"no status", std::nullopt, Capacity{.maxSlots = 4}, 4},
      {"neither", std::nullopt, std::nullopt, estimate},
      {"a block of no slots", status(Capacity{.maxSlots = 0}), Capacity{.maxSlots = 4}, estimate},
      {"hard cap", status(Capacity{.maxSlots = 64}), std::nullopt, 32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseTargetStepModel::capacity(c.status, c.planned, memory).maxSlots(), c.maxSlots)
        << c.name;
  }
}

TEST(ChooseTargetRules, LettersDigitsAndPunctuationWithShiftAloneGoIntoTheSearch) {
  struct Case {
    QString text;
    Qt::KeyboardModifiers modifiers;
    bool types;
  };
  const Case cases[] = {
      {"a", Qt::NoModifier, true},   {"A", Qt::ShiftModifier, true},
      {"7", Qt::NoModifier, true},   {"-", Qt::NoModifier, true},
      {"/", Qt::NoModifier, true},   {"a", Qt::ControlModifier, false},
      {"a", Qt::AltModifier, false}, {" ", Qt::NoModifier, false},
      {"\r", Qt::NoModifier, false}, {"\t", Qt::NoModifier, false},
      {"", Qt::NoModifier, false},   {"\x1b", Qt::NoModifier, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseTargetStepModel::typesIntoSearch(c.text, c.modifiers), c.types)
        << c.text.toStdString() << " " << c.modifiers.toInt();
  }
}

// --- The step over real models. ---

const QDateTime kStepNow(QDate(2026, 12, 14), QTime(18, 0), Qt::UTC);

GitHubRepo repo(qint64 id, const QString& fullName, bool isPrivate = true) {
  return GitHubRepo::make(id, fullName, isPrivate, "main", fullName.section(u'/', 0, 0),
                          "Organization", true, kStepNow.addSecs(-3600 * id));
}

// acme/web is the newest private one (the default); acme/site is public.
GitHubCatalog stepCatalog() {
  return GitHubCatalog(
      {repo(1, "acme/web"), repo(2, "acme/site", false), repo(3, "acme/api"), repo(4, "acme/docs")},
      {"acme"});
}

// The step over an AppServices watching a fleet daemon on loopback, a service setup model over a
// scripted `skeldrin` in a bundle the agent starts from, and a GitHub connection signed in with
// a pasted token on a fake GitHub.
class ChooseTargetStepTest : public ::testing::Test, protected testing_onboarding::StepSources {
 protected:
  ChooseTargetStepTest() : StepSources([] { return kStepNow; }) {}

  void SetUp() override {
    ASSERT_TRUE(daemon.started);
    daemon.set(1, 0);
    service.held = false;
    service.item->state = DaemonAgentState::enabled;
    daemonTool.answer("capacity", 0, R"({"maxSlots":4,"warnings":[]})");
    // An existing configuration, whose daemon answers on the fleet's loopback port.
    testing_service::writeText(DaemonConfig::path().toStdString(),
                               R"({"listen":"127.0.0.1:)" + std::to_string(daemon.server.Port()) +
                                   R"(","pools":[{"target":"acme/web"}]})");

    ASSERT_TRUE(api.Start());
    api.SetAcceptedTokens({"ghp_paste"});
    api.SetUser(FakeGitHub::User{.login = "octo", .scopes = "repo, read:org"});
    GitHubConnectionModel::Parts parts;
    const QUrl apiURL(QString::fromStdString(api.URL()));
    parts.api = [apiURL](const QString& token) { return GitHubAPI(token, apiURL); };
    parts.runner = std::make_shared<SystemProcessRunner>();
    github = std::make_unique<GitHubConnectionModel>(&prefetcher, std::move(parts));
    ASSERT_TRUE(QCoro::waitFor(github->connectPasted("ghp_paste")));
    // After the sign-in, whose catalogue load never ends.
    prefetcher.seed(stepCatalog());
    QCoro::waitFor(shell.fleet->refresh());
  }
  void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  std::unique_ptr<ChooseTargetStepModel> makeStep() {
    auto step = std::make_unique<ChooseTargetStepModel>(
        ChooseTargetStepModel::Options{.physicalMemory = quint64(16) << 30}, nullptr);
    step->setServices(shell.services);
    step->setService(service.model.get());
    step->setGitHub(github.get());
    return step;
  }

  // The step's scene over the fixture's models, not shown yet.
  std::unique_ptr<testing_onboarding::StepScene> stepScene() {
    return std::make_unique<testing_onboarding::StepScene>(
        AppEnvironment::Objects{.services = shell.services,
                                .fleet = shell.fleet.get(),
                                .service = service.model.get(),
                                .github = github.get()});
  }

  std::vector<std::string> setupCalls() const {
    std::vector<std::string> out;
    for (const std::string& call : daemonTool.calls()) {
      if (call.starts_with("setup")) out.push_back(call);
    }
    return out;
  }

  testing_setup::ScriptedService service{{.bundleRoot = QStringLiteral("/var/tmp")}};
  testing_service::FakeTool daemonTool{
      service.dir.filePath("Skeldrin.app/Contents/Resources/bin/skeldrin").toStdString(), 1};
  FakeGitHub api;
  std::unique_ptr<GitHubConnectionModel> github;
};

TEST_F(ChooseTargetStepTest, ComingUpFillsTheDefaultsOnceAndFollowsTheSelection) {
  auto step = makeStep();
  step->present();
  EXPECT_EQ(service.model->labels(), "self-hosted,Linux,skeldrin");
  // The catalogue's default repository is picked for an untouched selection.
  EXPECT_EQ(github->selection().targets(), QStringList{"acme/web"});
  EXPECT_EQ(service.model->targets(), QStringList{"acme/web"});
  // The count becomes the measured maximum once.
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.model->sizeChosen(); }));
  EXPECT_EQ(service.model->size(), 4);
  EXPECT_EQ(step->maxSlots(), 4);
  EXPECT_EQ(step->countSuffix(), "on this computer");
  EXPECT_EQ(step->blocker(), std::nullopt);

  // A count the user picked stays when the step comes up again; cleared labels stay cleared
  // until then.
  step->setSize(1);
  step->setLabels(QString());
  TargetSelection two = github->selection();
  two.toggle(GitHubTarget::repository(repo(3, "acme/api")));
  github->choice()->set(two);
  EXPECT_EQ(service.model->targets(), (QStringList{"acme/web", "acme/api"}));
  EXPECT_EQ(step->countSuffix(), "shared across your repos");
  EXPECT_TRUE(step->showsQueueNote());
  EXPECT_EQ(service.model->labels(), "");

  // A fresh measurement says more fit; its answer is in once the planned capacity shows it.
  daemonTool.answer("capacity", 0, R"({"maxSlots":3,"warnings":[]})");
  step = makeStep();
  step->present();
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] {
    const std::optional<Capacity>& planned = service.model->plannedCapacity();
    return planned && planned->maxSlots == 3;
  }));
  EXPECT_EQ(service.model->size(), 1);
  EXPECT_EQ(service.model->labels(), "self-hosted,Linux,skeldrin");

  // A public repository blocks; a search is cleared by Escape before anything else.
  two.toggle(GitHubTarget::repository(repo(2, "acme/site", false)));
  github->choice()->set(two);
  EXPECT_EQ(step->blockerText(), "Public repositories aren't allowed");
  step->picker()->setQuery("si");
  step->escape();
  EXPECT_EQ(step->picker()->query(), "");
}

// A daemon set up for three repositories, a count and labels. Signing out and in again brings
// the step up with all of them, not the catalogue's default, also the one the catalogue does
// not list, and starting keeps them.
TEST_F(ChooseTargetStepTest, SigningInAgainStartsFromTheConfiguredTargetsCountAndLabels) {
  testing_service::writeText(
      shell.configPath.toStdString(),
      R"({"pools":[{"targets":["acme/api","acme/web","octo/tools"],"size":2,)"
      R"("labels":["gpu","arm"]}]})");
  api.SetRepo("octo/tools", {.isPrivate = true, .id = 9});
  QCoro::waitFor(shell.made->setup.refreshSetup());
  ASSERT_TRUE(QCoro::waitFor(github->signOut()));
  ASSERT_TRUE(QCoro::waitFor(github->connectPasted("ghp_paste")));

  auto step = makeStep();
  step->present();
  const QStringList configured{"acme/api", "acme/web", "octo/tools"};
  // Before the new sign-in's catalogue is in, the configured targets stand as the file names
  // them.
  EXPECT_EQ(github->selection().targets(), configured);
  prefetcher.seed(stepCatalog());
  EXPECT_EQ(github->selection().targets(), configured);
  // As the catalogue lists them, each its own row; the one it lacks as GitHub shows it.
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] {
    const std::vector<GitHubRepo> repos = github->selection().repos();
    return repos.size() == 3u && repos[2].id == 9;
  }));
  const std::vector<GitHubRepo> repos = github->selection().repos();
  EXPECT_EQ(repos[0].id, 3);
  EXPECT_EQ(repos[1].id, 1);
  EXPECT_EQ(service.model->targets(), configured);
  EXPECT_EQ(service.model->size(), 2);
  EXPECT_EQ(service.model->labels(), "gpu,arm");
  // The measurement that follows leaves the configured count alone.
  ASSERT_TRUE(skeldrin::testsupport::eventually(
      [&] { return service.model->plannedCapacity().has_value(); }));
  EXPECT_EQ(service.model->size(), 2);

  step->start();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return shell.services->firstRun()->screen() == FirstRunScreen::done; }, 20000));
  ASSERT_EQ(setupCalls().size(), 1u);
  EXPECT_EQ(setupCalls().front(),
            "setup --target acme/api --target acme/web --target octo/tools --size 2 --labels "
            "gpu,arm --token-stdin --force --overcommit=false");
}

// The picker edits the one choice of targets: a row ticked there is what the setup runs with,
// what the settings' GitHub card shows and what the target sheet opens with.
TEST_F(ChooseTargetStepTest, AnEditInThePickerIsWhatTheSetupTheCardAndTheSheetTake) {
  auto step = makeStep();
  step->present();
  ASSERT_EQ(github->selection().targets(), QStringList{"acme/web"});
  GitHubConnectionSectionModel card;
  card.setModel(service.model.get());
  TargetPickerSheetModel sheet;
  sheet.setService(service.model.get());
  sheet.setGitHub(github.get());

  RepoPickerModel& picker = *step->picker();
  const auto& rows = picker.rowList();
  const auto api = std::ranges::find(rows, QString("acme/api"), &RepoPickerRow::title);
  ASSERT_NE(api, rows.end());
  picker.click(static_cast<int>(api - rows.begin()));

  const QStringList both{"acme/web", "acme/api"};
  EXPECT_EQ(github->selection().targets(), both);
  EXPECT_EQ(picker.selection().targets(), both);
  EXPECT_EQ(service.model->targets(), both);
  EXPECT_EQ(card.targetsSummary(), "acme/web, acme/api");
  sheet.present();
  EXPECT_EQ(sheet.selection().targets(), both);

  step->start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !setupCalls().empty(); }, 20000));
  EXPECT_TRUE(setupCalls().front().starts_with("setup --target acme/web --target acme/api "))
      << setupCalls().front();
}

TEST_F(ChooseTargetStepTest, AnOrganisationWithoutAdminOrgAsksForTheScope) {
  // Signed in, the service not yet installed: the flow is past the token step.
  shell.token = std::optional<QString>(QStringLiteral("ghp_x"));
  shell.loaded = false;
  QCoro::waitFor(shell.made->setup.refreshSetup());
  FirstRunNavigation* firstRun = shell.services->firstRun();
  firstRun->advance();
  ASSERT_EQ(firstRun->screen(), FirstRunScreen::chooseTarget);
  auto step = makeStep();
  step->present();
  EXPECT_FALSE(step->needsOrgScope());
  TargetSelection withOrg = github->selection();
  withOrg.toggle(GitHubTarget::organization("acme"));
  github->choice()->set(withOrg);
  // The pasted token's scopes lack admin:org, and nothing starts.
  EXPECT_TRUE(step->needsOrgScope());
  EXPECT_EQ(step->blockerText(), "Needs admin:org");
  EXPECT_FALSE(step->primary()->buttonEnabled());
  EXPECT_EQ(step->primary()->hint(), "Needs admin:org");
  step->start();
  QCoreApplication::processEvents();
  EXPECT_TRUE(setupCalls().empty());

  // A build that can sign in with GitHub offers a new sign-in with the scope.
  GitHubConnectionModel::Parts parts;
  const QUrl apiURL(QString::fromStdString(api.URL()));
  parts.api = [apiURL](const QString& token) { return GitHubAPI(token, apiURL); };
  parts.deviceFlow = [apiURL] {
    return std::optional<GitHubDeviceFlow>(GitHubDeviceFlow(QStringLiteral("client"), apiURL));
  };
  GitHubConnectionModel withSignIn(&prefetcher, std::move(parts));
  ASSERT_TRUE(QCoro::waitFor(withSignIn.connectPasted("ghp_paste")));
  withSignIn.choice()->set(withOrg);
  step->setGitHub(&withSignIn);
  EXPECT_EQ(step->orgScopeCase(), ChooseTargetStepModel::OrgScopeCase::Reauthorize);

  // One that cannot leads back to the token step, ready for a token that has the scope.
  step->setGitHub(github.get());
  EXPECT_EQ(step->orgScopeCase(), ChooseTargetStepModel::OrgScopeCase::Paste);
  step->pasteNewToken();
  EXPECT_EQ(firstRun->screen(), FirstRunScreen::connectGitHub);
  EXPECT_EQ(github->mode(), GitHubConnectionModel::Mode::paste);
}

TEST_F(ChooseTargetStepTest, StartingTwiceInOneTurnRunsSetupOnce) {
  auto step = makeStep();
  step->present();
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.model->sizeChosen(); }));
  // Return in the picker and Ctrl+Return (or a key repeat) before the loop turns.
  step->picker()->pressKey(Qt::Key_Return);
  EXPECT_TRUE(step->isWorking());
  step->start();
  step->start();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return shell.services->firstRun()->screen() == FirstRunScreen::done; }, 20000));
  ASSERT_EQ(setupCalls().size(), 1u);
  EXPECT_EQ(setupCalls().front(),
            "setup --target acme/web --size 4 --labels self-hosted,Linux,skeldrin --token-stdin "
            "--force --overcommit=false");
  EXPECT_EQ(daemonTool.lastInput(), "ghp_paste\n");
  EXPECT_FALSE(step->hasStartError());
}

TEST_F(ChooseTargetStepTest, AFailedSetupStaysWithItsTargetMarkedUntilTheNextStart) {
  daemonTool.answer("setup", 1, "", "skeldrin: acme/web: HTTP 404: Not Found\n");
  auto step = makeStep();
  step->present();
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.model->sizeChosen(); }));
  step->start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return step->hasStartError(); }, 20000));
  EXPECT_FALSE(step->isWorking());
  EXPECT_EQ(step->startError()->kind, Kind::setupFailed);
  EXPECT_EQ(step->picker()->problems().value("acme/web"),
            "skeldrin setup failed (exit 1): skeldrin: acme/web: HTTP 404: Not Found");
  EXPECT_TRUE(step->errorModel()->hasError());
  EXPECT_EQ(step->blocker(), std::nullopt);

  // Editing the selection keeps the failure; the next start clears it first.
  TargetSelection two = github->selection();
  two.toggle(GitHubTarget::repository(repo(3, "acme/api")));
  github->choice()->set(two);
  EXPECT_TRUE(step->hasStartError());
  daemonTool.answer("setup", 0);
  step->start();
  EXPECT_FALSE(step->hasStartError());
  EXPECT_TRUE(step->picker()->problems().isEmpty());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return shell.services->firstRun()->screen() == FirstRunScreen::done; }, 20000));
  EXPECT_EQ(setupCalls().size(), 2u);
}

// Setup writes the configuration, and the state alone would show the fleet from then on: the
// step stays through the start and shows why the service did not start.
TEST_F(ChooseTargetStepTest, AServiceThatDoesNotStartIsShownOnTheStep) {
  shell.token = std::optional<QString>(QStringLiteral("ghp_x"));
  shell.loaded = true;
  QCoro::waitFor(shell.made->setup.refreshSetup());
  FirstRunNavigation* firstRun = shell.services->firstRun();
  firstRun->advance();
  ASSERT_EQ(firstRun->screen(), FirstRunScreen::chooseTarget);
  daemonTool.onCall("setup", "printf '%s' '{\"pools\":[{\"target\":\"acme/web\"}]}' > '" +
                                 shell.configPath.toStdString() + "'");
  service.systemctl.answer("restart", 1, "", "Job for com.skeldrin.daemon.service failed.\n");

  auto step = makeStep();
  step->present();
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.model->sizeChosen(); }));
  step->start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return step->hasStartError(); }, 20000));
  QCoro::waitFor(shell.made->setup.refreshSetup());
  EXPECT_EQ(shell.services->setup()->setupState().kind, SetupState::Kind::ready);
  EXPECT_EQ(firstRun->screen(), FirstRunScreen::chooseTarget);
  EXPECT_TRUE(step->errorModel()->hasError());
  EXPECT_EQ(step->startError()->description(),
            "systemctl --user restart com.skeldrin.daemon.service failed (exit 1): Job for "
            "com.skeldrin.daemon.service failed.");

  // Back leaves the failure for the fleet.
  EXPECT_TRUE(firstRun->canGoBack());
  firstRun->goBack();
  EXPECT_EQ(firstRun->screen(), FirstRunScreen::main);
}

TEST_F(ChooseTargetStepTest, WithoutASignInNothingStarts) {
  GitHubConnectionModel signedOut(&prefetcher, GitHubConnectionModel::Parts{});
  signedOut.setPreview(true);
  auto step = makeStep();
  step->setGitHub(&signedOut);
  step->present();
  TargetSelection one;
  one.toggle(GitHubTarget::repository(repo(1, "acme/web")));
  signedOut.choice()->set(one);
  EXPECT_EQ(step->blockerText(), "Sign in with GitHub first");
  step->start();
  EXPECT_FALSE(step->isWorking());
  QCoreApplication::processEvents();
  EXPECT_TRUE(setupCalls().empty());
}

// Without systemd's user manager "Start runners" is off from the start, with a short hint at
// the button and the whole reason on the step: not a paragraph that appears only once clicked.
TEST_F(ChooseTargetStepTest, WithoutTheUserManagerStartRunnersIsOffAndTheStepSaysWhy) {
  service.systemctl.answer("show", 1, "", "Failed to connect to bus: No medium found\n");
  QCoro::waitFor(service.model->refreshLoaded());
  const QString ways =
      DaemonServiceError::noUserManager(QStringLiteral("Failed to connect to bus: No medium found"))
          .description();
  ASSERT_EQ(service.model->serviceProblem(), ways);

  auto scene = stepScene();
  ASSERT_TRUE(scene->show("ChooseTargetStep", 1040, 692));
  QQuickWindow* window = scene->window.get();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 20000));
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.model->sizeChosen(); }));
  auto* step = testing_shell::findItem(window->contentItem(), "chooseTargetStep")
                   ->property("model")
                   .value<ChooseTargetStepModel*>();
  ASSERT_NE(step, nullptr);
  ASSERT_EQ(service.model->targets(), QStringList{"acme/web"}) << "everything else is ready";

  QQuickItem* button = testing_shell::findItem(window->contentItem(), "primaryButton");
  QQuickItem* hint = testing_shell::findItem(window->contentItem(), "primaryHint");
  QQuickItem* notice = testing_shell::findItem(window->contentItem(), "serviceProblem");
  ASSERT_TRUE(button && hint && notice);
  EXPECT_FALSE(button->isEnabled());
  EXPECT_TRUE(hint->isVisible());
  EXPECT_EQ(hint->property("text").toString(), "Needs systemd's user manager");
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->property("text").toString(), ways);

  // Return and a click start nothing, and add no copy of the reason.
  step->start();
  testing_shell::click(button);
  QCoreApplication::processEvents();
  EXPECT_FALSE(step->isWorking());
  EXPECT_FALSE(step->hasStartError());
  EXPECT_TRUE(setupCalls().empty());

  // Once systemd answers, the step can start.
  service.systemctl.answer("show", 0, "LoadState=loaded\nUnitFileState=enabled\n");
  QCoro::waitFor(service.model->refreshLoaded());
  EXPECT_TRUE(skeldrin::testsupport::eventually([&] { return button->isEnabled(); }));
  EXPECT_FALSE(notice->isVisible());
}

// The step on screen, driven by the keyboard alone.
class ChooseTargetSceneTest : public ChooseTargetStepTest {
 protected:
  void SetUp() override {
    ChooseTargetStepTest::SetUp();
    if (HasFatalFailure()) return;
    scene = stepScene();
    ASSERT_TRUE(scene->show("ChooseTargetStep", 640, 900));
    window = scene->window.get();
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 20000));
    search = window->findChild<QQuickItem*>("repoSearch");
    ASSERT_NE(search, nullptr);
    ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return search->hasActiveFocus(); }));
  }
  void TearDown() override {
    scene.reset();
    ChooseTargetStepTest::TearDown();
  }

  ChooseTargetStepModel* step() const {
    auto* item = window->findChild<QQuickItem*>("chooseTargetStep");
    return item->property("model").value<ChooseTargetStepModel*>();
  }

  std::unique_ptr<testing_onboarding::StepScene> scene;
  QQuickWindow* window = nullptr;
  QQuickItem* search = nullptr;
};

TEST_F(ChooseTargetSceneTest, TheKeyboardPicksARepositoryAndStartsOnce) {
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.model->sizeChosen(); }));
  // Only the chosen repository: clear the default, search, check the first match.
  testing_shell::press(window, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(github->selection().isEmpty());
  testing_shell::typeText(window, "web");
  testing_shell::press(window, Qt::Key_Space, Qt::NoModifier, " ");
  EXPECT_EQ(github->selection().targets(), QStringList{"acme/web"});
  EXPECT_EQ(service.model->targets(), QStringList{"acme/web"});
  // The count from its menu: Tab reaches the picker past the list, Down opens it on 4, Up and
  // Return choose 3.
  auto* count = window->findChild<QQuickItem*>("runnerCount");
  ASSERT_NE(count, nullptr);
  count->forceActiveFocus(Qt::TabFocusReason);
  testing_shell::press(window, Qt::Key_Down);
  auto* menu = count->property("menu").value<QObject*>();
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return menu->property("opened").toBool(); }));
  testing_shell::press(window, Qt::Key_Up);
  testing_shell::press(window, Qt::Key_Return);
  ASSERT_TRUE(
      skeldrin::testsupport::eventually([&] { return !menu->property("visible").toBool(); }));
  EXPECT_EQ(service.model->size(), 3);
  // Typing anywhere goes to the search; the labels through Advanced.
  testing_shell::typeText(window, "x");
  EXPECT_EQ(search->property("text").toString(), "webx");
  EXPECT_TRUE(search->hasActiveFocus());
  testing_shell::press(window, Qt::Key_Escape);
  EXPECT_EQ(search->property("text").toString(), "");
  step()->setShowAdvanced(true);
  auto* labels = window->findChild<QQuickItem*>("labels");
  ASSERT_NE(labels, nullptr);
  auto* labelsInput = labels->property("input").value<QQuickItem*>();
  labelsInput->forceActiveFocus();
  testing_shell::press(window, Qt::Key_A, Qt::ControlModifier);
  testing_shell::typeText(window, "gpu, ,linux");
  EXPECT_EQ(service.model->labels(), "gpu, ,linux");
  EXPECT_EQ(github->selection().targets(), QStringList{"acme/web"}) << "Ctrl+A stays in the field";
  search->forceActiveFocus();

  // Return starts; a Ctrl+Return right behind it finds the start under way.
  testing_shell::press(window, Qt::Key_Return);
  testing_shell::press(window, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return shell.services->firstRun()->screen() == FirstRunScreen::done; }, 20000));
  ASSERT_EQ(setupCalls().size(), 1u);
  EXPECT_EQ(setupCalls().front(),
            "setup --target acme/web --size 3 --labels gpu,linux --token-stdin --force "
            "--overcommit=false");
  EXPECT_EQ(daemonTool.lastInput(), "ghp_paste\n");
}

// Return goes to the picker before the frame's shortcut: with nothing checked it checks the
// highlighted row, in the search field and in the list alike, and starts nothing; once a row is
// checked it starts.
TEST_F(ChooseTargetSceneTest, ReturnWithNothingCheckedChecksTheHighlightedRow) {
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.model->sizeChosen(); }));
  testing_shell::press(window, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(github->selection().isEmpty());
  testing_shell::typeText(window, "api");
  testing_shell::press(window, Qt::Key_Return);
  EXPECT_EQ(github->selection().targets(), QStringList{"acme/api"});
  EXPECT_FALSE(step()->isWorking());

  testing_shell::press(window, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  testing_shell::press(window, Qt::Key_Escape);
  ASSERT_EQ(search->property("text").toString(), "");
  auto* list = window->findChild<QQuickItem*>("repoList");
  ASSERT_NE(list, nullptr);
  list->forceActiveFocus(Qt::TabFocusReason);
  testing_shell::press(window, Qt::Key_Enter);
  EXPECT_EQ(github->selection().targets().size(), 1);
  EXPECT_FALSE(step()->isWorking());
  QCoreApplication::processEvents();
  EXPECT_TRUE(setupCalls().empty());

  testing_shell::press(window, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return shell.services->firstRun()->screen() == FirstRunScreen::done; }, 20000));
  ASSERT_EQ(setupCalls().size(), 1u);
}

// A refused token on a window too short for the whole step: the error and its way out come
// into sight above the footer, and a click there signs in again.
TEST_F(ChooseTargetStepTest, TheWayOutOfAFailedStartComesIntoSightAboveTheFooter) {
  auto scene = stepScene();
  ASSERT_TRUE(scene->show("ChooseTargetStep", 1040, 560));
  QQuickWindow* window = scene->window.get();
  window->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, 20000));
  daemonTool.answer("setup", 1, "",
                    "skeldrin: verify token: acme/web: HTTP 401: Bad credentials\n");
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.model->sizeChosen(); }));
  auto* step = testing_shell::findItem(window->contentItem(), "chooseTargetStep")
                   ->property("model")
                   .value<ChooseTargetStepModel*>();
  QQuickItem* area = testing_shell::findItem(window->contentItem(), "onboardingContent");
  QQuickItem* footer = testing_shell::findItem(window->contentItem(), "onboardingFooter");
  ASSERT_TRUE(area && footer);
  step->start();

  QQuickItem* button = nullptr;
  const auto box = [](QQuickItem* i) {
    return i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
  };
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        button = testing_shell::findItem(window->contentItem(), "signInAgain");
        return button != nullptr && button->isVisible() && button->width() > 0 &&
               box(area).contains(box(button));
      },
      20000))
      << "the content would need scrolling: " << area->property("contentHeight").toDouble()
      << " high, shown from " << area->property("contentY").toDouble();
  EXPECT_LE(box(button).bottom(), box(footer).top());
  QSignalSpy clicked(button, SIGNAL(clicked()));
  testing_shell::click(button);
  EXPECT_EQ(clicked.count(), 1) << "the click went to what lies over the button";
}

// systemd refuses the service on a window of the app's size: the error comes into sight, and
// the step's symbol above it stays whole rather than cut off under the header.
TEST_F(ChooseTargetStepTest, AFailedStartLeavesTheStepsSymbolWhole) {
  auto scene = stepScene();
  ASSERT_TRUE(scene->show("ChooseTargetStep", 1040, 692));
  QQuickWindow* window = scene->window.get();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 20000));
  service.item->state = DaemonAgentState::notRegistered;
  service.item->registerError = LoginItemError{
      LoginItemError::kFailed,
      "systemctl --user daemon-reload failed (exit 1): Failed to connect to bus: No medium found"};
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.model->sizeChosen(); }));
  auto* step = testing_shell::findItem(window->contentItem(), "chooseTargetStep")
                   ->property("model")
                   .value<ChooseTargetStepModel*>();
  QQuickItem* area = testing_shell::findItem(window->contentItem(), "onboardingContent");
  QQuickItem* symbol = testing_shell::findItem(window->contentItem(), "stepSymbol");
  ASSERT_TRUE(area && symbol);
  const auto box = [](QQuickItem* i) {
    return i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
  };
  step->start();
  QQuickItem* retry = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        retry = testing_shell::findItem(window->contentItem(), "retry");
        return retry != nullptr && retry->isVisible() && box(area).contains(box(retry));
      },
      20000));
  EXPECT_TRUE(box(area).contains(box(symbol)) || box(symbol).bottom() <= box(area).top())
      << "the symbol spans " << box(symbol).top() << " to " << box(symbol).bottom()
      << ", the content shows from " << box(area).top();
}

}  // namespace
}  // namespace skeldrin::app
