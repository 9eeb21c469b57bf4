// The onboarding's rules (the frame, the welcome count, the connect step's contents and primary
// button), the connect step's guarded continue over the fake GitHub API, and the first screens
// walked with the keyboard alone in the main window.

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>

#include "Skeldrin/onboarding/connectgithubstepmodel.h"
#include "Skeldrin/onboarding/onboardingscaffold.h"
#include "Skeldrin/onboarding/testing/stepfixture.h"
#include "Skeldrin/onboarding/welcomestepmodel.h"
#include "Skeldrin/setup/testing/scriptedservice.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/shell/testing/mainwindowscene.h"
#include "Skeldrin/shell/testing/services.h"
#include "Skeldrin/ui/testing/propertywatch.h"
#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/github/setuptoken.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/vault/keychain.h"
#include "SkeldrinCore/vault/secretvault.h"
#include "tests/support/app/fakefleet.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/qt/eventually.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

// The cast comes before the shift, so products such as 64 * kGiB, which is 2 to the power of 36,
// are worked out in 64 bits.
constexpr quint64 kGiB = quint64(1) << 30;
using Fields = StepAction::Fields;
using Step = ConnectGitHubStepModel;
using Mode = GitHubConnectionModel::Mode;
using Device = GitHubSignIn::DeviceStatus;

using testsupport::eventually;

// A connection that reaches GitHub on loopback and keeps its secrets in vault; no gh, no browser
// sign-in (the test build has no OAuth application).
GitHubConnectionModel::Parts githubParts(const testsupport::FakeGitHub& api, SecretVault* vault) {
  GitHubConnectionModel::Parts parts;
  const QUrl apiURL(QString::fromStdString(api.URL()));
  // The URL is captured by value, so each API object made later gets the loopback address without
  // holding on to the fake server object; the server itself still has to be running when a request
  // is sent.
  parts.api = [apiURL](const QString& token) { return GitHubAPI(token, apiURL); };
  parts.locateCLI = [] { return std::optional<QString>(); };
  parts.runner = std::make_shared<SystemProcessRunner>();
  // The vault is only borrowed here. It has to outlive the connection model, which is why both the
  // fixture and the keyboard scene declare their vault before the model that uses it.
  parts.vault = [vault]() -> QCoro::Task<SecretVault*> { co_return vault; };
  parts.isolationReason = [] { return std::optional<QString>(); };
  return parts;
}

std::unique_ptr<GitHubRepoPrefetcher> emptyCatalog() {
  // The fetch function ignores both of its arguments and completes with a default-made catalog, so
  // no repository list is asked for over the network and only the requests of the sign-in itself
  // reach the fake server.
  return std::make_unique<GitHubRepoPrefetcher>(
      [](QString, std::shared_ptr<GitHubHTTPCache>) -> QCoro::Task<GitHubRepoPrefetcher::Outcome> {
        co_return GitHubCatalog();
      },
      std::make_shared<GitHubHTTPCache>());
}

// ---- the frame

TEST(StepActionTest, TheButtonFollowsTheFlagsAndRunsOnlyWhileEnabled) {
  // Fields are given in the order title, working title, isWorking, isEnabled, hint. The hint is
  // expected only where the button is disabled and not working: the second row shows it, while the
  // fourth is just as disabled but shows "Checking…" instead. The last row has no working title,
  // so its text stays "Continue" during the work.
  const struct {
    Fields fields;
    QString text;
    bool enabled;
    bool hint;
  } cases[] = {
      {{"Continue", std::nullopt, false, true, "Paste a token"}, "Continue", true, false},
      {{"Continue", std::nullopt, false, false, "Paste a token"}, "Continue", false, true},
      {{"Continue", std::nullopt, false, false, std::nullopt}, "Continue", false, false},
      {{"Continue", "Checking\u2026", true, false, "Paste a token"},
       "Checking\u2026",
       false,
       false},
      {{"Continue", std::nullopt, true, true, std::nullopt}, "Continue", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString() + (c.fields.isWorking ? " working" : "") +
                 (c.fields.isEnabled ? " enabled" : ""));
    StepAction action;
    int runs = 0;
    action.setAction([&runs] { ++runs; });
    action.setFields(c.fields);
    EXPECT_EQ(action.buttonText(), c.text);
    EXPECT_EQ(action.buttonEnabled(), c.enabled);
    EXPECT_EQ(action.showsHint(), c.hint);
    // Called on every row, disabled ones too, because run() has its own guard: only the first row,
    // enabled and idle, may raise the count to 1. The last row has isEnabled set and still must
    // not run, since isWorking overrides it.
    action.run();
    EXPECT_EQ(runs, c.enabled ? 1 : 0);
  }
}

TEST(OnboardingScaffoldTest, TheHeaderAndFooterOfEachScreen) {
  using Frame = OnboardingScaffoldModel::Frame;
  // The expected frame lists showsBrand, step, counter text, indicator label and showsFooter. The
  // two chooseTarget rows differ only in hasPrimary and give the same frame, because a way back is
  // enough to keep the footer. The checking screen has no step number, so both of its texts stay
  // empty.
  const struct {
    FirstRunScreen screen;
    bool hasPrimary;
    bool canGoBack;
    Frame frame;
  } cases[] = {
      {FirstRunScreen::welcome, false, false, {false, 1, "01 / 04", "Step 1 of 4", false}},
      {FirstRunScreen::connectGitHub, true, false, {true, 2, "02 / 04", "Step 2 of 4", true}},
      {FirstRunScreen::chooseTarget, true, true, {true, 3, "03 / 04", "Step 3 of 4", true}},
      {FirstRunScreen::chooseTarget, false, true, {true, 3, "03 / 04", "Step 3 of 4", true}},
      {FirstRunScreen::done, true, false, {true, 4, "04 / 04", "Step 4 of 4", true}},
      {FirstRunScreen::checking, false, false, {false, std::nullopt, "", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FirstRunScreens::previewName(c.screen).toStdString());
    EXPECT_EQ(OnboardingScaffoldModel::frame(c.screen, c.hasPrimary, c.canGoBack), c.frame);
  }
  // Two digits is a minimum width: 4 is padded to "04", while 12 already fills it and passes
  // unchanged.
  EXPECT_EQ(OnboardingScaffoldModel::counterText(12, 4), "12 / 04");
}

// Back is offered where the flow can step back, and Back there returns to the connect step.
TEST(OnboardingScaffoldTest, BackFollowsTheFlow) {
  testing_shell::ShellFixture f("http://127.0.0.1:1");
  f.token = std::optional<QString>(QStringLiteral("ghp_x"));
  QCoro::waitFor(f.made->setup.refreshSetup());  // a token and no target: runners are needed
  OnboardingScaffoldModel scaffold;
  scaffold.setFirstRun(f.services->firstRun());
  // The spy is attached after setFirstRun(), so it counts only the signals that come from moving
  // through the flow.
  QSignalSpy changed(&scaffold, &OnboardingScaffoldModel::changed);
  ASSERT_EQ(f.services->firstRun()->screen(), FirstRunScreen::connectGitHub);
  EXPECT_FALSE(scaffold.canGoBack()) << "no way back from the connect step";
  f.services->firstRun()->advance();
  ASSERT_EQ(f.services->firstRun()->screen(), FirstRunScreen::chooseTarget);
  EXPECT_TRUE(scaffold.canGoBack());
  // At least one signal is asked for rather than an exact number: what matters is that a view
  // bound to canGoBack() is told to read it again after advance().
  EXPECT_GE(changed.count(), 1);
  scaffold.goBack();
  EXPECT_EQ(f.services->firstRun()->screen(), FirstRunScreen::connectGitHub);
  // This second call finds canGoBack() false, so the scaffold does not pass it on to the
  // navigation and the screen stays where it is.
  scaffold.goBack();
  EXPECT_EQ(f.services->firstRun()->screen(), FirstRunScreen::connectGitHub);
}

// ---- the welcome screen

TEST(WelcomeStepTest, TheJobCountComesFromTheDaemonThenThePlanThenMemory) {
  const auto capacity = [](qint64 slots) {
    Capacity c;
    c.maxSlots = slots;
    return std::optional<Capacity>(c);
  };
  // status(std::nullopt) makes a status that is present but carries no capacity. That differs from
  // having no status at all, and the table covers both.
  const auto status = [](std::optional<Capacity> c) {
    Status s;
    s.capacity = std::move(c);
    return std::optional<Status>(s);
  };
  // A daemon count above 32 is cut to 32, so 40 gives 32. A count of 0 does not mean zero jobs:
  // the memory then decides, even with a plan of 6 at hand, so 16 GiB gives 3 and 64 GiB gives 8.
  // The plan is used only when there is no daemon capacity, and memory is also the last resort
  // when neither is known.
  const struct {
    const char* name;
    std::optional<Status> status;
    std::optional<Capacity> planned;
    quint64 memory;
    qint64 count;
  } cases[] = {
      {"daemon above the cap", status(capacity(40)), std::nullopt, 16 * kGiB, 32},
      {"daemon at 0, 16 GiB", status(capacity(0)), capacity(6), 16 * kGiB, 3},
      {"daemon at 0, 6 GiB", status(capacity(0)), capacity(6), 6 * kGiB, 1},
      {"daemon at 0, 32 GiB", status(capacity(0)), capacity(6), 32 * kGiB, 7},
      {"daemon at 0, 64 GiB", status(capacity(0)), capacity(6), 64 * kGiB, 8},
      {"status without a plan", status(std::nullopt), capacity(6), 16 * kGiB, 6},
      {"daemon wins over the plan", status(capacity(3)), capacity(6), 16 * kGiB, 3},
      {"nothing known", std::nullopt, std::nullopt, 16 * kGiB, 3},
      {"the plan alone", std::nullopt, capacity(5), 16 * kGiB, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WelcomeStepModel::jobCount(c.status, c.planned, c.memory), c.count);
  }
  // Both forms are checked because the noun changes with the number: "1 job" but "3 jobs".
  EXPECT_EQ(WelcomeStepModel::capacityLine(1), "This computer runs 1 job at once");
  EXPECT_EQ(WelcomeStepModel::capacityLine(3), "This computer runs 3 jobs at once");
}

// Skeldrin in a temporary folder hears it on the first screen, before signing in: the place it
// runs from and where to move it. From a lasting folder nothing is said.
TEST(WelcomeStepTest, ATemporaryPlaceIsToldOnTheFirstScreen) {
  testing_setup::ScriptedService temporary{{.bundleRoot = QStringLiteral("/tmp")}};
  testing_setup::ScriptedService lasting{{.bundleRoot = QStringLiteral("/var/tmp")}};
  // The path is built from the scripted service's own folder, because the notice quotes the full
  // path of the program and that folder is not a fixed name.
  const QString path = temporary.dir.filePath("Skeldrin.app/Contents/Resources/bin/skeldrin");
  const QString notice =
      "Skeldrin is running from a removable disk or a temporary copy (" + path +
      "), so the background service would stop working. Move Skeldrin to a lasting folder: "
      "install it under /opt or your home folder, open it from there, then install the service "
      "again.";
  WelcomeStepModel welcome;
  welcome.setService(temporary.model.get());
  EXPECT_EQ(welcome.moveNotice(), notice);
  // The same model is pointed at another service, so this also checks that the earlier notice does
  // not linger once the service in use runs from a lasting folder.
  welcome.setService(lasting.model.get());
  EXPECT_EQ(welcome.moveNotice(), "");
  // Starting runners from there later says the same.
  const StartRunnersError refused{StartRunnersError::Kind::notInApplications, path};
  EXPECT_EQ(refused.description(), notice);

  // The model's text was checked above; the scene now checks that the real step shows it, on a
  // window of its own that is given the temporary service.
  testing_onboarding::StepScene scene({.service = temporary.model.get()});
  ASSERT_TRUE(scene.show(QStringLiteral("WelcomeStep"), 640, 720));
  // Items are looked up by object name, so renaming "moveNotice" in the view breaks this lookup
  // and the assertion below stops the test before the null pointer is used.
  auto* shown = scene.window->findChild<QQuickItem*>("moveNotice");
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->isVisible());
  EXPECT_EQ(shown->property("text").toString(), notice);
}

// Without systemd's user manager the screens a new user meets first say so, and the ways out,
// before anything is typed: not only once runners are started.
TEST(FirstScreensTest, AMissingUserManagerIsToldBeforeSigningIn) {
  testing_onboarding::StepSources sources;
  // The expected text comes from the function that words service problems, fed with a failed
  // systemctl call, so the test checks that the screens pass the text on and does not repeat its
  // wording.
  const QString problem = ServiceSetupModel::serviceProblemText(DaemonServiceError::commandFailed(
      QStringLiteral("systemctl --user show"), 1,
      QStringLiteral("Failed to connect to bus: No medium found\n")));
  for (const char* step : {"ConnectGitHubStep", "WelcomeStep"}) {
    SCOPED_TRACE(step);
    // Each step is shown without a problem and then with one, four scenes in all. In the first
    // case the item must still exist, but hidden and with empty text, so a notice that is always
    // visible fails here.
    for (const std::optional<QString>& shown : {std::optional<QString>(), std::optional(problem)}) {
      // Set before the scene is built, so the step comes up with the problem already known, as it
      // would for a new user.
      sources.shell.serviceProblem = shown;
      testing_onboarding::StepScene scene(
          {.services = sources.shell.services, .fleet = sources.shell.fleet.get()});
      ASSERT_TRUE(scene.show(QString::fromLatin1(step), 640, 720));
      auto* notice = scene.window->findChild<QQuickItem*>("serviceProblem");
      ASSERT_NE(notice, nullptr);
      EXPECT_EQ(notice->isVisible(), shown.has_value());
      EXPECT_EQ(notice->property("text").toString(), shown.value_or(QString()));
    }
  }
}

// A step taller than its window scrolls under the header; there the content meets a line at the
// area's top edge, as at the footer, so a heading scrolled half away (to show a start's error)
// reads as scrolled rather than cut off by the header.
TEST(OnboardingScaffoldTest, ContentScrolledUnderTheHeaderMeetsALine) {
  testing_onboarding::StepScene scene({});
  // The window is only 240 high, against 720 in the other scenes of this step, so that the content
  // does not fit and can be scrolled.
  ASSERT_TRUE(scene.show(QStringLiteral("WelcomeStep"), 640, 240));
  auto* area = scene.window->findChild<QQuickItem*>("onboardingContent");
  auto* divider = scene.window->findChild<QQuickItem*>("headerDivider");
  ASSERT_NE(area, nullptr);
  ASSERT_NE(divider, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(scene.window.get(), 20000));
  // Once laid out at the window's width.
  ASSERT_TRUE(
      skeldrin::testsupport::eventually([&] { return area->width() == scene.window->width(); }));
  // The margin of 40 matches the scroll below: contentY = 40 is a position a user could really
  // reach only if the content is more than 40 taller than the area. With less, the test would
  // check the divider at an impossible offset.
  ASSERT_GT(area->property("contentHeight").toDouble(), area->height() + 40)
      << "the step fits: nothing scrolls";
  // Maps an item's rectangle to scene coordinates, so the divider and the area can be compared
  // whatever their parents are.
  const auto box = [](QQuickItem* i) {
    return i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
  };
  EXPECT_FALSE(divider->isVisible()) << "nothing is under the header yet";
  area->setProperty("contentY", 40);
  EXPECT_TRUE(divider->isVisible());
  // The top edges have to match exactly, while the sides may reach further out: the line must
  // cover the whole width of the area but may be wider.
  EXPECT_EQ(box(divider).top(), box(area).top());
  EXPECT_LE(box(divider).left(), box(area).left());
  EXPECT_GE(box(divider).right(), box(area).right());
  area->setProperty("contentY", 0);
  EXPECT_FALSE(divider->isVisible());
}

// ---- the connect step's rules

Step::Facts facts(Mode mode, Device device = Device::Idle) {
  // Fields not set here keep their defaults, and the tables below lean on that: a plain
  // facts(Mode::signIn) is expected to offer the sign-in, so canSignIn has to start out true.
  Step::Facts f;
  f.mode = mode;
  f.device = device;
  return f;
}

TEST(ConnectGitHubStepTest, TheMainContentByTheFirstRuleThatHolds) {
  // The facts are taken by value, so each row changes a copy of its own, and calls can be nested
  // to combine two changes, as the last row does.
  const auto with = [](Step::Facts f, const std::function<void(Step::Facts&)>& change) {
    change(f);
    return f;
  };
  const auto detecting = [](Step::Facts& f) { f.isDetecting = true; };
  const auto noSignIn = [](Step::Facts& f) { f.canSignIn = false; };
  // Detecting hides an idle or failed sign-in and a found login, but not a sign-in whose code is
  // on show, nor the paste field, where the user may be typing. A build without browser sign-in
  // goes to paste first of all: in the last row that wins although detecting is set too.
  const struct {
    const char* name;
    Step::Facts facts;
    Step::Content content;
  } cases[] = {
      {"detecting before the sign-in", with(facts(Mode::signIn), detecting),
       Step::Content::detecting},
      {"detecting after a failed sign-in", with(facts(Mode::signIn, Device::Failed), detecting),
       Step::Content::detecting},
      {"a running sign-in shows its code", with(facts(Mode::signIn, Device::Waiting), detecting),
       Step::Content::signIn},
      {"never while pasting", with(facts(Mode::paste), detecting), Step::Content::paste},
      {"detecting over a found login", with(facts(Mode::found), detecting),
       Step::Content::detecting},
      {"found", facts(Mode::found), Step::Content::found},
      {"sign-in", facts(Mode::signIn), Step::Content::signIn},
      {"paste", facts(Mode::paste), Step::Content::paste},
      {"no browser sign-in in this build", with(facts(Mode::signIn), noSignIn),
       Step::Content::paste},
      {"the token at once where the build cannot sign in",
       with(with(facts(Mode::signIn), noSignIn), detecting), Step::Content::paste},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Step::content(c.facts), c.content);
  }
}

TEST(ConnectGitHubStepTest, ThePrimaryActionByState) {
  const auto pasted = [](QString text, bool validating = false) {
    Step::Facts f = facts(Mode::paste);
    f.pastedToken = std::move(text);
    f.isValidating = validating;
    return f;
  };
  // hasFound is set apart from the mode, so the table can also hold the mode without a login:
  // "found missing" keeps the same title and run but leaves the button disabled.
  Step::Facts found = facts(Mode::found);
  found.hasFound = true;
  // The mode stays at signIn on purpose. With a vault error the action has to become "Continue"
  // with Run::finish whatever the mode says, since the account is connected by then and should not
  // sign in again.
  Step::Facts vault = facts(Mode::signIn);
  vault.hasVaultError = true;
  // The text holds only a space, a tab and a space, which must count as no token. With canSignIn
  // off, the signIn mode has to act like paste, so the button is disabled with the hint "Paste a
  // token".
  Step::Facts noSignIn = pasted(" \t ");
  noSignIn.mode = Mode::signIn;
  noSignIn.canSignIn = false;
  const QString wait = "Waiting for GitHub\u2026";
  // isEnabled and isWorking are separate answers: "paste checking" and "sign-in waiting" have both
  // set, and it is StepAction that turns the button off while work runs. The working title is
  // filled in on idle rows too, since it shows only once isWorking is set.
  const struct {
    const char* name;
    Step::Facts facts;
    Fields action;
    Step::Run run;
  } cases[] = {
      {"found",
       found,
       {"Continue", std::nullopt, false, true, std::nullopt},
       Step::Run::foundContinue},
      {"found missing",
       facts(Mode::found),
       {"Continue", std::nullopt, false, false, std::nullopt},
       Step::Run::foundContinue},
      {"paste",
       pasted(" ghp_x "),
       {"Continue", "Checking\u2026", false, true, std::nullopt},
       Step::Run::pasteContinue},
      {"paste blanks",
       pasted(" \t "),
       {"Continue", "Checking\u2026", false, false, "Paste a token"},
       Step::Run::pasteContinue},
      {"paste checking",
       pasted("ghp_x", true),
       {"Continue", "Checking\u2026", true, true, std::nullopt},
       Step::Run::pasteContinue},
      {"sign-in failed",
       facts(Mode::signIn, Device::Failed),
       {"Try again", wait, false, true, std::nullopt},
       Step::Run::startSignIn},
      {"sign-in idle",
       facts(Mode::signIn),
       {"Sign in with GitHub", wait, false, true, std::nullopt},
       Step::Run::startSignIn},
      {"sign-in asking",
       facts(Mode::signIn, Device::Requesting),
       {"Sign in with GitHub", wait, true, true, std::nullopt},
       Step::Run::startSignIn},
      {"sign-in waiting",
       facts(Mode::signIn, Device::Waiting),
       {"Sign in with GitHub", wait, true, true, std::nullopt},
       Step::Run::startSignIn},
      {"no browser sign-in",
       noSignIn,
       {"Continue", "Checking\u2026", false, false, "Paste a token"},
       Step::Run::pasteContinue},
      {"the vault failed",
       vault,
       {"Continue", std::nullopt, false, true, std::nullopt},
       Step::Run::finish},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Step::primary(c.facts), c.action);
    EXPECT_EQ(Step::primaryRun(c.facts), c.run);
  }
  EXPECT_EQ(Step::foundCaption(GitHubConnectionModel::Source::keychain), "Saved on this computer");
  EXPECT_EQ(Step::footnote(SecretsPlace::keyring),
            "Skeldrin keeps your GitHub token in your keyring.");
  EXPECT_EQ(Step::footnote(SecretsPlace::file),
            "Skeldrin keeps your GitHub token in its own secrets file.");
}

// ---- the connect step over the fake GitHub API

// The step over a real connection model (GitHub on loopback, the vault in a file), the setup
// monitor of a computer whose daemon has no token yet, and a vault preparation the test scripts.
class ConnectStep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.Start());
    // This is the only token the fake server accepts, so "github_pat_bad" in the tests below is
    // refused by the server's answer and not by a rule in the step.
    api_.SetAcceptedTokens({"github_pat_good"});
    api_.SetUser(testsupport::FakeGitHub::User{.login = "octo"});
    defaults_.setString(pref::daemonURL.key, QStringLiteral("http://127.0.0.1:1"));
    fleet_ = std::make_unique<FleetModel>(defaults_, nullptr, BuildFlavor::developer);
    catalog_ = emptyCatalog();
    github_ = std::make_unique<GitHubConnectionModel>(catalog_.get(), githubParts(api_, &vault_));

    SetupMonitor::Parts setup;
    setup.fleet = fleet_.get();
    setup.defaults = &defaults_;
    setup.configPath = QString::fromStdString((home_ / "config.json").string());
    // The read succeeds and yields no token, which is different from a failed read, the error side
    // of the expected value. This is what makes the setup check lead to the connect step.
    setup.readToken = []() -> QCoro::Task<std::expected<std::optional<QString>, QString>> {
      co_return std::optional<QString>();
    };
    GitHubConnectionModel* github = github_.get();
    setup.hasSessionToken = [github] { return github->isConnected(); };
    // vaultFailure_ is read when the preparation runs, so a test may set it after SetUp(); nullopt
    // stands for success. The counter lets tests tell one preparation from two.
    setup.prepareVault = [this]() -> QCoro::Task<std::optional<QString>> {
      ++preparations_;
      co_return vaultFailure_;
    };
    services_ = std::make_unique<testing_shell::MadeServices>(std::move(setup));
    // Detection and then the setup check are finished before the step gets its models, so every
    // test starts from a settled state with no work pending.
    QCoro::waitFor(github_->detect());  // nothing to find on this computer
    QCoro::waitFor(services_->setup.refreshSetup());
    ASSERT_EQ(services_->firstRun.screen(), FirstRunScreen::connectGitHub);

    step_.setSecretsPlace(SecretsPlace::keyring);
    step_.setServices(&services_->services);
    step_.setGithub(github_.get());
    step_.setService(service_.model.get());
  }

  // The flow's setupStep becomes 1 when it leaves the connect step, so this is the sign that
  // Continue went all the way through.
  bool advanced() const { return services_->firstRun.flow().setupStep == 1; }
  // The mode belongs to the connection model and the text to the service model, and the step reads
  // both. Nothing is checked yet: a test still has to run the primary action.
  void paste(const QString& token) {
    github_->setMode(Mode::paste);
    service_.model->setPastedToken(token);
  }

  testsupport::TempHome home_{"onboarding-connect"};
  testsupport::FakeGitHub api_;
  Preferences defaults_{Preferences::InMemory{}, {"Skeldrin"}};
  std::unique_ptr<FleetModel> fleet_;
  SecretVault vault_{
      VaultStorage::fileOnly(QString::fromStdString((home_ / "vault.json").string())),
      std::make_shared<SecretServiceKeychain>()};
  std::unique_ptr<GitHubRepoPrefetcher> catalog_;
  std::unique_ptr<GitHubConnectionModel> github_;
  testing_setup::ScriptedService service_;
  std::unique_ptr<testing_shell::MadeServices> services_;
  int preparations_ = 0;
  std::optional<QString> vaultFailure_;
  // Declared last and so destroyed first, while the services, the connection model and the
  // scripted service it was given pointers to still exist. Keep it below them when adding members.
  Step step_;
};

// Return and then Ctrl+Return (or a repeating key) in one turn of the event loop: one check.
TEST_F(ConnectStep, APastedTokenIsCheckedOnceWhenContinueComesTwiceInOneTurn) {
  // The spaces around the token must be gone before it is sent, since the server knows only the
  // bare text.
  paste(QStringLiteral(" github_pat_good "));
  ASSERT_TRUE(step_.primary()->buttonEnabled());
  step_.primary()->run();
  EXPECT_TRUE(step_.primary()->isWorking()) << "the check counts as running at once";
  EXPECT_FALSE(step_.primary()->buttonEnabled());
  // No event loop turn lies between the two calls, so the first check cannot have finished. The
  // second is dropped because the button already counts as working; if that flag were set only
  // later, the request count below would be 2.
  step_.primary()->run();
  ASSERT_TRUE(eventually([this] { return advanced(); }));
  EXPECT_EQ(api_.Count(testsupport::FakeGitHub::Route::User), 1);
  EXPECT_EQ(preparations_, 1);
  EXPECT_EQ(github_->accountLogin(), "octo");
  EXPECT_FALSE(step_.isContinuing());
}

TEST_F(ConnectStep, ARefusedTokenStaysOnTheStepWithGitHubsWords) {
  paste(QStringLiteral("github_pat_bad"));
  step_.primary()->run();
  // This wait relies on isContinuing() being true as soon as run() returns. Were it set later, the
  // wait would end at once, before GitHub had answered.
  ASSERT_TRUE(eventually([this] { return !step_.isContinuing(); }));
  EXPECT_FALSE(advanced());
  EXPECT_NE(step_.validationError(), "");
  EXPECT_EQ(step_.content(), Step::Content::paste);
  // The vault is prepared only after GitHub has accepted the token, so a refusal must leave the
  // count at 0.
  EXPECT_EQ(preparations_, 0);
  EXPECT_TRUE(step_.primary()->buttonEnabled()) << "the user may try again";
}

// The vault's failure shows on the step; the next Continue goes on.
TEST_F(ConnectStep, AVaultFailureShowsOnTheStepThenContinueGoesOn) {
  vaultFailure_ = QStringLiteral("Keyring read failed: the collection is locked");
  paste(QStringLiteral("github_pat_good"));
  step_.primary()->run();
  ASSERT_TRUE(eventually([this] { return step_.vaultError() != ""; }));
  EXPECT_EQ(step_.vaultError(), "Keyring read failed: the collection is locked");
  EXPECT_FALSE(advanced());
  EXPECT_EQ(services_->actions.noteText(), "Keyring read failed: the collection is locked");
  EXPECT_EQ(step_.primary()->buttonText(), "Continue");
  // vaultFailure_ is still set, so the second preparation reports the same failure, and the flow
  // goes on all the same: a vault problem is shown once and does not hold the user on this step
  // for good.
  step_.primary()->run();
  ASSERT_TRUE(eventually([this] { return advanced(); }));
  EXPECT_EQ(preparations_, 2);
  EXPECT_EQ(api_.Count(testsupport::FakeGitHub::Route::User), 1) << "no second check";
}

TEST_F(ConnectStep, TheLinksMoveBetweenTheWaysOfConnecting) {
  QSignalSpy focus(&step_, &Step::tokenFocusRequested);
  EXPECT_FALSE(step_.canSignIn()) << "this build has no OAuth application";
  // Besides changing the mode, this asks the view to put the focus in the token field, which the
  // spy counts.
  step_.pasteInstead();
  EXPECT_EQ(github_->mode(), Mode::paste);
  EXPECT_EQ(focus.count(), 1);
  EXPECT_FALSE(step_.showsSignInInstead()) << "nothing to go back to";
  // Called directly, although the view offers no such link here. The mode does move to signIn, but
  // the content stays at paste because canSignIn() is false: mode and content are not the same
  // thing.
  step_.signInInstead();
  EXPECT_EQ(github_->mode(), Mode::signIn);
  EXPECT_EQ(step_.content(), Step::Content::paste) << "still the token, as nothing else works";
  EXPECT_EQ(step_.headingText(), "Runners register with your GitHub account.");
  // The mode is forced without any login having been found, which gives a found screen whose
  // button has nothing to continue with.
  github_->setMode(Mode::found);
  EXPECT_EQ(step_.headingText(), "");
  EXPECT_EQ(step_.content(), Step::Content::found);
  EXPECT_FALSE(step_.primary()->buttonEnabled()) << "no account was found";
  step_.primary()->run();
  EXPECT_FALSE(advanced());
}

// Each property tells its own signal when its value moves, and only then: the view reads a
// value again only where it moved, and none moves unseen.
TEST_F(ConnectStep, EachPropertyTellsWhenItsOwnValueMoves) {
  testing_ui::PropertyWatch watch(&step_);
  // The steps share one step_ and run in order, each starting from the state the last one left, so
  // moving or dropping a row changes what the later ones report. Names are listed in alphabetical
  // order, once for each move: showsDetecting appears twice because it goes on and off again
  // within one detection.
  const struct {
    const char* name;
    std::function<void()> act;
    QStringList told;
  } steps[] = {
      {"the vault keeps the token in a file",
       [this] { step_.setSecretsPlace(SecretsPlace::file); },
       {"footnote"}},
      // Found while still detecting: the detecting line shows for that moment.
      {"a login saved on this computer is found",
       [this] {
         // Storing the token in the vault is what makes the following detect() find a login. An
         // ASSERT inside these lambdas leaves only the lambda, so the loop still goes on to
         // compare the signals.
         ASSERT_TRUE(QCoro::waitFor(vault_.update(
             [](VaultContents& c) { c.githubToken = QStringLiteral("github_pat_good"); })));
         QCoro::waitFor(github_->detect());
       },
       {"foundCaption", "foundLogin", "headingText", "showsDetecting", "showsDetecting",
        "showsFound", "showsPaste", "showsSignInInstead", "signInInsteadTitle", "useFoundTitle"}},
      {"the token instead",
       [this] { step_.pasteInstead(); },
       {"headingText", "showsFound", "showsPaste"}},
      {"a token GitHub refuses",
       [this] {
         paste(QStringLiteral("github_pat_bad"));
         step_.primary()->run();
         ASSERT_TRUE(eventually([this] { return !step_.isContinuing(); }));
       },
       {"validationError"}},
      {"the vault fails after connecting",
       [this] {
         // validationError is expected to move here too, because the refusal in the previous step
         // left its text there and the accepted token clears it.
         vaultFailure_ = QStringLiteral("Keyring read failed: the collection is locked");
         paste(QStringLiteral("github_pat_good"));
         step_.primary()->run();
         ASSERT_TRUE(eventually([this] { return step_.vaultError() != ""; }));
       },
       {"validationError", "vaultError"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Marks the starting point for this step, so the comparison covers only what act() causes and
    // not the moves of earlier steps.
    watch.mark();
    s.act();
    EXPECT_EQ(watch.faults(), QStringList());
    EXPECT_EQ(watch.moves(), s.told);
  }
}

// ---- the first screens, by keyboard alone

TEST(FirstRunScene, WelcomeThenCheckingThenConnectByKeyboard) {
  testsupport::FakeGitHub api;
  ASSERT_TRUE(api.Start());
  api.SetAcceptedTokens({"github_pat_good"});
  api.SetUser(testsupport::FakeGitHub::User{.login = "octo"});
  testsupport::TempHome home{"onboarding-scene"};
  SecretVault vault(VaultStorage::fileOnly(QString::fromStdString((home / "vault.json").string())),
                    std::make_shared<SecretServiceKeychain>());
  const auto catalog = emptyCatalog();
  GitHubConnectionModel github(catalog.get(), githubParts(api, &vault));
  testing_setup::ScriptedService service;

  testing_shell::ShellFixture f("http://127.0.0.1:1");
  testing_shell::WindowRecorder windows;
  testing_shell::MainWindowScene scene(f, windows);
  // Installed before the window is loaded, so that the screens come up with these models, among
  // them the connection to the fake server.
  AppEnvironment::install({.services = f.services,
                           .fleet = f.fleet.get(),
                           .service = service.model.get(),
                           .github = &github,
                           .windows = &windows});
  f.services->firstRun()->replayIntro();
  ASSERT_EQ(f.services->firstRun()->screen(), FirstRunScreen::welcome);
  ASSERT_TRUE(scene.load(QSize(900, 640)));

  // An item may not exist yet while the screen changes, so a missing item counts as not shown and
  // the callers can keep polling.
  const auto shown = [&scene](const char* name) {
    QQuickItem* item = scene.item(name);
    return item != nullptr && item->isVisible();
  };
  ASSERT_TRUE(eventually([&] { return shown("getStarted"); }));
  testing_shell::press(scene.window, Qt::Key_Return);
  EXPECT_EQ(f.services->firstRun()->screen(), FirstRunScreen::checking);
  ASSERT_TRUE(eventually([&] { return shown("checkingText"); }));

  // The check finds no token with the daemon: the screen gives way by itself.
  QCoro::waitFor(f.made->setup.refreshSetup());
  ASSERT_EQ(f.services->firstRun()->screen(), FirstRunScreen::connectGitHub);
  ASSERT_TRUE(eventually([&] { return shown("tokenField"); }));
  EXPECT_TRUE(shown("signInMissing"));
  // What the user can do instead, not how the program was built.
  const QString missing = scene.item("signInMissing")->property("text").toString();
  for (const char* builders : {"OAuth", "client ID", "build"})
    EXPECT_FALSE(missing.contains(QLatin1String(builders), Qt::CaseInsensitive))
        << missing.toStdString();
  for (const char* way : {"paste", "gh auth login"})
    EXPECT_TRUE(missing.contains(QLatin1String(way))) << missing.toStdString();
  // The permissions asked for are the daemon's list, which its setup names too.
  EXPECT_TRUE(
      scene.item("tokenPermissions")->property("text").toString().contains(tokenPermissionsText()));
  QQuickItem* field = scene.item("tokenField");
  // The named item is a wrapper; the text input inside it is what receives the active focus, so
  // the check has to look at that inner item.
  auto* input = field->property("input").value<QQuickItem*>();
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(eventually([input] { return input->hasActiveFocus(); }))
      << "the token field takes the focus when it comes up";

  testing_shell::press(scene.window, Qt::Key_Return);
  // Read right after the key press, so a request sent late would slip past this line; the total of
  // exactly 1 at the end of the test would still reveal it.
  EXPECT_EQ(api.Count(testsupport::FakeGitHub::Route::User), 0) << "blank: Return does nothing";
  testing_shell::typeText(scene.window, QStringLiteral("github_pat_good"));
  // Typing ends up in the service model, the same place where the ConnectStep fixture puts its
  // token directly, so this ties the keyboard path to those tests.
  EXPECT_EQ(service.model->pastedToken(), "github_pat_good");
  testing_shell::press(scene.window, Qt::Key_Return);
  ASSERT_TRUE(eventually([&] { return f.services->firstRun()->flow().setupStep == 1; }));
  EXPECT_EQ(github.accountLogin(), "octo");
  EXPECT_EQ(api.Count(testsupport::FakeGitHub::Route::User), 1);
}

}  // namespace
}  // namespace skeldrin::app
