// The release notes window's model over real changelog files, and the window itself as the app
// opens it.
#include "Skeldrin/updates/changelogmodel.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QFile>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <functional>
#include <iterator>

#include "Skeldrin/shell/testing/software.h"
#include "Skeldrin/shell/windowmanager.h"
#include "Skeldrin/ui/kit.h"
#include "tests/support/qt/eventually.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

// A changelog on disk with one dated release holding a bullet and one undated release holding a
// paragraph. dir is declared before path because path is built from it, and both are ready when
// the constructor's body writes the file.
struct ChangelogFile {
  ChangelogFile() {
    write(
        "# Changelog\n## 1.4.0 - 2025-05-01\n- `fix` and [docs](https://example.test/d)\n## "
        "1.3.0\nText  two spaces\n");
  }
  void write(const QByteArray& bytes) {
    // Each write replaces the whole content, and the file is closed when the function returns, so
    // a reload right after it reads everything.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  }
  testsupport::TempDir dir{"changelog-model"};
  QString path = QString::fromStdString((dir / "CHANGELOG.md").string());
};

QStringList versions(const ChangelogModel& m) {
  QStringList out;
  for (const ChangelogRelease& release : m.releases())
    out << release.version;
  return out;
}

// The texts of the visible items under item, in the tree's order.
QStringList shownTexts(const QQuickItem* item) {
  QStringList out;
  // An item hidden through its parent also counts as not visible, so a hidden branch is left out
  // whole.
  if (!item->isVisible()) return out;
  // An item without a text property gives an empty string here and is passed over.
  if (const QString text = item->property("text").toString(); !text.isEmpty()) out << text;
  for (const QQuickItem* child : item->childItems())
    out << shownTexts(child);
  return out;
}

// Follows one file through reload: loading ends, the order of the file is kept, inline Markdown
// becomes HTML, and the paragraph's two spaces survive.
TEST(ChangelogModelTest, ReleasesAndTheirBlocks) {
  ChangelogFile file;
  ChangelogModel m;
  m.setPath(file.path);
  EXPECT_TRUE(m.loading());
  m.reload();
  EXPECT_FALSE(m.loading());
  EXPECT_EQ(m.errorText(), "");
  // Stops the test on a wrong count, since the lines below index both releases.
  ASSERT_EQ(versions(m), (QStringList{"1.4.0", "1.3.0"}));
  const QList<ChangelogRelease> releases = m.releases();
  const ChangelogRelease& newest = releases[0];
  EXPECT_EQ(newest.date, "2025-05-01");
  EXPECT_EQ(releases[1].date, "") << "no date: the version alone";
  EXPECT_EQ(newest.blocks,
            (QList<ChangelogReleaseBlock>{
                {ChangelogBlockKind::Bullet,
                 "<code>fix</code> and <a href=\"https://example.test/d\">docs</a>"}}));
  EXPECT_EQ(releases[1].blocks,
            (QList<ChangelogReleaseBlock>{{ChangelogBlockKind::Paragraph, "Text  two spaces"}}));
}

// Sets no path, so the model reads its default, the changelog among the program's resources.
TEST(ChangelogModelTest, TheBundledChangelogHasReleases) {
  ChangelogModel m;
  m.reload();
  EXPECT_EQ(m.errorText(), "");
  EXPECT_FALSE(m.releases().isEmpty());
}

// Takes one model through a missing file, a file without versions and a good file, to show that
// each reload replaces the outcome of the last.
TEST(ChangelogModelTest, FailuresAndReadingAgain) {
  ChangelogFile file;
  ChangelogModel m;
  m.setPath(file.path + ".gone");
  m.reload();
  EXPECT_EQ(m.errorText(), "No changelog is bundled with this build.");
  EXPECT_TRUE(m.errorMuted());
  EXPECT_TRUE(m.releases().isEmpty());

  m.setPath(file.path);
  file.write("# Changelog\n");
  m.reload();
  EXPECT_EQ(m.errorText(), "The bundled changelog has no version sections (" + file.path + ").");
  EXPECT_FALSE(m.errorMuted());

  // Each showing reads the file again; the same releases change nothing.
  QSignalSpy changed(&m, &ChangelogModel::loadedChanged);
  // The spy starts after the failures, so it counts just this change; the second reload finds
  // equal releases and adds nothing.
  file.write("## 2.0\n");
  m.reload();
  EXPECT_EQ(versions(m), QStringList{"2.0"});
  m.reload();
  EXPECT_EQ(changed.count(), 1);
}

// The feed's release needs both a version and notes, and shows unless the loaded changelog has
// exactly that version. Hence "v1.4.0" shows beside the changelog's "1.4.0".
TEST(ChangelogModelTest, TheFeedsReleaseShowsUnlessTheChangelogHasIt) {
  ChangelogFile file;
  const ReleaseNotes notes{QStringLiteral("**Faster** start"), ReleaseNotes::Format::markdown};
  const struct {
    const char* what;
    std::optional<QString> version;
    std::optional<ReleaseNotes> notes;
    bool shown;
  } cases[] = {
      {"the newest release", u"1.4.0"_qs, notes, false},
      {"an older release", u"1.3.0"_qs, notes, false},
      {"a release the changelog lacks", u"1.5.0"_qs, notes, true},
      {"written with a v", u"v1.4.0"_qs, notes, true},
      {"a version without notes", u"1.5.0"_qs, std::nullopt, false},
      {"notes without a version", std::nullopt, notes, false},
  };
  for (const auto& c : cases) {
    ChangelogModel m;
    m.setPath(file.path);
    // Set before the reload, so that the check below sees the model while nothing is loaded yet.
    m.setFeed(c.version, c.notes);
    if (c.version && c.notes) {
      EXPECT_TRUE(m.feedShown()) << c.what << ": shown while loading";
    }
    m.reload();
    EXPECT_EQ(m.feedShown(), c.shown) << c.what;
  }
  ChangelogModel m;
  m.setPath(file.path + ".gone");
  m.setFeed(u"1.4.0"_qs, notes);
  m.reload();
  EXPECT_TRUE(m.feedShown()) << "a failed load still shows the feed's release";
  EXPECT_EQ(m.feedTitle(), "1.4.0 (latest)");
  // Still empty, because setFeed only queues the rendering and the event loop has not run since.
  // The text can arrive only during the wait that follows.
  EXPECT_EQ(m.feedNotes(), "") << "rendered in the call";
  EXPECT_TRUE(skeldrin::testsupport::eventually([&] {
    return m.feedNotes() == "<b>Faster</b> start";
  })) << m.feedNotes().toStdString();
  EXPECT_EQ(m.feedNotesError(), "");
}

// Each opening makes the window anew, over the bundled changelog read then.
TEST(ChangelogWindowTest, OpensOverTheBundledChangelogEachTimeItIsOpened) {
  testing_shell::useSoftwareRenderer();
  // Declared before the window manager, which holds its address, and so destroyed after it.
  QQmlEngine engine;
  installUiKit(engine);
  WindowManager windows(&engine, WindowManager::appWindows());
  for (int opening = 0; opening < 2; ++opening) {
    windows.open(QStringLiteral("changelog"));
    // The guarded pointer turns null when the window is deleted, which the wait at the end of the
    // round relies on; a plain pointer would dangle.
    QPointer<QQuickWindow> window = windows.window(QStringLiteral("changelog"));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), "Release Notes");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 20000));
    // Looked up anew in each round, as every opening has a window and a model of its own.
    auto* model = window->findChild<ChangelogModel*>();
    ASSERT_NE(model, nullptr);
    // The window hears it was shown once the window system's events arrive.
    EXPECT_TRUE(skeldrin::testsupport::eventually([&] { return !model->releases().isEmpty(); }))
        << opening;
    EXPECT_FALSE(model->loading());
    EXPECT_EQ(model->errorText(), "");
    window->close();
    // The window must be gone, not just hidden, before the next round, or that round could find
    // the old one.
    ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return window == nullptr; }))
        << "the closed window stayed";
  }
  // What the view draws of a changelog: each release's version and date, and a bullet only
  // before the bullet's text.
  // As when a screen reader runs: the window's accessible parts are made as it loads.
  QAccessible::setActive(true);
  windows.open(QStringLiteral("changelog"));
  QQuickWindow* window = windows.window(QStringLiteral("changelog"));
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 20000));
  auto* model = window->findChild<ChangelogModel*>();
  ASSERT_NE(model, nullptr);
  ChangelogFile file;
  // Should the view call reload once more after this, it reads the same path and ends with the
  // same releases.
  model->setPath(file.path);
  model->reload();
  EXPECT_TRUE(skeldrin::testsupport::eventually([&] {
    return versions(*model) == QStringList{"1.4.0", "1.3.0"};
  })) << versions(*model).join(", ").toStdString();
  // The wanted texts in the tree's order. The seen texts are filtered to these strings but not
  // made unique, so a second bullet, such as one before the paragraph of 1.3.0, would make the
  // lists differ.
  const QStringList want{"1.4.0", "2025-05-01", "\u2022", "1.3.0"};
  QStringList seen;
  EXPECT_TRUE(skeldrin::testsupport::eventually([&] {
    // The check runs again until it holds, so each try has to start from an empty list.
    seen.clear();
    std::ranges::copy_if(shownTexts(window->contentItem()), std::back_inserter(seen),
                         [&](const QString& t) { return want.contains(t); });
    return seen == want;
  })) << shownTexts(window->contentItem()).join(" | ").toStdString();

  // A reader says the bullet with its item's text, not as an element of its own.
  QStringList said;
  // A std::function, because the lambda calls itself by name for the children.
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
    if (node == nullptr || !node->isValid()) return;
    if (node->role() == QAccessible::StaticText) said << node->text(QAccessible::Name).simplified();
    for (int i = 0; i < node->childCount(); ++i)
      walk(node->child(i));
  };
  walk(QAccessible::queryAccessibleInterface(window));
  // contains compares whole entries, so this rejects a bullet spoken alone and is not set off by
  // the joined text expected next.
  EXPECT_FALSE(said.contains("\u2022")) << said.join(" | ").toStdString();
  EXPECT_TRUE(said.contains("\u2022 fix and docs")) << said.join(" | ").toStdString();
  QAccessible::setActive(false);
}

}  // namespace
}  // namespace skeldrin::app
