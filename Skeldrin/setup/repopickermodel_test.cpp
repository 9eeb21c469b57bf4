// The picker's model over a real catalogue loader whose loads the test answers: the status block
// for each state of the loader, the rows, the keys from the search field and clicks, and a new
// catalogue that leaves the list's rows and the highlight in place.
#include "Skeldrin/setup/repopickermodel.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "Skeldrin/setup/testing/catalogfixture.h"

namespace skeldrin::app {
namespace {

using testing_setup::kPickerNow;
using testing_setup::ManualLoads;

// The owner is the part of fullName before the slash, "acme" for "acme/web". Without a push date
// the row shows no age.
GitHubRepo pickerRepo(qint64 id, const QString& fullName, bool isPrivate = true,
                      std::optional<QDateTime> pushed = std::nullopt) {
  return GitHubRepo::make(id, fullName, isPrivate, "main", fullName.section(u'/', 0, 0),
                          std::nullopt, true, pushed);
}

class RepoPickerModelTest : public ::testing::Test {
 protected:
  // The model's clock stands at the same instant as the loader's, so age texts can be compared
  // exactly. The loader is left for each test to attach.
  void SetUp() override {
    model.setClock([] { return kPickerNow; });
    model.setChoice(&choice);
  }

  // The loader signed in and its first load answered with the catalogue.
  void show(GitHubCatalog catalog) {
    // prefetch() starts the load and answer() finishes it, so the call order matters.
    prefetcher.prefetch("token");
    loads.answer(std::move(catalog));
  }
  QStringList titles() const {
    QStringList out;
    for (const RepoPickerRow& row : model.rowList())
      out << row.title;
    return out;
  }
  // Reads the flag on the rows rather than the keyboard's state, so it checks what a view would
  // show. Empty when no row is highlighted.
  QString highlighted() const {
    for (const RepoPickerRow& row : model.rowList()) {
      if (row.highlighted) return row.title;
    }
    return {};
  }

  // Order matters: loads comes before the loader built from it, and model comes last so that it is
  // destroyed before the loader and the choice it follows.
  ManualLoads loads;
  GitHubRepoPrefetcher prefetcher{loads.fetch(), std::make_shared<GitHubHTTPCache>(),
                                  [] { return kPickerNow; }};
  TargetChoice choice;
  RepoPickerModel model;
  // Pushed two hours ago, five minutes ago and at no known time, in an order that differs from the
  // one shown. With the organisation they make four rows.
  GitHubCatalog three{
      {pickerRepo(1, "acme/web", true, kPickerNow.addSecs(-7200)),
       pickerRepo(2, "acme/site", false, kPickerNow.addSecs(-60 * 5)), pickerRepo(3, "acme/api")},
      {"Acme"}};
};

TEST_F(RepoPickerModelTest, TheStatusBlockFollowsTheLoader) {
  // Checks the list model's own signals and indexes during the changes below and aborts on a
  // breach.
  QAbstractItemModelTester tester(model.rows(),
                                  QAbstractItemModelTester::FailureReportingMode::Fatal);
  EXPECT_EQ(model.statusKind(), RepoPickerModel::StatusKind::Text);
  EXPECT_EQ(model.statusText(), "Sign in with GitHub to see repositories.");

  model.setPrefetcher(&prefetcher);
  // A loader that has not been asked to load has no catalogue, error or running load, so the text
  // stays the same.
  EXPECT_EQ(model.statusText(), "Sign in with GitHub to see repositories.");
  prefetcher.prefetch("token");
  EXPECT_TRUE(model.isLoading());
  EXPECT_EQ(model.statusText(), "Loading repositories\u2026");

  // No catalogue has been shown yet, which is why this failure reaches the status block.
  loads.answer(std::unexpected(GitHubAPIError::server(502)));
  EXPECT_EQ(model.statusKind(), RepoPickerModel::StatusKind::Error);
  EXPECT_EQ(model.statusText(), GitHubAPIError::server(502).description());
  EXPECT_FALSE(model.isLoading());

  // "Try again" loads again; an empty catalogue then says so, or that the search found nothing.
  model.retry();
  ASSERT_EQ(loads.pending(), 1);
  loads.answer(GitHubCatalog());
  EXPECT_EQ(model.statusText(), "No repositories you administer.");
  // Two spaces are a query too, so the text changes from the empty catalogue's to the search's.
  model.setQuery("  ");
  EXPECT_EQ(model.statusText(), "No match for \u201C  \u201D.");
  EXPECT_EQ(model.rows()->rowCount(), 0);
}

TEST_F(RepoPickerModelTest, AFailedRefreshLeavesTheShownCatalogueWithoutAnError) {
  model.setPrefetcher(&prefetcher);
  show(three);
  EXPECT_EQ(model.statusKind(), RepoPickerModel::StatusKind::None);
  // Starts a second load while the first one's catalogue is on show.
  prefetcher.retry();
  loads.answer(std::unexpected(GitHubAPIError::network("offline")));
  // Makes sure the loader does hold an error, so that the None below comes from the model's choice
  // to keep the catalogue.
  ASSERT_TRUE(prefetcher.error());
  EXPECT_EQ(model.statusKind(), RepoPickerModel::StatusKind::None);
  EXPECT_EQ(model.rows()->rowCount(), 4);
}

TEST_F(RepoPickerModelTest, RowsShowSymbolAgeBadgeAndTheOrganisationsUnderTheirHeading) {
  model.setPrefetcher(&prefetcher);
  show(three);
  const auto& rows = model.rowList();
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    QString title, detail, badge, symbol, section, accessibleName;
  };
  // Expected order: the latest push first, the repository without a push date after the dated
  // ones, and the organisation last.
  const Want want[] = {
      {"acme/site", "pushed 5m ago", "public", "book.closed", "",
       "acme/site, pushed 5m ago, public"},
      {"acme/web", "pushed 2h ago", "private", "lock", "", "acme/web, pushed 2h ago, private"},
      {"acme/api", "", "private", "lock", "", "acme/api, private"},
      {"Whole organization (org:Acme)", "", "org", "building.2", "Organizations",
       "Whole organization (org:Acme), org"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    // Adds the row index to a failure message, as the checks in the loop look alike.
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].title, want[i].title);
    EXPECT_EQ(rows[i].detail, want[i].detail);
    EXPECT_EQ(rows[i].badge, want[i].badge);
    EXPECT_EQ(rows[i].symbol, want[i].symbol);
    EXPECT_EQ(rows[i].section, want[i].section);
    EXPECT_EQ(rows[i].accessibleName, want[i].accessibleName);
  }
  EXPECT_EQ(highlighted(), "acme/site") << "the first row when first shown";
}

TEST_F(RepoPickerModelTest, KeysFromTheSearchField) {
  model.setPrefetcher(&prefetcher);
  show(three);
  QSignalSpy starts(&model, &RepoPickerModel::startRequested);
  // Counts writes to the choice itself, so one key press that wrote twice would show.
  QSignalSpy edits(&choice, &TargetChoice::changed);

  // Space checks the highlighted row and is used up; End and Home move the highlight.
  EXPECT_TRUE(model.pressKey(Qt::Key_Space));
  EXPECT_EQ(model.selection().targets(), QStringList{"acme/site"});
  EXPECT_EQ(edits.count(), 1);
  EXPECT_TRUE(model.hasPublicRepo());
  EXPECT_TRUE(model.pressKey(Qt::Key_End));
  EXPECT_EQ(highlighted(), "Whole organization (org:Acme)");
  EXPECT_TRUE(model.pressKey(Qt::Key_Home));
  EXPECT_EQ(highlighted(), "acme/site");

  // Return with a selection starts, also when typed in the search field.
  EXPECT_TRUE(model.pressKey(Qt::Key_Return));
  EXPECT_EQ(starts.count(), 1);
  // The count is still 1, so Return started and did not toggle the highlighted row.
  EXPECT_EQ(model.selection().count(), 1);

  // Typing moves the highlight back to the first match; a search with no match leaves Space to
  // the field.
  EXPECT_TRUE(model.pressKey(Qt::Key_Down));
  // Only "acme/api" contains "ap", and the highlight had been moved off the first row just before.
  model.setQuery("ap");
  EXPECT_EQ(highlighted(), "acme/api");
  model.setQuery("zzz");
  EXPECT_FALSE(model.pressKey(Qt::Key_Space));
  EXPECT_FALSE(model.pressKey(Qt::Key_A)) << "not a navigation key";
}

// The picker keeps no selection of its own: an edit made elsewhere shows in its rows and chips
// at once, and its own edits land in the choice it was given and nowhere else.
TEST_F(RepoPickerModelTest, ThePickerEditsTheChoiceItIsGivenInPlace) {
  model.setPrefetcher(&prefetcher);
  show(three);
  // Finds rows by title, as their position depends on the catalogue's sorting. A title not found
  // gives -1, which click() ignores.
  auto rowOf = [&](const QString& title) {
    const auto& rows = model.rowList();
    const auto at = std::ranges::find(rows, title, &RepoPickerRow::title);
    return at == rows.end() ? -1 : static_cast<int>(at - rows.begin());
  };
  QSignalSpy told(&model, &RepoPickerModel::selectionChanged);
  TargetSelection elsewhere;
  elsewhere.edit({GitHubTarget::organization("Acme")});
  // Writes to the choice directly, without going through the model, as another screen would.
  choice.set(elsewhere);
  EXPECT_EQ(told.count(), 1);
  ASSERT_EQ(model.chipList().size(), 1u);
  EXPECT_EQ(model.chipList()[0].target, "org:Acme");
  ASSERT_NE(rowOf("Whole organization (org:Acme)"), -1);
  EXPECT_TRUE(model.rowList()[static_cast<size_t>(rowOf("Whole organization (org:Acme)"))].checked);

  model.click(rowOf("acme/api"));
  // The clicked target is added after the one chosen elsewhere, so both edits live in the same
  // selection.
  EXPECT_EQ(choice.targets(), (QStringList{"org:Acme", "acme/api"}));
  EXPECT_EQ(told.count(), 2) << "told once, through the choice";

  // Another choice takes the first one's place; without any, nothing is chosen or changed.
  TargetChoice other;
  // other is a local and dies before the fixture's model; the null choice set further down lets go
  // of it in time.
  model.setChoice(&other);
  EXPECT_TRUE(model.chipList().empty());
  EXPECT_FALSE(model.rowList()[static_cast<size_t>(rowOf("acme/api"))].checked);
  model.setChoice(nullptr);
  model.click(rowOf("acme/web"));
  model.pressKey(Qt::Key_Space);
  // Neither earlier choice changes once the model has been given none, though a click and a key
  // both arrived.
  EXPECT_TRUE(other.selection().isEmpty());
  EXPECT_EQ(choice.targets(), (QStringList{"org:Acme", "acme/api"}));
}

TEST_F(RepoPickerModelTest, NumberKeysCountTheVisibleRowsOrganisationsIncluded) {
  model.setPrefetcher(&prefetcher);
  show(GitHubCatalog(
      {pickerRepo(1, "acme/web"), pickerRepo(2, "acme/api"), pickerRepo(3, "acme/docs")},
      {"web-team"}));
  // The slash keeps the organisation "web-team" out, leaving three rows, so number 4 points past
  // the end.
  model.setQuery("acme/");
  ASSERT_EQ(model.rowList().size(), 3u);
  model.pressNumber(4);
  EXPECT_TRUE(model.selection().isEmpty());
  // The flag is still unset, so an out-of-range number does not count as the user's edit.
  EXPECT_FALSE(model.selection().isUserEdited());

  model.setQuery("web");
  ASSERT_EQ(titles(), (QStringList{"acme/web", "Whole organization (org:web-team)"}));
  model.pressNumber(2);
  EXPECT_EQ(model.selection().targets(), QStringList{"org:web-team"});
  // A number key moves the highlight as well: number 2 gives index 1.
  EXPECT_EQ(model.highlightIndex(), 1);
}

TEST_F(RepoPickerModelTest, AClickKeepsTheHighlightAndTheCapBlocksUncheckedRows) {
  model.setPrefetcher(&prefetcher);
  // The catalogue must list more rows than the cap of ten, or none would be left to block.
  show(testing_setup::fixtureCatalog(14, kPickerNow, 0));
  ASSERT_TRUE(model.pressKey(Qt::Key_Down));
  const QString before = highlighted();
  // Clicks row 5 while the highlight is on the second row, so the two cannot be confused.
  model.click(5);
  EXPECT_EQ(highlighted(), before);
  EXPECT_TRUE(model.rowList()[5].checked);

  // One row is already checked, so selecting all adds only as many as fit under the cap.
  model.selectAll();
  EXPECT_TRUE(model.isAtCap());
  EXPECT_EQ(model.selection().count(), 10);
  const auto& rows = model.rowList();
  const auto blocked = std::ranges::find_if(rows, [](const auto& r) { return r.blocked; });
  ASSERT_NE(blocked, rows.end());
  EXPECT_FALSE(blocked->checked);
  // The index is worked out before the call; blocked should not be used afterwards, because a
  // click can rebuild the rows.
  model.click(static_cast<int>(blocked - rows.begin()));
  EXPECT_EQ(model.selection().count(), 10) << "a blocked row does not react";
  model.click(5);
  EXPECT_EQ(model.selection().count(), 9) << "a checked row still unchecks";
  EXPECT_FALSE(model.isAtCap());
}

TEST_F(RepoPickerModelTest, ANewCatalogueChangesTheRowsInPlaceAndKeepsTheHighlightedTarget) {
  model.setPrefetcher(&prefetcher);
  show(three);
  // Two steps down from index 0 reach "acme/api" at index 2.
  ASSERT_TRUE(model.pressKey(Qt::Key_Down));
  ASSERT_TRUE(model.pressKey(Qt::Key_Down));
  ASSERT_EQ(highlighted(), "acme/api");

  // The spies are made after the first catalogue, so they count only what the refresh does.
  QSignalSpy resets(model.rows(), &QAbstractItemModel::modelReset);
  QSignalSpy removed(model.rows(), &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserted(model.rows(), &QAbstractItemModel::rowsInserted);
  prefetcher.retry();
  // The new repository was pushed 30 seconds ago and sorts first, pushing each old row down by
  // one.
  loads.answer(GitHubCatalog(
      {pickerRepo(9, "acme/new", true, kPickerNow.addSecs(-30)),
       pickerRepo(1, "acme/web", true, kPickerNow.addSecs(-7200)),
       pickerRepo(2, "acme/site", false, kPickerNow.addSecs(-60 * 5)), pickerRepo(3, "acme/api")},
      {"Acme"}));
  EXPECT_EQ(titles().front(), "acme/new");
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(removed.count(), 0);
  // One insertion and no removal or reset means the four old rows stayed in the list, as a view
  // needs to keep its place.
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(highlighted(), "acme/api");
  EXPECT_EQ(model.highlightIndex(), 3);
}

TEST_F(RepoPickerModelTest, SummaryHintsAndClear) {
  EXPECT_EQ(model.summary(), "Nothing selected");
  EXPECT_EQ(RepoPickerModel::capHint(), "Up to 10 at once. Uncheck one to add another.");
  model.setPrefetcher(&prefetcher);
  show(three);
  model.selectAll();
  // "acme/web", "acme/api" and the organisation make three; "acme/site" is the public one.
  EXPECT_EQ(model.summary(), "3 selected") << "the public repository passed over";
  EXPECT_FALSE(model.hasPublicRepo());
  model.clearAll();
  EXPECT_EQ(model.summary(), "Nothing selected");
  // A selection emptied by the user is told apart from one not yet touched, though both have the
  // same summary.
  EXPECT_TRUE(model.selection().isUserEdited());
}

}  // namespace
}  // namespace skeldrin::app
