// The done step: the first job's runner and the status line over the daemon's slots, the
// test-workflow offer by the number of chosen repositories, the new-file address it opens, the
// runs-on line on the clipboard (read back), and "Open Skeldrin" ending onboarding.
#include "Skeldrin/onboarding/donestepmodel.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrlQuery>

#include "Skeldrin/onboarding/testing/stepfixture.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/ui/kit.h"
#include "SkeldrinCore/prefs/keys.h"
#include "SkeldrinCore/service/pitch.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/service/testing/fakes.h"
#include "SkeldrinCore/service/testing/loginitem.h"
#include "tests/support/app/fakefleet.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

// The runner name differs from the slot name ("runner-b" for "b"), so an expected "b" below proves
// that the slot's own name is shown. With the default of no completed jobs, only a busy state
// makes the slot count as having worked.
Slot slot(const char* name, SlotState state, qint64 jobs = 0) {
  return Slot{.name = name,
              .pool = "acme/web",
              .runnerName = QStringLiteral("runner-") + name,
              .state = state,
              .jobsCompleted = jobs};
}

// The result holds a Status even for an empty list, which keeps "no slots" apart from "no status"
// in the table below.
std::optional<Status> statusOfSlots(std::vector<Slot> slots) {
  Status s;
  s.slots = std::move(slots);
  return s;
}

// Both rules are static functions of an optional status, so this table needs no daemon, step or
// event loop. Each case runs through both, because the status line is built on the runner that the
// first rule finds.
TEST(DoneStepRules, TheFirstSlotInDaemonOrderThatWorkedIsTheFirstJobsRunner) {
  using S = SlotState;
  struct Case {
    const char* name;
    std::optional<Status> status;
    std::optional<QString> runner;
    QString line;
  };
  // In "first in order wins", slot a is idle but has one completed job, so the search stops there
  // and never reaches the busy b. In "one busy", a has no jobs and is passed over. "backoff after
  // jobs" shows that a completed job counts whatever the slot's present state.
  const Case cases[] = {
      {"no status", std::nullopt, std::nullopt, "Starting runners…"},
      {"no slots", statusOfSlots({}), std::nullopt, "Starting runners…"},
      {"both provisioning", statusOfSlots({slot("a", S::provisioning), slot("b", S::provisioning)}),
       std::nullopt, "Starting runners…"},
      {"no idle slot",
       statusOfSlots({slot("a", S::recycling), slot("b", S::stopped), slot("c", S::unknown)}),
       std::nullopt, "Starting runners…"},
      {"one idle", statusOfSlots({slot("a", S::provisioning), slot("b", S::idle)}), std::nullopt,
       "Waiting for the first job…"},
      {"one busy", statusOfSlots({slot("a", S::idle), slot("b", S::busy)}), "b",
       "First job ran on b"},
      {"first in order wins", statusOfSlots({slot("a", S::idle, 1), slot("b", S::busy)}), "a",
       "First job ran on a"},
      {"backoff after jobs", statusOfSlots({slot("a", S::idle), slot("b", S::backoff, 2)}), "b",
       "First job ran on b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DoneStepModel::firstJobRunner(c.status), c.runner) << c.name;
    EXPECT_EQ(DoneStepModel::statusText(c.status), c.line) << c.name;
  }
}

TEST(DoneStepRules, TheOfferFollowsTheNumberOfRepositories) {
  using Offer = DoneStepModel::Offer;
  // The pairs sit on both sides of each boundary: 0 to 1, 1 to 2, and 3 to 4, where the plain list
  // turns into a scrolling one.
  const std::pair<qsizetype, Offer> cases[] = {{0, Offer::None},   {1, Offer::Single},
                                               {2, Offer::List},   {3, Offer::List},
                                               {4, Offer::Scroll}, {10, Offer::Scroll}};
  for (const auto& [n, offer] : cases)
    EXPECT_EQ(DoneStepModel::offer(n), offer) << n;
}

// The owner's login is cut from the full name, so "a/b" gives "a" and the two cannot disagree. The
// id becomes the row's key in the step's list, so repositories chosen together need different ids.
GitHubRepo repoOn(qint64 id, const QString& fullName, const QString& branch = "main") {
  return GitHubRepo::make(id, fullName, true, branch, fullName.section(u'/', 0, 0), "User", true,
                          std::nullopt);
}

// Steps built here point at the connection and at the inherited sources without owning them. A
// test keeps its step in a local variable, which is destroyed before the fixture, and the members
// below are destroyed before the base that supplies the sources.
class DoneStepTest : public ::testing::Test, protected testing_onboarding::StepSources {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // daemon.
    ASSERT_TRUE(daemon.started);
    GitHubConnectionModel::Parts parts;
    github = std::make_unique<GitHubConnectionModel>(&prefetcher, std::move(parts));
    github->setPreview(true);
  }

  // Only empty parts are filled in, so a test overrides one and keeps the rest. Opened addresses
  // are recorded instead of reaching a browser. An empty copyText stays empty and gets the step's
  // own default, which is why the copy tests can read the real clipboard. The recorder captures
  // the fixture, so the step must not outlive it.
  std::unique_ptr<DoneStepModel> makeStep(DoneStepModel::Parts parts = {}) {
    if (!parts.openURL) parts.openURL = [this](const QUrl& url) { opened.push_back(url); };
    if (!parts.loadWorkflow) {
      parts.loadWorkflow = []() -> std::expected<QString, QString> {
        return QStringLiteral("on: push\njobs: {}\n");
      };
    }
    auto step = std::make_unique<DoneStepModel>(std::move(parts), nullptr);
    step->setServices(shell.services);
    step->setGitHub(github.get());
    return step;
  }

  // Starts from a fresh selection each time, so a call replaces the earlier targets instead of
  // adding to them. The tests read the step straight afterwards, which relies on the change
  // reaching it without a turn of the event loop.
  void choose(std::vector<GitHubTarget> targets) {
    TargetSelection selection;
    selection.edit(targets);
    github->choice()->set(selection);
  }

  std::unique_ptr<GitHubConnectionModel> github;
  std::vector<QUrl> opened;
};

TEST_F(DoneStepTest, RepositoriesOfTheSelectionMakeTheOfferAndEachOpensItsNewFilePage) {
  auto step = makeStep();
  EXPECT_EQ(step->offer(), DoneStepModel::Offer::None);

  // An organisation and one repository: the single button for the repository.
  choose({GitHubTarget::organization("acme"), GitHubTarget::repository(repoOn(1, "a/b"))});
  // Two targets are chosen but only one is a repository, and organisations make no row, so the
  // count is 1.
  EXPECT_EQ(step->offer(), DoneStepModel::Offer::Single);
  EXPECT_EQ(step->singleToolTip(),
            "Opens a/b on GitHub with .github/workflows/skeldrin-test.yml filled in");
  step->addWorkflow(0);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].path(), "/a/b/new/main");
  // The fully encoded form is compared because the workflow must travel as one query value: its
  // line breaks have to appear as %0A and its colon as %3A. A decoded comparison would not show
  // whether they were escaped.
  EXPECT_TRUE(opened[0]
                  .toString(QUrl::FullyEncoded)
                  .contains("?filename=.github%2Fworkflows%2Fskeldrin-test.yml&value=on%3A%20push%"
                            "0Ajobs%3A%20%7B%7D%0A"))
      << opened[0].toString().toStdString();

  // Four repositories scroll; a branch other than main is the page's branch.
  choose({GitHubTarget::repository(repoOn(1, "a/b")), GitHubTarget::repository(repoOn(2, "a/c")),
          GitHubTarget::repository(repoOn(3, "a/d", "dev branch")),
          GitHubTarget::repository(repoOn(4, "a/e"))});
  EXPECT_EQ(step->offer(), DoneStepModel::Offer::Scroll);
  ASSERT_EQ(step->repoList().size(), 4u);
  // Rows keep the order of the selection, so index 2 is the third repository, the one with its own
  // branch.
  EXPECT_EQ(step->repoList()[2].fullName, "a/d");
  step->addWorkflow(2);
  ASSERT_EQ(opened.size(), 2u);
  // The space in the branch name must appear as %20 in the path, hence the encoded form here too.
  EXPECT_EQ(opened[1].path(QUrl::FullyEncoded), "/a/d/new/dev%20branch");

  // Only organisations: no offer.
  choose({GitHubTarget::organization("acme")});
  EXPECT_EQ(step->offer(), DoneStepModel::Offer::None);
  // With no repositories row 0 is out of range, so the call returns before loading or opening
  // anything and the count stays at 2.
  step->addWorkflow(0);
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(DoneStepTest, AnUnreadableWorkflowOpensNothing) {
  // The loader returns its error as a value. The step logs it and returns before the opener is
  // called, so no page appears with an empty workflow.
  auto step = makeStep({.loadWorkflow = []() -> std::expected<QString, QString> {
    return std::unexpected(QStringLiteral("no such file"));
  }});
  choose({GitHubTarget::repository(repoOn(1, "a/b"))});
  step->addWorkflow(0);
  EXPECT_TRUE(opened.empty());
}

TEST_F(DoneStepTest, TheStatusLineFollowsTheFleet) {
  auto step = makeStep();
  EXPECT_EQ(step->statusText(), "Starting runners…");
  daemon.set(2, 0);
  // The step reads the fleet's last status, so the daemon's new slots show only once a refresh has
  // fetched them. The expected line then needs an idle slot and none that has worked.
  QCoro::waitFor(shell.fleet->refresh());
  EXPECT_EQ(step->statusText(), "Waiting for the first job…");
  EXPECT_FALSE(step->hasFirstJob());
}

// The step speaks of the app's own service: while the daemon that answers is not the process
// systemd runs as the unit (its own died of the address being taken), it says another daemon
// answers and what to do, not that the computer is ready.
TEST_F(DoneStepTest, AnotherDaemonOnTheAddressIsSaidInsteadOfSuccess) {
  testing_service::FakeSystemctl systemctl;
  const auto runner = std::make_shared<SystemProcessRunner>();
  const Systemctl units(runner);
  auto item = std::make_shared<testing_service::FakeLoginItem>(
      std::filesystem::path(shell.dir.path().toStdString()) / "login-item-calls");
  item->state = DaemonAgentState::enabled;
  ServiceSetupModel service(DaemonAgent(
      DaemonServiceController(QStringLiteral("/opt/Skeldrin.app/Contents/Resources/bin/skeldrin"),
                              runner, units, std::nullopt, [](const QString&) { return true; }),
      item, LegacyLaunchAgent(shell.dir.filePath("units/com.skeldrin.daemon.service"), units)));
  const std::string loaded = "LoadState=loaded\nUnitFileState=linked\n";
  // The result and exit status here are where "exit code 1" in the expected text comes from. A
  // main PID of 0 cannot match the process that answers, so the daemon on the address is not the
  // unit's.
  const std::string failing = loaded +
                              "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\n"
                              "ExecMainStatus=1\nMainPID=0\n";
  // This process answers as the daemon: it is the service's when the unit's main process is it.
  const std::string ours = loaded +
                           "ActiveState=active\nSubState=running\nResult=success\n"
                           "MainPID=" +
                           std::to_string(::getpid()) + "\n";

  auto step = makeStep();
  step->setService(&service);
  daemon.set(1, 0);
  // The answer is set before the refresh that reads it, and the fleet is refreshed after that so
  // the step has a status to judge.
  systemctl.answer("show", 0, ours);
  QCoro::waitFor(service.refreshLoaded());
  QCoro::waitFor(shell.fleet->refresh());
  // False is also the flag's starting value, so there is no change to wait for. The fixed pause
  // gives a wrong verdict time to arrive before the check.
  QTest::qWait(200);
  EXPECT_FALSE(step->otherDaemon()) << "the service's own daemon answers";
  EXPECT_EQ(step->currentTitle(), "Your computer is ready.");

  systemctl.answer("show", 0, failing);
  QCoro::waitFor(service.refreshLoaded());
  // The verdict comes from a coroutine that may finish after the refresh returns, so the test
  // waits for the flag instead of reading it at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return step->otherDaemon(); }, 20000));
  EXPECT_EQ(step->currentTitle(), "Another daemon answers on this computer.");
  // The address is taken from the fleet at run time, because the text must name the one the app
  // really talks to.
  const QString address = shell.fleet->baseURL().toString(QUrl::FullyEncoded);
  EXPECT_EQ(step->currentText(),
            DoneStepModel::otherDaemonText(address, service.unitState()->failure()));
  EXPECT_TRUE(step->currentText().startsWith(
      "Skeldrin's service failed (exit code 1) while another daemon answers at " + address))
      << step->currentText().toStdString();
  EXPECT_TRUE(step->currentText().contains("don't mix"));

  // The service's daemon back on the address: the step says the computer is ready again.
  systemctl.answer("show", 0, ours);
  QCoro::waitFor(service.refreshLoaded());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !step->otherDaemon(); }, 20000));
  EXPECT_EQ(step->currentTitle(), "Your computer is ready.");
}

TEST_F(DoneStepTest, CopyPutsTheRunsOnLineOnTheClipboardAndAFailedCopySaysCopy) {
  auto step = makeStep();
  // Other text goes on the clipboard first, so the comparison after the copy cannot pass on what
  // was already there.
  QGuiApplication::clipboard()->setText("something else");
  EXPECT_EQ(step->copyTitle(), "Copy");
  step->copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "runs-on: [self-hosted, skeldrin]");
  EXPECT_EQ(step->copyTitle(), "Copied");
  // Pressing it again copies again.
  QGuiApplication::clipboard()->setText("x");
  step->copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "runs-on: [self-hosted, skeldrin]");
  EXPECT_TRUE(step->copied());

  // Only the copy function is replaced. It reports that the text was not taken, so the label must
  // stay at "Copy".
  auto refused = makeStep({.copyText = [](const QString&) { return false; }});
  refused->copy();
  EXPECT_FALSE(refused->copied());
  EXPECT_EQ(refused->copyTitle(), "Copy");
}

// Runners with labels of the user's own carry those instead of the default label: the line, its
// copy and the test workflow name the labels of the configuration the daemon's setup wrote.
TEST_F(DoneStepTest, TheRunsOnLineCopyAndWorkflowNameTheConfiguredLabels) {
  // The argument is raw JSON placed after "labels":, so the same helper can write an array or
  // null. A failed ASSERT inside leaves only this lambda, not the test that called it.
  const auto writeLabels = [this](const char* labels) {
    QFile config(shell.configPath);
    ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(QByteArray(R"({"pools":[{"targets":["a/b"],"size":1,"labels":)") + labels + "}]}");
    // Closing writes out the buffered bytes. Without it the refresh on the next line could read an
    // incomplete file.
    config.close();
    QCoro::waitFor(shell.made->setup.refreshSetup());
  };
  // The loaded text carries the default line on purpose, so that the opened page shows whether it
  // was replaced by the configured labels.
  auto step = makeStep({.loadWorkflow = []() -> std::expected<QString, QString> {
    return QStringLiteral("jobs:\n  hello:\n    runs-on: [self-hosted, skeldrin]\n");
  }});
  choose({GitHubTarget::repository(repoOn(1, "a/b"))});
  writeLabels(R"(["fast","gpu"])");
  EXPECT_EQ(step->runsOn(), "runs-on: [self-hosted, fast, gpu]");
  step->copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "runs-on: [self-hosted, fast, gpu]");
  step->addWorkflow(0);
  ASSERT_EQ(opened.size(), 1u);
  // The query value is decoded before comparing, so the whole workflow can be checked as text,
  // with its indentation and final line break.
  EXPECT_EQ(QUrlQuery(opened[0]).queryItemValue("value", QUrl::FullyDecoded),
            "jobs:\n  hello:\n    runs-on: [self-hosted, fast, gpu]\n");

  // No labels of its own: the daemon's default label.
  writeLabels("null");
  EXPECT_EQ(step->runsOn(), "runs-on: [self-hosted, skeldrin]");
}

TEST_F(DoneStepTest, OpenSkeldrinEndsOnboardingEvenBeforeARunnerIsUp) {
  auto step = makeStep();
  // Shows that no runner is up yet, so the stored preference below cannot depend on a job or an
  // idle slot.
  EXPECT_EQ(step->statusText(), "Starting runners…");
  step->finish();
  EXPECT_TRUE(shell.defaults.value(pref::onboardingCompleted));
}

// The step on screen: the copy button's label and the clipboard after a press.
TEST_F(DoneStepTest, OnScreenTheCopyButtonCopiesAndTheListShowsTheRows) {
  // The choice is made before the scene exists, so the rows must come from the selection already
  // there when the step gets its connection, not from a later change.
  choose({GitHubTarget::repository(repoOn(1, "a/b")), GitHubTarget::repository(repoOn(2, "a/c"))});
  testing_onboarding::StepScene scene(
      {.services = shell.services, .fleet = shell.fleet.get(), .github = github.get()});
  ASSERT_TRUE(scene.show("DoneStep", 640, 600));
  QQuickWindow* window = scene.window.get();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 20000));

  auto* rows = window->findChild<QQuickItem*>("workflowRows");
  ASSERT_NE(rows, nullptr);
  EXPECT_TRUE(rows->isVisible());
  EXPECT_EQ(rows->property("count").toInt(), 2);
  // The status line is as wide as its content and centred in the column.
  auto* status = window->findChild<QQuickItem*>("doneStatusRow");
  ASSERT_NE(status, nullptr);
  // Layout may not have run when the window is first exposed, and a width of 0 would make the
  // centring check meaningless.
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return status->width() > 0; }));
  // x is relative to the parent, so the row's middle is compared with half the parent's width. One
  // pixel of tolerance allows for rounding.
  EXPECT_NEAR(status->x() + status->width() / 2, status->parentItem()->width() / 2, 1);
  EXPECT_NEAR(status->width(), status->implicitWidth(), 1);
  auto* copy = window->findChild<QQuickItem*>("copyRunsOn");
  ASSERT_NE(copy, nullptr);
  // An earlier test in the same process may have left this very line on the clipboard, so it is
  // cleared before the press.
  QGuiApplication::clipboard()->clear();
  window->requestActivate();
  // Key presses go to the item with focus in the active window, so activation has to come before
  // the focus and the Space key.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, 20000));
  copy->forceActiveFocus(Qt::TabFocusReason);
  testing_shell::press(window, Qt::Key_Space, Qt::NoModifier, " ");
  ASSERT_TRUE(skeldrin::testsupport::eventually(
      [&] { return copy->property("text").toString() == "Copied"; }));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), SampleWorkflow::runsOn);
}

}  // namespace
}  // namespace skeldrin::app
