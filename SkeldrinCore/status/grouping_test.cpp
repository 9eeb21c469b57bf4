/*
 * Checks which target covers a name and what follows from it: the grouping of slots and runs, the
 * label of a slot without a pool, and the ordering of items by target. The grouping tests build a
 * Status from fixtures, set its targets and compare groupContents() with expected strings, so that
 * one comparison shows both membership and order. The same slots or runs are tried under
 * differently ordered targets, because the first covering target decides.
 */
#include "SkeldrinCore/status/grouping.h"

#include <gtest/gtest.h>

#include "SkeldrinCore/status/testing/fixtures.h"

namespace skeldrin::app {
namespace {

// The names of what each group holds, "target: slot slot | run run".
std::vector<QString> groupContents(const std::vector<TargetGroup>& groups) {
  std::vector<QString> out;
  for (const TargetGroup& g : groups) {
    QStringList slots, runs;
    for (const Slot& s : g.slots)
      slots << s.name;
    for (const WorkflowRun& r : g.runs)
      runs << QString::number(r.id);
    // A group without slots or runs still prints its separators, so an empty one reads "acme/web:
    // | " with two spaces after the colon.
    out.push_back(g.status.target + ": " + slots.join(' ') + " | " + runs.join(' '));
  }
  return out;
}

TEST(TargetCoversTest, OrganisationsCoverTheirRepositories) {
  struct Case {
    const char* target;
    const char* name;
    bool covers;
  };
  // "org:acme" matches "org:Acme" by plain equality, while "acme" alone fails because it has
  // neither the prefix nor a slash. A target without "org:" covers nothing below it, as "acme" and
  // "acme/web" show.
  const Case cases[] = {
      {"org:Acme", "acme/widgets", true}, {"org:Acme", "ACME/Tools", true},
      {"org:Acme", "org:acme", true},     {"org:Acme", "acmeco/site", false},
      {"org:Acme", "acme", false},        {"org:Acme", "", false},
      {"Owner/Repo", "owner/repo", true}, {"Owner/Repo", "owner/repo2", false},
      {"Owner/Repo", "owner", false},     {"Owner/Repo", "owner/repo/x", false},
      {"acme", "acme/web", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " / " + c.name);
    EXPECT_EQ(covers(TargetStatus{.target = c.target}, c.name), c.covers);
  }
}

TEST(TargetGroupTest, NoGroupsForFewerThanTwoTargets) {
  Status s = fixture::fleet(0, 1);
  s.slots = {fixture::slotIn("o/r", "a")};
  EXPECT_EQ(TargetGroup::groups(std::nullopt), std::nullopt);
  EXPECT_EQ(TargetGroup::groups(s), std::nullopt);
  // A list that is present but empty, and a list of one, give the same answer as no list at all.
  s.targets = fixture::targets({});
  EXPECT_EQ(TargetGroup::groups(s), std::nullopt);
  s.targets = fixture::targets({"o/r"});
  EXPECT_EQ(TargetGroup::groups(s), std::nullopt);
}

TEST(TargetGroupTest, EachSlotAndRunGoesToTheFirstTargetThatCoversIt) {
  Status s = fixture::fleet(0, 5);
  s.slots = {fixture::slotIn("acme/web", "w1"), fixture::slotIn("Acme/Web", "w2"),
             fixture::slotIn("acme/api", "a1"), fixture::slotIn("other/x", "x1"),
             fixture::slotIn("", "switching")};
  s.runs = {fixture::run(1, "acme/web"), fixture::run(2, "acme/api"), fixture::run(3, "zed/z"),
            fixture::run(4, "ACME/WEB")};

  // The organisation comes first and takes everything under acme, yet the repository target keeps
  // its own empty group. Run 3 and the slot without a pool appear in no group.
  s.targets = fixture::targets({"org:acme", "acme/web", "other/x"});
  std::optional<std::vector<TargetGroup>> groups = TargetGroup::groups(s);
  ASSERT_TRUE(groups);
  EXPECT_EQ(groupContents(*groups), (std::vector<QString>{"org:acme: w1 w2 a1 | 1 2 4",
                                                          "acme/web:  | ", "other/x: x1 | "}));

  // With the first two targets swapped, acme/web takes w1, w2 and runs 1 and 4, and the
  // organisation gets what remains: a1 and run 2.
  s.targets = fixture::targets({"acme/web", "org:acme", "other/x"});
  groups = TargetGroup::groups(s);
  ASSERT_TRUE(groups);
  EXPECT_EQ(groupContents(*groups),
            (std::vector<QString>{"acme/web: w1 w2 | 1 4", "org:acme: a1 | 2", "other/x: x1 | "}));
  EXPECT_EQ(groups->at(0).status, s.targets->at(0));
  EXPECT_EQ(groups->at(1).id(), "org:acme");
  // Whole slots are compared, so a slot matched in another letter case must keep its data
  // unchanged.
  EXPECT_EQ(groups->at(0).slots.at(1), s.slots.at(1));
}

TEST(TargetGroupTest, PoolLabelWhileSwitching) {
  const QString switching = QString::fromUtf8("Switching\u2026");
  Status listing = fixture::fleet(0, 1);
  listing.targets = fixture::targets({"o/r"});
  Status empty = listing;
  // The label depends on the list being present, not on its having entries.
  empty.targets = fixture::targets({});
  const Status older = fixture::fleet(0, 1);  // a daemon that sends no targets

  EXPECT_EQ(TargetGroup::poolLabel(fixture::slotIn("", "a"), listing), switching);
  EXPECT_EQ(TargetGroup::poolLabel(fixture::slotIn("", "a"), empty), switching);
  EXPECT_EQ(TargetGroup::poolLabel(fixture::slotIn("", "a"), older), "");
  EXPECT_EQ(TargetGroup::poolLabel(fixture::slotIn("", "a"), std::nullopt), "");
  EXPECT_EQ(TargetGroup::poolLabel(fixture::slotIn("o/r", "a"), listing), "o/r");
  EXPECT_EQ(TargetGroup::poolLabel(fixture::slotIn("o/r", "a"), std::nullopt), "o/r");
}

TEST(TargetGroupTest, OrderedByTargetKeepingTheGivenOrderOtherwise) {
  const std::vector<Slot> slots = {
      fixture::slotIn("zed/z", "z1"),    fixture::slotIn("acme/api", "a1"),
      fixture::slotIn("other/x", "x1"),  fixture::slotIn("", "s1"),
      fixture::slotIn("acme/web", "w1"), fixture::slotIn("acme/api", "a2"),
      fixture::slotIn("zed/y", "z2")};
  const auto names = [](const std::vector<Slot>& list) {
    std::vector<QString> out;
    for (const Slot& s : list)
      out.push_back(s.name);
    return out;
  };
  // Without targets each rank is 0, equal to the number of targets, so the stable sort changes
  // nothing.
  EXPECT_EQ(names(TargetGroup::ordered(slots, {}, &Slot::pool)),
            (std::vector<QString>{"z1", "a1", "x1", "s1", "w1", "a2", "z2"}));
  // The ranks are 0 for x1, 1 for a1, w1 and a2, and 2 for the uncovered z1, s1 and z2. Within a
  // rank the given order stays.
  EXPECT_EQ(
      names(TargetGroup::ordered(slots, fixture::targets({"other/x", "org:acme"}), &Slot::pool)),
      (std::vector<QString>{"x1", "a1", "w1", "a2", "z1", "s1", "z2"}));
  // Here x1 has no covering target and falls in with the last group, between z1 and s1. The name
  // may come from a lambda as well as from a member pointer.
  EXPECT_EQ(names(TargetGroup::ordered(slots, fixture::targets({"acme/web", "org:acme"}),
                                       [](const Slot& s) { return s.pool; })),
            (std::vector<QString>{"w1", "a1", "a2", "z1", "x1", "s1", "z2"}));

  // Any item type with a name.
  EXPECT_EQ(
      TargetGroup::ordered(std::vector<QString>{"b/2", "a/1", "c/3", "A/1"},
                           fixture::targets({"a/1", "b/2"}), [](const QString& s) { return s; }),
      (std::vector<QString>{"a/1", "A/1", "b/2", "c/3"}));
}

}  // namespace
}  // namespace skeldrin::app
