/*
 * Pins down the catalogue's ordering, filtering and dropping rules, the parsing and identity of
 * targets, and the limits of the short age texts. Records mostly come from the builder repo, with
 * activity dates measured back from one fixed instant, so expected orders and ages do not depend
 * on the clock. The catalogue tests build a GitHubCatalog and compare the names it gives back; the
 * target tests parse texts with and without a catalogue. The validity table also goes through
 * fleet::ParseTarget, which ties the app's rule to the daemon's.
 */
#include "SkeldrinCore/github/catalog.h"

#include <gtest/gtest.h>

#include <QSet>

#include "SkeldrinCore/github/setuptoken.h"
#include "SkeldrinCore/github/testing/hostile.h"
#include "SkeldrinCore/github/testing/printers.h"
#include "internal/fleet/fleet.h"

namespace skeldrin::app::github_catalog_test {
namespace {

// UTC keeps time zones and daylight saving from shifting the hour and day limits.
const QDateTime kNow(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC);

// A larger h is an older date: hoursAgo(0) is kNow itself, hoursAgo(48) two days before it.
QDateTime hoursAgo(int h) {
  return kNow.addSecs(-3600LL * h);
}

// An administered repository unless told otherwise.
GitHubRepo repo(qint64 id, const QString& fullName, std::optional<QDateTime> pushed = std::nullopt,
                std::optional<QDateTime> updated = std::nullopt, bool isPrivate = true,
                std::optional<bool> admin = true) {
  // The owner is cut from the full name before its first slash, so these records agree with
  // themselves; a test that needs a contradiction calls GitHubRepo::make directly.
  GitHubRepo r = GitHubRepo::make(id, fullName, isPrivate, "main", fullName.section(u'/', 0, 0),
                                  std::nullopt, admin.value_or(false), pushed, updated);
  // make takes a plain bool, so a missing admin value goes in as false and the permissions are
  // then removed. This keeps "no permissions given" apart from "given, but not admin".
  if (!admin) r.permissions.reset();
  return r;
}

// Keeps the order of the records, so one list comparison checks both which entries are there and
// how they are sorted.
QStringList names(const std::vector<GitHubRepo>& repos) {
  QStringList out;
  for (const auto& r : repos)
    out.push_back(r.fullName);
  return out;
}

TEST(GitHubCatalog, OrdersByNewestActivityThenNameWithUndatedLast) {
  const GitHubCatalog catalog(
      {
          repo(1, "acme/undated-b"),
          repo(2, "acme/gamma", hoursAgo(1)),
          repo(3, "acme/old", hoursAgo(48)),
          repo(4, "acme/Beta", hoursAgo(1)),
          repo(5, "acme/updated-only", std::nullopt, hoursAgo(2)),
          repo(6, "acme/Undated-a"),
          repo(7, "acme/newest", hoursAgo(0)),
          // An old push outranks a newer update: the push is the activity.
          repo(8, "acme/pushed-long-ago", hoursAgo(72), hoursAgo(0)),
      },
      {});
  // updated-only ranks by its update 2 hours ago, between the pair at 1 hour and old at 48. Names
  // settle the ties: Beta before gamma, and Undated-a before undated-b at the end.
  EXPECT_EQ(names(catalog.repos()),
            (QStringList{"acme/newest", "acme/Beta", "acme/gamma", "acme/updated-only", "acme/old",
                         "acme/pushed-long-ago", "acme/Undated-a", "acme/undated-b"}));
}

TEST(GitHubCatalog, OrderIsStableForNamesThatCompareEqual) {
  const auto ordered = GitHubCatalog::ordered(
      {repo(1, "acme/API"), repo(2, "acme/api"), repo(3, "Acme/Api", hoursAgo(1))});
  // Ids 1 and 2 have no date and differ only in case, so neither sort key separates them and they
  // must keep their input order. Id 3 goes first because it is dated.
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].id, 3);
  EXPECT_EQ(ordered[1].id, 1);
  EXPECT_EQ(ordered[2].id, 2);
  // ordered does not filter.
  EXPECT_EQ(GitHubCatalog::ordered({repo(9, "a/b", {}, {}, true, false)}).size(), 1u);
}

TEST(GitHubCatalog, KeepsAdministeredRepositoriesOnceEach) {
  const GitHubCatalog catalog(
      {
          repo(1, "acme/admin", hoursAgo(5)),
          repo(2, "acme/push-only", hoursAgo(1), {}, true, false),
          repo(3, "acme/no-permissions", hoursAgo(1), {}, true, std::nullopt),
          repo(1, "acme/admin", hoursAgo(5)),  // listed again on a shifted page
          repo(4, "acme/second", hoursAgo(6)),
      },
      {});
  // The two repositories without admin rights have the newest pushes and would lead the list if
  // they were let in. Of the rest, admin at 5 hours precedes second at 6.
  EXPECT_EQ(names(catalog.repos()), (QStringList{"acme/admin", "acme/second"}));
}

TEST(GitHubCatalog, OrganisationsRankByTheNewestActivityOfAnyRepositoryTheyOwn) {
  // The ages behind the expected order: Acme 1 hour, later 2 by an update date, Busy 3 from its
  // newer repository rather than 10, quiet 100. Neither zed nor alpha owns a listed repository.
  const GitHubCatalog catalog(
      {
          repo(1, "quiet/a", hoursAgo(100)),
          // Not administered, still counts for its owner.
          repo(2, "acme/readonly", hoursAgo(1), {}, true, false),
          repo(3, "busy/a", hoursAgo(10)),
          repo(4, "busy/b", hoursAgo(3)),
          repo(5, "later/a", std::nullopt, hoursAgo(2)),
      },
      {"zed", "Busy", "Acme", "quiet", "later", "alpha"});
  // Acme matches the owner acme whatever the case; orgs without dated repositories go last,
  // by name.
  EXPECT_EQ(catalog.orgs(), (QStringList{"Acme", "later", "Busy", "quiet", "alpha", "zed"}));
}

TEST(GitHubCatalog, Filters) {
  // The dates fix the order the cases expect: acme's newest repository is 1 hour old, octo's is 3,
  // and Orgly owns none. Results keep the stored spelling, since lower-casing serves only the
  // comparison.
  const GitHubCatalog catalog(
      {repo(1, "acme/api", hoursAgo(1)), repo(2, "Acme/Web", hoursAgo(2)),
       repo(3, "octo/tools", hoursAgo(3)), repo(4, "octo/acme-ui", hoursAgo(4))},
      {"acme", "octo", "Orgly"});
  struct Case {
    QString query;
    QStringList repos;
    QStringList orgs;
  };
  // A repository matches on any part of its full name: "acme" finds octo/acme-ui by its second
  // half, and "/web" matches across the slash. A query of blanks and tabs trims to nothing and so
  // filters nothing.
  const Case cases[] = {
      {"", {"acme/api", "Acme/Web", "octo/tools", "octo/acme-ui"}, {"acme", "octo", "Orgly"}},
      {" \t ", {"acme/api", "Acme/Web", "octo/tools", "octo/acme-ui"}, {"acme", "octo", "Orgly"}},
      {"acme", {"acme/api", "Acme/Web", "octo/acme-ui"}, {"acme"}},
      {"  ACME\t", {"acme/api", "Acme/Web", "octo/acme-ui"}, {"acme"}},
      {"org:", {}, {"acme", "octo", "Orgly"}},
      {"org:oc", {}, {"octo"}},
      // Every organisation reads as "org:" and its login.
      {"org", {}, {"acme", "octo", "Orgly"}},
      {"gly", {}, {"Orgly"}},
      {"/web", {"Acme/Web"}, {}},
      {"nothing", {}, {}},
      // Line breaks are not trimmed.
      {"acme\n", {}, {}},
  };
  for (const Case& c : cases) {
    const auto found = catalog.matching(c.query);
    // The quotes make blank and tab queries visible in a failure message.
    EXPECT_EQ(names(found.repos), c.repos) << '"' << c.query.toStdString() << '"';
    EXPECT_EQ(found.orgs, c.orgs) << '"' << c.query.toStdString() << '"';
  }
}

TEST(GitHubCatalog, DefaultRepoIsTheFirstPrivateOne) {
  // The public repository is the newest, so taking simply the first row would fail here.
  const GitHubCatalog mixed(
      {repo(1, "a/public", hoursAgo(1), {}, false), repo(2, "a/private", hoursAgo(2), {}, true),
       repo(3, "a/private-older", hoursAgo(3), {}, true)},
      {});
  EXPECT_EQ(mixed.defaultRepo()->fullName, "a/private");
  // Neither a public repository nor an organisation stands in when there is no private repository,
  // even though the catalogue has entries.
  const GitHubCatalog open({repo(1, "a/public", {}, {}, false)}, {"acme"});
  EXPECT_EQ(open.defaultRepo(), std::nullopt);
  EXPECT_FALSE(open.isEmpty());
  EXPECT_TRUE(GitHubCatalog().isEmpty());
  // isEmpty judges what was kept: the one repository given is not administered, so nothing
  // remains.
  EXPECT_TRUE(GitHubCatalog({repo(1, "a/b", {}, {}, true, false)}, {}).isEmpty());
}

TEST(GitHubTarget, ParsesTargetTexts) {
  const GitHubCatalog catalog({repo(42, "octo/hello", hoursAgo(1), {}, false)}, {});

  // The line break is trimmed here, unlike in the search text that matching takes.
  const auto org = GitHubTarget::parse(" \torg:Acme\n");
  ASSERT_TRUE(org);
  EXPECT_EQ(org->kind(), GitHubTarget::Kind::org);
  EXPECT_EQ(org->org(), "Acme");
  EXPECT_EQ(org->target(), "org:Acme");
  EXPECT_EQ(org->key(), "org:acme");
  EXPECT_FALSE(org->isPublicRepo());

  // The listed entry replaces the typed text: id, spelling and the public flag all come from the
  // catalogue.
  const auto known = GitHubTarget::parse("OCTO/Hello", &catalog);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->repo()->id, 42);
  EXPECT_EQ(known->target(), "octo/hello");
  EXPECT_TRUE(known->isPublicRepo());

  // Without a catalogue the record is made up from the text: id 0, private, administered, and the
  // part before the slash as owner. Being private by default, it never counts as public.
  const auto typed = GitHubTarget::parse(" OCTO/Hello ");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->repo(),
            GitHubRepo::make(0, "OCTO/Hello", true, "main", "OCTO", QStringLiteral("User"), true));
  EXPECT_EQ(typed->target(), "OCTO/Hello");
  EXPECT_EQ(typed->key(), "octo/hello");
  EXPECT_FALSE(typed->isPublicRepo());

  // The organisation prefix counts only in lower case, so "ORG:acme" is refused. Passing the
  // catalogue shows that its presence does not loosen the rule.
  for (const QString text :
       {"org:", "org:a/b", "a/b/c", "/b", "a/", "acme", "", "  ", "ORG:acme"}) {
    EXPECT_FALSE(GitHubTarget::parse(text, &catalog)) << text.toStdString();
  }
}

// Typed by hand, a name GitHub cannot hold is no target, whatever the catalogue holds.
TEST(GitHubTarget, HandEntryRefusesNamesGitHubCannotHold) {
  const GitHubCatalog catalog({repo(42, "octo/hello")}, {"octo"});
  for (const QString& text : testing::kHostileTargets) {
    SCOPED_TRACE(text.toStdString());
    EXPECT_FALSE(isValidGitHubTarget(text));
    EXPECT_EQ(GitHubTarget::parse(text, &catalog), std::nullopt);
    // This second attempt has white space around the text and no catalogue, so trimming must not
    // turn a refused name into a target either.
    EXPECT_EQ(GitHubTarget::parse(QStringLiteral(" ") + text + QStringLiteral("\n")), std::nullopt);
  }
  // The counterpart to the refusals: hyphens, digits, dots and underscores in a repository name
  // pass, as does a leading dot.
  for (const QString text : {"Acme-1/web.app_2-x", "a/.github", "org:Acme-1"}) {
    SCOPED_TRACE(text.toStdString());
    const auto t = GitHubTarget::parse(text);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->target(), text);  // case kept
  }
}

// The app's rule of a target is the daemon's: what one accepts, the other does.
TEST(IsValidGitHubTarget, IsTheDaemonsRule) {
  // These owners sit on either side of the 39-character login limit; the repository names below do
  // the same at 100 and 101.
  const QString owner39(39, u'o');
  const QString owner40(40, u'o');
  // An underscore is accepted inside a repository's owner, but not as its first or last character,
  // and not in an organisation's login.
  const struct {
    QString text;
    bool valid;
  } cases[] = {
      {QStringLiteral("alice_acme/web"), true},  // a managed user's login
      {QStringLiteral("mona-lisa_acme/web"), true},
      {QStringLiteral("org:alice_acme"), false},
      {QStringLiteral("_acme/web"), false},
      {QStringLiteral("acme_/web"), false},
      {owner39 + u'/' + QString(100, u'r'), true},
      {owner40 + QStringLiteral("/web"), false},
      {QStringLiteral("acme/") + QString(101, u'r'), false},
      {QStringLiteral("org:") + owner39, true},
      {QStringLiteral("org:") + owner40, false},
      {QString(300, u'x') + u'/' + QString(300, u'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(isValidGitHubTarget(c.text), c.valid);
    // The shared check, the daemon's parser and the app's parser must agree on each text, so
    // changing one rule alone fails here.
    EXPECT_EQ(fleet::ParseTarget(c.text.toStdString()).has_value(), c.valid);
    EXPECT_EQ(GitHubTarget::parse(c.text).has_value(), c.valid);
  }
  // A managed user's repository in the catalogue is a row of its own.
  const GitHubCatalog catalog(
      {GitHubRepo::make(1, "alice_acme/web", true, "main", "alice_acme", std::nullopt, true)}, {});
  EXPECT_EQ(names(catalog.repos()), QStringList{"alice_acme/web"});
}

// A row whose full name is not its owner's login, "/" and its name would become another target
// than the one shown (a full name "org:evil" an organisation); it is dropped, and so is an
// organisation login GitHub cannot hold.
TEST(GitHubCatalog, DropsRowsThatDoNotNameThemselves) {
  // Takes the owner separately, so it can contradict the full name. Each row is administered and
  // has its own id, which leaves the name as the only reason to drop it.
  const auto row = [](qint64 id, const QString& fullName, const QString& owner) {
    return GitHubRepo::make(id, fullName, true, "main", owner, std::nullopt, true);
  };
  // Row 8 differs from its owner only in case and is still dropped, so the comparison is exact.
  // Rows 6, 7 and 9 agree with their owners, but those are no valid logins. The last login's
  // literal is split because "c" is a hex digit and would otherwise be read as part of the escape
  // before it.
  const GitHubCatalog catalog(
      {
          row(1, "org:evil", "evil"),
          row(2, "org:evil", "org:evil"),
          row(3, "acme/web", "other"),
          row(4, "acme/../x", "acme"),
          row(5, "acme/web?x=1#f", "acme"),
          row(6, "../..", ".."),
          row(7, "--token=x/y", "--token=x"),
          row(8, "Acme/Web", "acme"),
          row(9, " acme/web", " acme"),
          row(10, "acme/ok", "acme"),
      },
      {"acme", "--force", "evil/x", " acme2", "org:x", "a--b",
       QString::fromUtf8("\xd0\xb0"
                         "cme")});
  EXPECT_EQ(names(catalog.repos()), QStringList{"acme/ok"});
  EXPECT_EQ(catalog.orgs(), QStringList{"acme"});
  // An empty query filters nothing, so this covers the target text of each row that survived.
  QStringList targets;
  for (const GitHubTarget& t : catalog.visibleRows({}))
    targets << t.target();
  EXPECT_EQ(targets, (QStringList{"acme/ok", "org:acme"}));
}

TEST(GitHubTarget, EqualityAndHashingCoverTheCaseAndThePayload) {
  const auto a = GitHubTarget::organization("acme");
  const auto b = GitHubTarget::repository(repo(1, "acme/api"));
  // "acme" goes in twice as separate objects; the set ends at 2 only if equal targets also hash
  // alike.
  QSet<GitHubTarget> set{a, b, GitHubTarget::organization("acme")};
  EXPECT_EQ(set.size(), 2);
  EXPECT_TRUE(set.contains(GitHubTarget::repository(repo(1, "acme/api"))));
  // Only the id differs here, so equality looks at the whole record and not just the target text.
  EXPECT_FALSE(set.contains(GitHubTarget::repository(repo(2, "acme/api"))));
  EXPECT_NE(GitHubTarget::organization("Acme"), a);
}

TEST(RelativeAge, ShortAges) {
  struct Case {
    qint64 seconds;
    QString text;
  };
  // Each unit starts exactly at its limit and rounds down: 3599 seconds are 59 whole minutes. A
  // month counts 30 days and a year 365, so 364 days give 364 / 30 = 12 months. A date in the
  // future, the -60 row, reads "just now".
  const Case cases[] = {
      {-60, "just now"},         {0, "just now"},
      {59, "just now"},          {60, "1m ago"},
      {3599, "59m ago"},         {3600, "1h ago"},
      {86399, "23h ago"},        {86400, "1d ago"},
      {29 * 86400, "29d ago"},   {30 * 86400, "1mo ago"},
      {364 * 86400, "12mo ago"}, {365 * 86400, "1y ago"},
      {3650 * 86400, "10y ago"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RelativeAge::shortAge(kNow.addSecs(-c.seconds), kNow), c.text) << c.seconds;
  // Milliseconds short of a minute are still under it.
  EXPECT_EQ(RelativeAge::shortAge(kNow.addMSecs(-59999), kNow), "just now");
}

TEST(RelativeAge, PushedOrUpdated) {
  EXPECT_EQ(RelativeAge::pushed(repo(1, "a/b"), kNow), std::nullopt);
  EXPECT_EQ(RelativeAge::pushed(repo(1, "a/b", std::nullopt, kNow.addSecs(-300)), kNow),
            "updated 5m ago");
  // The update is newer, yet the push decides both the word and the age.
  EXPECT_EQ(RelativeAge::pushed(repo(1, "a/b", hoursAgo(3), kNow), kNow), "pushed 3h ago");
}

}  // namespace
}  // namespace skeldrin::app::github_catalog_test
