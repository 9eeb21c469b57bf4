/*
 * Checks the picker's keyboard rules as plain values, without a window. A table runs single keys
 * from a given highlight and selection and compares all that can change: highlight, chosen rows,
 * edited flag and effect. Separate tests cover what the table cannot show well: a highlight beyond
 * the list, the cap of ten chosen rows, public repositories, and a list that is replaced. The last
 * test covers the catalog's search, which supplies the rows the keyboard works on.
 */
#include "SkeldrinCore/github/pickerkeyboard.h"

#include <gtest/gtest.h>

#include "SkeldrinCore/github/testing/printers.h"

namespace skeldrin::app::github_pickerkeyboard_test {
namespace {

using Effect = PickerKeyboard::Effect;
using Plain = PickerKeyboard::Plain;
using Number = PickerKeyboard::Number;
using Escape = PickerKeyboard::Escape;

// Ids start at 1 here and at 100 for public rows, so the two kinds stay distinct in the short
// lists used below.
GitHubTarget privateRepo(int i) {
  const QString name = QStringLiteral("acme/r%1").arg(i);
  return GitHubTarget::repository(
      GitHubRepo::make(i + 1, name, true, "main", "acme", std::nullopt, true));
}

GitHubTarget publicRepo(int i) {
  const QString name = QStringLiteral("acme/open%1").arg(i);
  return GitHubTarget::repository(
      GitHubRepo::make(i + 100, name, false, "main", "acme", std::nullopt, true));
}

// Row i is always acme/r followed by i, so two calls with the same count give equal lists and
// expected rows can be rebuilt by index.
std::vector<GitHubTarget> rows(int n) {
  std::vector<GitHubTarget> out;
  for (int i = 0; i < n; ++i)
    out.push_back(privateRepo(i));
  return out;
}

// A selection of some of the rows, untouched by the user.
TargetSelection selectionOf(const std::vector<GitHubTarget>& visible, const std::vector<int>& at) {
  // Going through the constructor instead of toggle leaves the edited flag off, so a flag that is
  // on after a key was set by that key.
  std::vector<GitHubTarget> items;
  for (int i : at)
    items.push_back(visible[static_cast<size_t>(i)]);
  return TargetSelection(items);
}

const char* effectName(Effect e) {
  // Indexed by the enum's value, so the names must keep the order of Effect, and a new effect
  // needs its name here.
  static const char* const names[] = {"none", "start", "clearSearch", "back", "ignored"};
  return names[static_cast<int>(e)];
}

// One case per row of the key table.
struct KeyCase {
  // The highlight and selected fields hold the state before the key, the want fields the state
  // after it. Selections are row indices in the order of choosing, because the items are compared
  // as a list: selectAll with row 1 already chosen expects 1, 0, 2.
  const char* row;
  PickerKeyboard::Key key;
  int rows;
  std::optional<int> highlight;
  std::vector<int> selected;
  std::optional<int> wantHighlight;
  std::vector<int> wantSelected;
  Effect want;
  bool wantEdited;
};

// The rows worth guarding are the edges: digits just outside the range, wrapping at both ends,
// page moves that stop instead of wrapping, and a highlight of -1, which space ignores and return
// leaves alone.
TEST(PickerKeyboard, EachRowOfTheKeyTable) {
  const std::optional<int> none;
  const std::vector<KeyCase> cases = {
      {"number below 1", Number{0}, 3, 1, {}, 1, {}, Effect::none, false},
      {"number above 9", Number{10}, 12, 1, {}, 1, {}, Effect::none, false},
      {"number above n", Number{4}, 3, 1, {}, 1, {}, Effect::none, false},
      {"number in range", Number{2}, 3, none, {}, 1, {1}, Effect::none, true},
      {"number unchecks", Number{3}, 3, 0, {2}, 2, {}, Effect::none, true},
      {"escape, search empty", Escape{true}, 3, 1, {}, 1, {}, Effect::back, false},
      {"escape, search not empty", Escape{false}, 3, 1, {}, 1, {}, Effect::clearSearch, false},
      {"up, no rows", Plain::up, 0, none, {}, none, {}, Effect::none, false},
      {"down, no rows", Plain::down, 0, none, {}, none, {}, Effect::none, false},
      {"up, no highlight", Plain::up, 3, none, {}, 2, {}, Effect::none, false},
      {"down, no highlight", Plain::down, 3, none, {}, 0, {}, Effect::none, false},
      {"up wraps from the first", Plain::up, 3, 0, {}, 2, {}, Effect::none, false},
      {"down wraps from the last", Plain::down, 3, 2, {}, 0, {}, Effect::none, false},
      {"up moves", Plain::up, 3, 2, {}, 1, {}, Effect::none, false},
      {"pageUp, no rows", Plain::pageUp, 0, none, {}, none, {}, Effect::none, false},
      {"pageDown, no rows", Plain::pageDown, 0, none, {}, none, {}, Effect::none, false},
      {"pageDown, no highlight", Plain::pageDown, 20, none, {}, 5, {}, Effect::none, false},
      {"pageDown stops at the last", Plain::pageDown, 3, none, {}, 2, {}, Effect::none, false},
      {"pageUp stops at the first", Plain::pageUp, 20, 3, {}, 0, {}, Effect::none, false},
      {"pageUp moves five", Plain::pageUp, 20, 12, {}, 7, {}, Effect::none, false},
      {"home", Plain::home, 3, 2, {}, 0, {}, Effect::none, false},
      {"home, no rows", Plain::home, 0, none, {}, none, {}, Effect::none, false},
      {"end", Plain::end, 3, 0, {}, 2, {}, Effect::none, false},
      {"end, no rows", Plain::end, 0, none, {}, none, {}, Effect::none, false},
      {"space, no highlight", Plain::space, 3, none, {}, none, {}, Effect::ignored, false},
      {"space, below 0", Plain::space, 3, -1, {}, -1, {}, Effect::ignored, false},
      {"space toggles", Plain::space, 3, 1, {0}, 1, {0, 1}, Effect::none, true},
      {"return with a selection", Plain::enter, 3, 1, {0}, 1, {0}, Effect::start, false},
      {"return, empty, no highlight", Plain::enter, 3, none, {}, none, {}, Effect::none, false},
      {"return, empty, below 0", Plain::enter, 3, -1, {}, -1, {}, Effect::none, false},
      {"return, empty, toggles", Plain::enter, 3, 2, {}, 2, {2}, Effect::none, true},
      {"commandReturn with a selection",
       Plain::commandReturn,
       3,
       0,
       {1},
       0,
       {1},
       Effect::start,
       false},
      {"commandReturn, empty", Plain::commandReturn, 3, 0, {}, 0, {}, Effect::none, false},
      {"selectAll, no rows", Plain::selectAll, 0, none, {}, none, {}, Effect::none, false},
      {"selectAll", Plain::selectAll, 3, 1, {1}, 1, {1, 0, 2}, Effect::none, true},
      {"clearAll, empty", Plain::clearAll, 3, 1, {}, 1, {}, Effect::none, false},
      {"clearAll", Plain::clearAll, 3, 1, {0, 2}, 1, {}, Effect::none, true},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.row);
    // Keyboard and selection are built anew for each case, so no case depends on the one before
    // it.
    const auto visible = rows(c.rows);
    PickerKeyboard keyboard(c.highlight);
    TargetSelection selection = selectionOf(visible, c.selected);
    const Effect got = keyboard.handle(c.key, visible, selection);
    // Compared by name so that a failure prints a word such as "ignored" instead of a number.
    EXPECT_STREQ(effectName(got), effectName(c.want));
    EXPECT_EQ(keyboard.highlight(), c.wantHighlight);
    EXPECT_EQ(selection.items(), selectionOf(visible, c.wantSelected).items());
    EXPECT_EQ(selection.isUserEdited(), c.wantEdited);
  }
}

// Highlight 7 on four rows first becomes 3, and only then does the key act: up gives 2, down wraps
// to 0, pageUp stops at 0 since 3 - 5 is negative, and pageDown stays at 3. Even refused keys,
// such as 9 on four rows, leave the corrected highlight behind.
TEST(PickerKeyboard, AStaleHighlightComesBackInsideBeforeAnyKey) {
  const std::vector<PickerKeyboard::Key> keys = {
      Plain::up,       Plain::down,  Plain::pageUp, Plain::pageDown,      Plain::home,
      Plain::end,      Plain::space, Plain::enter,  Plain::commandReturn, Plain::selectAll,
      Plain::clearAll, Number{0},    Number{9},     Escape{true},         Escape{false}};
  // What each key then makes of highlight 3 on four rows.
  const std::vector<std::optional<int>> after = {2, 0, 0, 3, 0, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    PickerKeyboard keyboard(7);
    TargetSelection selection;
    keyboard.handle(keys[i], rows(4), selection);
    EXPECT_EQ(keyboard.highlight(), after[i]);
  }

  PickerKeyboard keyboard(7);
  TargetSelection selection;
  // Without rows there is nothing to come back to: the highlight is dropped, and space then finds
  // no row to toggle.
  EXPECT_EQ(keyboard.handle(Plain::space, {}, selection), Effect::ignored);
  EXPECT_EQ(keyboard.highlight(), std::nullopt);
}

// selectAll hands the whole list to the selection, which picks what it may take, in row order, up
// to ten.
TEST(PickerKeyboard, SelectAllStopsAtTheCapAndPassesPublicRepositoriesOver) {
  // Eight chosen, five new private rows: the first two are added and the walk stops.
  std::vector<GitHubTarget> visible = rows(13);
  TargetSelection selection = selectionOf(visible, {0, 1, 2, 3, 4, 5, 6, 7});
  PickerKeyboard keyboard;
  EXPECT_EQ(keyboard.handle(Plain::selectAll, visible, selection), Effect::none);
  EXPECT_EQ(selection.count(), 10);
  // New rows go behind the eight already chosen, so they sit at positions 8 and 9.
  EXPECT_EQ(selection.items()[8], visible[8]);
  EXPECT_EQ(selection.items()[9], visible[9]);

  // Public rows are skipped; organisations are not.
  visible = {publicRepo(0), GitHubTarget::organization("Acme"), publicRepo(1), privateRepo(1)};
  // Starting again from an empty selection keeps the ten rows above from filling the cap.
  selection = TargetSelection();
  keyboard.handle(Plain::selectAll, visible, selection);
  EXPECT_EQ(selection.targets(), (QStringList{"org:Acme", "acme/r1"}));

  // Nothing selectable: not even an edit.
  visible = {publicRepo(0), privateRepo(1)};
  // The one private row is chosen already and the other is public, so the walk finds no candidate.
  selection = TargetSelection({privateRepo(1)});
  keyboard.handle(Plain::selectAll, visible, selection);
  EXPECT_EQ(selection.count(), 1);
  EXPECT_FALSE(selection.isUserEdited());

  // Full already, one new private row: nothing added, but an edit.
  visible = rows(11);
  // Ten chosen rows fill the cap and leave row 10 as the only candidate.
  selection = selectionOf(visible, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  keyboard.handle(Plain::selectAll, visible, selection);
  EXPECT_EQ(selection.count(), 10);
  EXPECT_FALSE(selection.contains(visible[10]));
  EXPECT_TRUE(selection.isUserEdited());
}

// Rows 2 to 11 fill the cap. The highlight moves before the toggle is tried, so pressing 1 still
// lands on row 0 although the row is not added.
TEST(PickerKeyboard, ANumberKeyAtTheCapHighlightsTheRowAndIsRefused) {
  const auto visible = rows(12);
  TargetSelection selection = selectionOf(visible, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  PickerKeyboard keyboard;
  EXPECT_EQ(keyboard.handle(Number{1}, visible, selection), Effect::none);
  EXPECT_EQ(keyboard.highlight(), 0);
  EXPECT_FALSE(selection.contains(visible[0]));
  EXPECT_EQ(selection.count(), 10);
}

// highlighted only reads: with highlight 3 on three rows it reports nothing, whereas handle would
// first move the highlight to row 2.
TEST(PickerKeyboard, HighlightedRowAndANewList) {
  const auto visible = rows(3);
  EXPECT_EQ(PickerKeyboard().highlighted(visible), std::nullopt);
  EXPECT_EQ(PickerKeyboard(2).highlighted(visible), visible[2]);
  EXPECT_EQ(PickerKeyboard(3).highlighted(visible), std::nullopt);
  EXPECT_EQ(PickerKeyboard(-1).highlighted(visible), std::nullopt);

  // A new list puts the highlight on its first row even when the old index would still fit, as 2
  // does here.
  PickerKeyboard keyboard(2);
  keyboard.listChanged(visible);
  EXPECT_EQ(keyboard.highlight(), 0);
  keyboard.listChanged({});
  EXPECT_EQ(keyboard.highlight(), std::nullopt);
}

// The search ignores case and the blanks around it. An organisation is matched as org: plus its
// name, so "org" finds both organisations as well as acme/orgchart, while "org:ac" leaves only
// Acme.
TEST(GitHubCatalogVisibleRows, RepositoriesThenOrganisationsOfTheTrimmedSearch) {
  const GitHubCatalog catalog(
      {GitHubRepo::make(1, "acme/web", true, "main", "acme", std::nullopt, true),
       GitHubRepo::make(2, "other/tools", true, "main", "other", std::nullopt, true),
       GitHubRepo::make(3, "acme/orgchart", true, "main", "acme", std::nullopt, true)},
      {"Acme", "Other"});
  const auto targets = [&](const QString& query) {
    // Collected as text in the order returned, so the checks cover the order of the rows too.
    QStringList out;
    for (const auto& t : catalog.visibleRows(query))
      out.push_back(t.target());
    return out;
  };
  // Undated repositories sort by name.
  EXPECT_EQ(targets(""),
            (QStringList{"acme/orgchart", "acme/web", "other/tools", "org:Acme", "org:Other"}));
  EXPECT_EQ(targets("  Other\t"), (QStringList{"other/tools", "org:Other"}));
  EXPECT_EQ(targets("org:ac"), QStringList{"org:Acme"});
  EXPECT_EQ(targets("org"), (QStringList{"acme/orgchart", "org:Acme", "org:Other"}));
}

}  // namespace
}  // namespace skeldrin::app::github_pickerkeyboard_test
