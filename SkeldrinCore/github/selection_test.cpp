/*
 * Exercises the selection through its public methods with repositories and organisations made on
 * the spot. The cases follow the two things it holds, the ordered items and the edit flag, and
 * check both after a change, since a call may alter one without the other. The cap appears as the
 * literal ten, so a different configured maximum would fail these tests.
 */
#include "SkeldrinCore/github/selection.h"

#include <gtest/gtest.h>

#include <functional>

#include "SkeldrinCore/github/testing/printers.h"

namespace skeldrin::app::github_selection_test {
namespace {

// The owner is the part before the first slash, "acme" for "acme/web". Repositories are private
// unless a test says otherwise.
GitHubTarget repo(const QString& fullName, bool isPrivate = true, qint64 id = 1) {
  return GitHubTarget::repository(GitHubRepo::make(
      id, fullName, isPrivate, "main", fullName.section(u'/', 0, 0), std::nullopt, true));
}

// Gives n distinct keys, numbered from 0 in the name and from 1 in the id.
std::vector<GitHubTarget> numbered(int n, const QString& prefix = QStringLiteral("acme/r")) {
  std::vector<GitHubTarget> out;
  for (int i = 0; i < n; ++i)
    out.push_back(repo(prefix + QString::number(i), true, i + 1));
  return out;
}

TEST(TargetSelection, BuildingKeepsTheFirstOfEqualKeysAndAtMostTen) {
  const TargetSelection twelve(numbered(12));
  EXPECT_EQ(twelve.count(), 10);
  EXPECT_EQ(twelve.targets().front(), "acme/r0");
  EXPECT_EQ(twelve.targets().back(), "acme/r9");
  EXPECT_TRUE(twelve.isAtCap());
  EXPECT_FALSE(twelve.isUserEdited());

  // The two spellings share a key, so the id is what tells which record was kept.
  const TargetSelection cased({repo("Owner/Repo", true, 1), repo("owner/repo", true, 2)});
  EXPECT_EQ(cased.targets(), QStringList{"Owner/Repo"});
  EXPECT_EQ(cased.items().front().repo()->id, 1);
}

TEST(TargetSelection, ToggleRemovesByKeyAppendsBelowTheCapAndAlwaysMarksAnEdit) {
  TargetSelection s({repo("owner/repo"), repo("acme/web")});
  EXPECT_TRUE(s.toggle(repo("OWNER/REPO")));
  EXPECT_EQ(s.targets(), QStringList{"acme/web"});
  EXPECT_TRUE(s.isUserEdited());
  EXPECT_TRUE(s.toggle(repo("acme/api")));
  EXPECT_EQ(s.targets(), (QStringList{"acme/web", "acme/api"}));

  TargetSelection full(numbered(10));
  // Copied before the refused toggle, so that the items can be compared on their own; the flag is
  // expected to change.
  const TargetSelection before = full;
  EXPECT_FALSE(full.toggle(repo("acme/new")));
  EXPECT_EQ(full.items(), before.items());
  EXPECT_TRUE(full.isUserEdited()) << "a refused toggle is an edit too";
}

TEST(TargetSelection, RemovingAnAbsentTargetChangesNoItemButMarksAnEdit) {
  TargetSelection s({repo("acme/web")});
  s.remove(repo("acme/other"));
  EXPECT_EQ(s.targets(), QStringList{"acme/web"});
  EXPECT_TRUE(s.isUserEdited());
  s.remove(repo("ACME/WEB"));
  EXPECT_TRUE(s.isEmpty());
}

TEST(TargetSelection, PreselectTakesOnlyAnUntouchedEmptySelection) {
  const auto target = repo("acme/web");
  struct Case {
    const char* name;
    std::function<void(TargetSelection&)> before;
    std::optional<GitHubTarget> offered;
    QStringList want;
  };
  // The flag decides as much as the emptiness does: a selection emptied by hand refuses the offer,
  // while one that was reset takes it.
  const std::vector<Case> cases = {
      {"untouched and empty", [](TargetSelection&) {}, target, {"acme/web"}},
      {"no target", [](TargetSelection&) {}, std::nullopt, {}},
      {"not empty",
       [](TargetSelection& s) { s = TargetSelection({repo("acme/api")}); },
       target,
       {"acme/api"}},
      {"a toggle that left it empty",
       [](TargetSelection& s) {
         // The first toggle adds and the second removes, which leaves no items but a set flag.
         s.toggle(repo("acme/api"));
         s.toggle(repo("acme/api"));
       },
       target,
       {}},
      {"reset after an edit",
       [](TargetSelection& s) {
         s.toggle(repo("acme/api"));
         s.reset();
       },
       target,
       {"acme/web"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetSelection s;
    c.before(s);
    // Read after the preparation and before the offer, so the last check shows that preselect
    // itself never counts as an edit.
    const bool edited = s.isUserEdited();
    s.preselect(c.offered);
    EXPECT_EQ(s.targets(), c.want);
    EXPECT_EQ(s.isUserEdited(), edited);
  }
}

TEST(TargetSelection, OrganisationsAndPublicRepositories) {
  const auto org = GitHubTarget::organization("Acme");
  EXPECT_EQ(org.target(), "org:Acme");
  EXPECT_EQ(org.key(), "org:acme");

  TargetSelection s({org});
  EXPECT_TRUE(s.hasOrg());
  EXPECT_FALSE(s.hasPublicRepo());
  EXPECT_TRUE(s.repos().empty());

  // The constructor admits a public repository, which selectAll would pass over. Three targets are
  // held but only two have a repository, as the organisation has none.
  s = TargetSelection({org, repo("acme/open", false), repo("acme/closed", true)});
  EXPECT_TRUE(s.hasPublicRepo());
  ASSERT_EQ(s.repos().size(), 2u);
  ASSERT_EQ(s.publicRepos().size(), 1u);
  EXPECT_EQ(s.publicRepos().front().fullName, "acme/open");
  EXPECT_TRUE(s.contains(GitHubTarget::organization("ACME")));
  EXPECT_FALSE(TargetSelection().contains(org));
  EXPECT_EQ(TargetSelection::publicRepoWarning(), "Public repositories aren't allowed.");
}

TEST(TargetSelection, SummaryCountsTheItems) {
  EXPECT_EQ(TargetSelection().summary(), "Nothing selected");
  EXPECT_EQ(TargetSelection(numbered(1)).summary(), "1 selected");
  EXPECT_EQ(TargetSelection(numbered(2)).summary(), "2 selected");
}

TEST(TargetSelection, EqualityLooksAtTheEditFlagToo) {
  TargetSelection edited({repo("acme/web")});
  // Removing a target that isn't held sets the flag and leaves the items alone, so the flag is the
  // only difference compared below.
  edited.remove(repo("acme/none"));
  EXPECT_NE(edited, TargetSelection({repo("acme/web")}));
  EXPECT_EQ(TargetSelection({repo("acme/web")}), TargetSelection({repo("acme/web")}));
}

}  // namespace
}  // namespace skeldrin::app::github_selection_test
