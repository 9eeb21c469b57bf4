// The target picker sheet over a real service setup model and GitHub connection: the configured
// targets copied once, the hand-entry field, Done written as one change and Cancel as none, the
// connection brought up (gh found on a fake GitHub over loopback) and the catalogue refreshed;
// then the sheet's own window, driven by the keyboard alone.
#include "Skeldrin/setup/targetpickersheetmodel.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "Skeldrin/setup/testing/catalogfixture.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/shell/testing/software.h"
#include "Skeldrin/shell/windowmanager.h"
#include "Skeldrin/ui/kit.h"
#include "SkeldrinCore/process/runner.h"
#include "SkeldrinCore/service/testing/loginitem.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

using testing_setup::ManualLoads;
using testsupport::FakeGitHub;

const QDateTime kSheetNow(QDate(2026, 12, 14), QTime(18, 0), Qt::UTC);

GitHubRepo sheetRepo(qint64 id, const QString& fullName, bool isPrivate = true) {
  return GitHubRepo::make(id, fullName, isPrivate, "main", fullName.section(u'/', 0, 0),
                          std::nullopt, true, kSheetNow.addSecs(-3600 * id));
}

// acme/site is public.
GitHubCatalog sheetCatalog() {
  return GitHubCatalog(
      {sheetRepo(1, "acme/web"), sheetRepo(2, "acme/site", false), sheetRepo(3, "acme/api")},
      {"Acme"});
}

QStringList numbered(int n) {
  QStringList out;
  for (int i = 1; i <= n; ++i)
    out << QStringLiteral("own/r%1").arg(i);
  return out;
}

class TargetPickerSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(api.Start());
    api.SetAcceptedTokens({"gho_cli"});
    api.SetUser(FakeGitHub::User{.login = "octo", .scopes = "repo, read:org"});
    writeGh();
    GitHubConnectionModel::Parts parts;
    const QUrl apiURL(QString::fromStdString(api.URL()));
    parts.api = [apiURL](const QString& token) { return GitHubAPI(token, apiURL); };
    parts.locateCLI = [this]() -> std::optional<QString> { return dir.filePath("gh"); };
    parts.runner = std::make_shared<SystemProcessRunner>();
    github = std::make_unique<GitHubConnectionModel>(&prefetcher, std::move(parts));
    // Most cases look at the sheet alone: no detection, the catalogue shown as loaded.
    github->setPreview(true);
    prefetcher.seed(sheetCatalog());
  }
  void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  // gh signed in as octo with gho_cli; each run logged beside it.
  void writeGh() {
    QFile f(dir.filePath("gh"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        "#!/bin/sh\necho \"$2\" >> \"$(dirname \"$0\")/runs\"\n"
        "case \"$2\" in\n"
        "  status) echo '  Logged in to github.com account octo (keyring)' >&2; exit 0;;\n"
        "  token) echo 'gho_cli'; exit 0;;\nesac\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QStringList ghRuns() const {
    QFile f(dir.filePath("runs"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
  }

  // A sheet shown over these configured targets, its start run to its end.
  std::unique_ptr<TargetPickerSheetModel> open(const QStringList& configured) {
    service.setTargets(configured);
    auto sheet = std::make_unique<TargetPickerSheetModel>();
    sheet->setService(&service);
    sheet->setGitHub(github.get());
    QCoro::waitFor(TargetPickerSheetModel::start(sheet.get()));
    return sheet;
  }

  QTemporaryDir dir;
  FakeGitHub api;
  QDateTime now = kSheetNow;
  ManualLoads loads;
  GitHubRepoPrefetcher prefetcher{loads.fetch(), std::make_shared<GitHubHTTPCache>(),
                                  [this] { return now; }};
  std::unique_ptr<GitHubConnectionModel> github;
  ServiceSetupModel service{testing_service::agentIn(dir)};
};

TEST_F(TargetPickerSheetTest, OpeningCopiesTheConfiguredTargetsOnceAndDoneWritesThemAsOneChange) {
  struct Case {
    const char* name;
    QStringList configured;
    QStringList selected;
    bool canFinish;
  };
  const Case cases[] = {
      {"a repository, an organisation and a text without a slash",
       {"acme/web", "org:Acme", "web"},
       {"acme/web", "org:Acme"},
       true},
      {"twelve targets", numbered(12), numbered(10), true},
      // The catalogue's spelling for a repository it lists; a first spelling otherwise.
      {"two differing in case",
       {"ACME/WEB", "acme/web", "Own/Tool", "own/tool"},
       {"acme/web", "Own/Tool"},
       true},
      {"nothing configured", {}, {}, false},
      {"a public repository of the catalogue",
       {"acme/web", "Acme/Site"},
       {"acme/web", "acme/site"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sheet = open(c.configured);
    EXPECT_EQ(sheet->selection().targets(), c.selected);
    EXPECT_FALSE(sheet->selection().isUserEdited());
    EXPECT_EQ(sheet->canFinish(), c.canFinish);
    EXPECT_EQ(sheet->picker()->chipList().size(), static_cast<size_t>(c.selected.size()));
    if (!c.canFinish) continue;
    QSignalSpy changes(&service, &ServiceSetupModel::changed);
    QSignalSpy dismissed(sheet.get(), &TargetPickerSheetModel::dismissed);
    sheet->finish();
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_EQ(service.targets(), c.selected);
  }
}

TEST_F(TargetPickerSheetTest, HandEntryAddsAValidTargetAtTheEndAndEmptiesTheField) {
  struct Case {
    const char* typed;
    bool canAdd;
    QStringList after;  // empty: unchanged
    bool canFinish = true;
  };
  const Case cases[] = {
      {"org:", false, {}},
      {"web", false, {}},
      {"a/b/c", false, {}},
      {"/web", false, {}},
      {"  tools/cli\n", true, {"acme/web", "tools/cli"}},
      {"org:Tools", true, {"acme/web", "org:Tools"}},
      // Already selected, in another case: nothing changes and the text stays.
      {"ACME/WEB", true, {}},
      // The catalogue's public repository; one it does not list counts as private.
      {"Acme/Site", true, {"acme/web", "acme/site"}, false},
      {"other/site", true, {"acme/web", "other/site"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto sheet = open({"acme/web"});
    sheet->setManual(c.typed);
    EXPECT_EQ(sheet->canAdd(), c.canAdd);
    sheet->addManual();
    const bool added = !c.after.isEmpty();
    EXPECT_EQ(sheet->selection().targets(), added ? c.after : QStringList{"acme/web"});
    EXPECT_EQ(sheet->manual(), added ? QString() : QString(c.typed));
    EXPECT_EQ(sheet->canFinish(), c.canFinish);
  }
}

TEST_F(TargetPickerSheetTest, TenSelectedDisableAddAndCancelLeavesTheTargetsExactly) {
  QStringList configured = numbered(10);
  configured << "web"
             << "own/r11";
  const auto sheet = open(configured);
  ASSERT_EQ(sheet->selection().count(), 10);
  sheet->setManual("acme/api");
  EXPECT_FALSE(sheet->canAdd());
  sheet->addManual();
  EXPECT_EQ(sheet->selection().targets(), numbered(10));
  EXPECT_EQ(sheet->manual(), "acme/api");

  // Edits in the list and on the chips, then Cancel.
  sheet->picker()->removeChip("own/r3");
  sheet->picker()->click(0);
  ASSERT_TRUE(sheet->selection().isUserEdited());
  QSignalSpy changes(&service, &ServiceSetupModel::changed);
  QSignalSpy dismissed(sheet.get(), &TargetPickerSheetModel::dismissed);
  sheet->cancel();
  EXPECT_EQ(dismissed.count(), 1);
  EXPECT_EQ(changes.count(), 0);
  EXPECT_EQ(service.targets(), configured);
}

TEST_F(TargetPickerSheetTest, WithoutATokenTheSheetDetectsAdoptsAndRefreshesOnlyOutsidePreview) {
  // In preview nothing is detected, and without a token nothing loads.
  prefetcher.reset();
  ASSERT_FALSE(prefetcher.catalog());
  open({"acme/web"});
  EXPECT_TRUE(ghRuns().isEmpty());
  EXPECT_FALSE(github->isConnected());
  EXPECT_EQ(loads.pending(), 0);

  // Outside preview gh's login is found and adopted, and its catalogue loads.
  github->setPreview(false);
  const auto sheet = open({"acme/web"});
  EXPECT_EQ(ghRuns(), (QStringList{"status", "token"}));
  EXPECT_TRUE(github->isConnected());
  EXPECT_EQ(github->accountLogin(), "octo");
  ASSERT_EQ(loads.pending(), 1);
  loads.answer(sheetCatalog());
  EXPECT_EQ(sheet->picker()->rowList().size(), 4u);

  // With the token held, the next showing detects nothing and reloads a catalogue gone stale,
  // and only then.
  const auto fresh = open({"acme/web"});
  EXPECT_EQ(loads.pending(), 0);
  now = now.addSecs(601);
  const auto stale = open({"acme/web"});
  EXPECT_EQ(ghRuns().size(), 2);
  EXPECT_EQ(loads.pending(), 1);
}

// The chips read problems by the lower-cased target text; a remove button edits the selection
// as unticking the row does.
TEST_F(TargetPickerSheetTest, ChipsShowProblemsByLowerCasedTextAndRemoveAsUntickingDoes) {
  const auto sheet = open({"Own/Tool", "acme/web", "acme/api"});
  RepoPickerModel& picker = *sheet->picker();
  picker.setProblems({{"own/tool", "Listed twice."}, {"Acme/Web", "Use owner/repo or org:name."}});
  const auto& chips = picker.chipList();
  ASSERT_EQ(chips.size(), 3u);
  EXPECT_EQ(chips[0].target, "Own/Tool");
  EXPECT_EQ(chips[0].problem, "Listed twice.");
  EXPECT_EQ(chips[1].problem, "");
  auto role = [&](int row, const char* name) {
    KeyedListModelBase* model = picker.chips();
    return model->data(model->index(row), model->roleNames().key(name)).toString();
  };
  EXPECT_EQ(role(0, "tooltip"), "Listed twice.");
  EXPECT_EQ(role(1, "tooltip"), "acme/web");
  EXPECT_EQ(role(0, "removeName"), "Remove Own/Tool");

  // Removing acme/api's chip and unticking its row give the same selection.
  const TargetSelection before = picker.selection();
  QSignalSpy edits(picker.choice(), &TargetChoice::changed);
  picker.removeChip("acme/api");
  EXPECT_EQ(edits.count(), 1);
  const TargetSelection removed = picker.selection();
  EXPECT_EQ(removed.targets(), (QStringList{"Own/Tool", "acme/web"}));
  EXPECT_TRUE(removed.isUserEdited());
  picker.choice()->set(before);
  const auto row = std::ranges::find_if(
      picker.rowList(), [](const RepoPickerRow& r) { return r.targetKey == "acme/api"; });
  ASSERT_NE(row, picker.rowList().end());
  picker.click(static_cast<int>(row - picker.rowList().begin()));
  EXPECT_EQ(picker.selection(), removed);
  EXPECT_EQ(sheet->canFinish(), true);
}

// The sheet's window as the app opens it: typed into by hand, Return, Escape, and Done, with
// nothing but keys.
TEST_F(TargetPickerSheetTest, TheWindowIsDrivenByTheKeyboardAlone) {
  testing_shell::useSoftwareRenderer();
  // The environment points at this test's objects only while they live.
  struct Uninstall {
    ~Uninstall() { AppEnvironment::install({}); }
  } uninstall;
  QQmlApplicationEngine engine;
  installUiKit(engine);
  WindowManager windows(&engine, WindowManager::appWindows());
  AppEnvironment::install({.service = &service, .github = github.get(), .windows = &windows});
  service.setTargets({"acme/web"});

  // Shows the sheet and waits for its search field to take the keys.
  auto show = [&]() -> QQuickWindow* {
    windows.open("target-picker");
    QQuickWindow* window = windows.window("target-picker");
    if (window == nullptr || !QTest::qWaitForWindowExposed(window, 20000)) return nullptr;
    auto* search = window->findChild<QQuickItem*>("repoSearch");
    if (!skeldrin::testsupport::eventually(
            [&] { return search != nullptr && search->hasActiveFocus(); }))
      return nullptr;
    return window;
  };
  // Tabs until the hand-entry field has the focus.
  auto tabToField = [](QQuickWindow* window) {
    auto* field = window->findChild<QQuickItem*>("manualTarget");
    auto* input = field != nullptr ? field->property("input").value<QQuickItem*>() : nullptr;
    for (int i = 0; i < 6 && input != nullptr && !input->hasActiveFocus(); ++i)
      testing_shell::press(window, Qt::Key_Tab);
    return input != nullptr && input->hasActiveFocus();
  };
  auto sheetOf = [](QQuickWindow* window) { return window->findChild<TargetPickerSheetModel*>(); };

  QPointer<QQuickWindow> window = show();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->title(), "Repositories");
  EXPECT_EQ(window->modality(), Qt::ApplicationModal);
  TargetPickerSheetModel* sheet = sheetOf(window);
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(tabToField(window));
  testing_shell::typeText(window, "org:tools");
  EXPECT_EQ(sheet->manual(), "org:tools");
  testing_shell::press(window, Qt::Key_Return);
  EXPECT_EQ(sheet->selection().targets(), (QStringList{"acme/web", "org:tools"}));
  EXPECT_EQ(sheet->manual(), "");
  // Return in the emptied field neither adds nor finishes.
  testing_shell::press(window, Qt::Key_Return);
  EXPECT_TRUE(window->isVisible());

  // Escape closes (the sheet goes) and changes nothing.
  testing_shell::press(window, Qt::Key_Escape);
  EXPECT_TRUE(skeldrin::testsupport::eventually([&] { return window == nullptr; }));
  EXPECT_EQ(service.targets(), QStringList{"acme/web"});

  // Shown again, it starts from the configured targets; Return outside the fields is Done.
  window = show();
  ASSERT_NE(window, nullptr);
  sheet = sheetOf(window);
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->selection().targets(), QStringList{"acme/web"});
  EXPECT_EQ(sheet->manual(), "");
  ASSERT_TRUE(tabToField(window));
  testing_shell::typeText(window, "own/tool");
  testing_shell::press(window, Qt::Key_Return);
  // Tab on to Done and press it with Return.
  auto* done = window->findChild<QQuickItem*>("done");
  ASSERT_NE(done, nullptr);
  for (int i = 0; i < 4 && !done->hasActiveFocus(); ++i)
    testing_shell::press(window, Qt::Key_Tab);
  ASSERT_TRUE(done->hasActiveFocus());
  testing_shell::press(window, Qt::Key_Return);
  EXPECT_TRUE(skeldrin::testsupport::eventually([&] { return window == nullptr; }));
  EXPECT_EQ(service.targets(), (QStringList{"acme/web", "own/tool"}));

  // Ctrl+Return is Done, from the search field too, and the hint under the list says so.
  window = show();
  ASSERT_NE(window, nullptr);
  sheet = sheetOf(window);
  ASSERT_NE(sheet, nullptr);
  auto* hint = window->findChild<QQuickItem*>("keyHint");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->property("text").toString(),
            "\u2191\u2193 move \u00B7 Space select \u00B7 Ctrl+\u21A9 done");
  testing_shell::typeText(window, "api");
  testing_shell::press(window, Qt::Key_1, Qt::ControlModifier);
  EXPECT_EQ(sheet->selection().targets(), (QStringList{"acme/web", "own/tool", "acme/api"}));
  testing_shell::press(window, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_TRUE(skeldrin::testsupport::eventually([&] { return window == nullptr; }));
  EXPECT_EQ(service.targets(), (QStringList{"acme/web", "own/tool", "acme/api"}));
}

}  // namespace
}  // namespace skeldrin::app
