/*
 * Turns sample GitHub JSON bodies into records through the githubjson decoders and checks both the
 * records and what they derive from their fields. A decoder's result holds either a value or an
 * error text, so a test looks for success before it reads the value, and several refusals are
 * compared to the exact wording with the path to the offending value. Other tests build users,
 * repositories, accounts and errors directly, to check display names, avatar addresses, last
 * activity and messages.
 */
#include "SkeldrinCore/github/records.h"

#include <gtest/gtest.h>

#include "SkeldrinCore/github/testing/printers.h"

namespace skeldrin::app::github_records_test {
namespace {

// QDateTime compares moments, so the explicit UTC keeps the expected values independent of the
// machine's time zone.
QDateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

QByteArray repoJSON(const QByteArray& fields) {
  return "[{" + fields + "}]";
}

// Enough for a repository to decode with nothing else given. It has no braces and no closing
// comma, so whatever a test appends must begin with a comma.
constexpr char kRepoRequired[] =
    R"("id":7,"full_name":"acme/api","private":true,"owner":{"login":"acme"})";

TEST(GitHubRecords, UserDecodesWithItsOptionalFields) {
  const auto bare = githubjson::decodeUser(R"({"login":"octocat","id":1,"extra":[1]})");
  ASSERT_TRUE(bare) << bare.error().toStdString();
  EXPECT_EQ(*bare, (GitHubUser{"octocat", std::nullopt, std::nullopt}));
  EXPECT_EQ(bare->displayName(), "octocat");
  EXPECT_EQ(bare->initial(), "O");

  const auto full = githubjson::decodeUser(
      R"({"login":"octocat","name":"  Mona Lisa\t","avatar_url":"https://avatars.example/u/1?v=4"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "  Mona Lisa\t");
  EXPECT_EQ(full->displayName(), "Mona Lisa");
  EXPECT_EQ(full->avatarURL, QUrl("https://avatars.example/u/1?v=4"));

  const auto nulls = githubjson::decodeUser(R"({"login":"x","name":null,"avatar_url":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, (GitHubUser{"x", std::nullopt, std::nullopt}));
}

// GitHub's answers are read under the one nesting bound, whatever of them is unknown.
TEST(GitHubRecords, ADeeplyNestedAnswerIsRefusedUnbuilt) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto user = githubjson::decodeUser(
      QByteArray::fromStdString(R"({"login":"octo","id":1,"x":)" + deep + "}"));
  ASSERT_FALSE(user);
  // The text before the brackets is 27 bytes long, and its object is level 1. The first 63
  // brackets reach level 64 at byte 90, so the 64th, at byte 91 counted from one, is the first too
  // deep.
  EXPECT_EQ(user.error(),
            QStringLiteral("not valid JSON: nested more than 64 levels deep at byte 91"));
}

TEST(GitHubRecords, UserFailsWithoutALoginOrWithABadAvatar) {
  // Optional members may be missing or null but not of the wrong type, and an avatar must be a
  // usable URL: neither an empty text nor a host with a blank in it passes.
  const QByteArray bad[] = {
      R"({"name":"Mona"})",
      R"({"login":null})",
      R"({"login":5})",
      R"({"login":"x","name":3})",
      R"({"login":"x","avatar_url":""})",
      R"({"login":"x","avatar_url":"http://exa mple/a.png"})",
      R"([{"login":"x"}])",
      R"(not json)",
  };
  for (const QByteArray& body : bad)
    EXPECT_FALSE(githubjson::decodeUser(body)) << body.toStdString();
  EXPECT_EQ(githubjson::decodeUser(R"({"login":5})").error(),
            "expected a string but found the number 5 at login");
}

TEST(GitHubRecords, DisplayNameTrimsBlanksButNotLineBreaks) {
  struct Case {
    std::optional<QString> name;
    QString shown;
  };
  // A name that trims to nothing gives way to the login, as an absent one does. Line breaks are
  // kept, unlike with QString::trimmed.
  const Case cases[] = {
      {std::nullopt, "mona"},
      {"   ", "mona"},
      {"\t\u00a0\u2003", "mona"},  // tab, no-break space, em space
      {" Mona ", "Mona"},
      {"\nMona\n", "\nMona\n"},
      {"", "mona"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((GitHubUser{"mona", c.name, std::nullopt}.displayName()), c.shown)
        << c.name.value_or("(none)").toStdString();
  }
}

TEST(GitHubRecords, InitialIsTheFirstCharacterUpperCased) {
  EXPECT_EQ(GitHubUser{"ümit"}.initial(), "Ü");
  EXPECT_EQ(GitHubUser{""}.initial(), "");
  // One user-perceived character: a letter with a combining accent stays whole.
  EXPECT_EQ(GitHubUser{QStringLiteral("e\u0301va")}.initial(), QStringLiteral("E\u0301"));
  EXPECT_EQ(GitHubUser{"9lives"}.initial(), "9");
}

TEST(GitHubRecords, AvatarURLForASizeReplacesEverySizeItem) {
  struct Case {
    QString avatar;
    QString sized;
  };
  // In the first row both s items go, v=4 stays, and s=128 is added at the end. An address without
  // a query gets one.
  const Case cases[] = {
      {"https://avatars.example/u/1?s=40&v=4&s=80", "https://avatars.example/u/1?v=4&s=128"},
      {"https://avatars.example/u/1", "https://avatars.example/u/1?s=128"},
      {"https://avatars.example/u/1?v=4", "https://avatars.example/u/1?v=4&s=128"},
  };
  for (const Case& c : cases) {
    const auto url = GitHubUser{"x", std::nullopt, QUrl(c.avatar)}.avatarURLFor(128);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->toString(), c.sized);
  }
  EXPECT_FALSE(GitHubUser{"x"}.avatarURLFor(128));
}

TEST(GitHubRecords, ScopesComeFromTheOAuthHeader) {
  struct Case {
    GitHubHeaders headers;
    std::optional<std::set<QString>> scopes;
    bool lacksOrgAdmin;
  };
  // The header's name matches in any letter case, and commas, blanks or both may part the scopes.
  // A header that names no scope counts as no header: the scopes are then unknown, and
  // lacksOrgAdmin answers false, since it takes a known set to lack admin:org.
  const Case cases[] = {
      {{{"X-OAuth-Scopes", "repo, read:org"}}, std::set<QString>{"repo", "read:org"}, true},
      {{{"x-oauth-scopes", "repo,admin:org workflow"}},
       std::set<QString>{"repo", "admin:org", "workflow"},
       false},
      {{{"X-OAuth-Scopes", ""}}, std::nullopt, false},
      {{{"X-OAuth-Scopes", " , ,"}}, std::nullopt, false},
      {{}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const GitHubAccount account{GitHubUser{"x"}, GitHubAccount::scopesFrom(c.headers)};
    EXPECT_EQ(account.scopes, c.scopes);
    EXPECT_EQ(account.lacksOrgAdmin(), c.lacksOrgAdmin);
  }
  // An absent set differs from an empty one.
  EXPECT_NE((GitHubAccount{GitHubUser{"x"}, std::nullopt}),
            (GitHubAccount{GitHubUser{"x"}, std::set<QString>{}}));
}

TEST(GitHubRecords, RepositoryDecodesWithDefaultsAndLenientDates) {
  // A date that is text but can't be read, like "yesterday", becomes absent and the row survives.
  // A pushed_at that is a number fails the page, as the next test shows.
  const auto repos = githubjson::decodeRepos(repoJSON(
      QByteArray(kRepoRequired) +
      R"(,"pushed_at":"yesterday","updated_at":"2024-05-01T12:00:00Z","unknown":{"a":1})"));
  ASSERT_TRUE(repos) << repos.error().toStdString();
  ASSERT_EQ(repos->size(), 1u);
  const GitHubRepo& r = repos->front();
  EXPECT_EQ(r.id, 7);
  EXPECT_EQ(r.fullName, "acme/api");
  EXPECT_TRUE(r.isPrivate);
  EXPECT_EQ(r.defaultBranch, "main");
  EXPECT_EQ(r.owner, (GitHubRepo::Owner{"acme", std::nullopt}));
  EXPECT_EQ(r.permissions, std::nullopt);
  EXPECT_FALSE(r.canAdminister());
  EXPECT_EQ(r.pushedAt, std::nullopt);
  EXPECT_EQ(r.updatedAt, utc(2024, 5, 1, 12));
  EXPECT_EQ(r.lastActivity(), utc(2024, 5, 1, 12));
}

TEST(GitHubRecords, RepositoryFieldsThatFailTheWholePage) {
  struct Case {
    QByteArray fields;
    QString why;
  };
  // The wording pins which rule was broken: a required member missing, a value of the wrong type,
  // or an object given but incomplete. Permissions may be left out, but once given they need
  // admin.
  const Case cases[] = {
      {R"("id":7,"full_name":"acme/api","private":true)", "no value for key \"owner\" at [1]"},
      {R"("id":"7","full_name":"a/b","private":true,"owner":{"login":"a"})",
       "expected a 64-bit integer but found a string at [1].id"},
      {R"("id":7.5,"full_name":"a/b","private":true,"owner":{"login":"a"})",
       "expected a 64-bit integer but found the number 7.5 at [1].id"},
      {R"("id":7,"full_name":"a/b","private":"yes","owner":{"login":"a"})",
       "expected a boolean but found a string at [1].private"},
      {R"("id":7,"full_name":"a/b","private":true,"owner":{})",
       "no value for key \"login\" at [1].owner"},
      {R"("id":7,"full_name":"a/b","private":true,"owner":{"login":"a"},"permissions":{})",
       "no value for key \"admin\" at [1].permissions"},
      {R"("id":7,"full_name":"a/b","private":true,"owner":{"login":"a"},"pushed_at":5)",
       "expected a string but found the number 5 at [1].pushed_at"},
      {R"("id":7,"full_name":"a/b","private":true,"owner":"a")",
       "expected an object but found a string at [1].owner"},
  };
  for (const Case& c : cases) {
    // A good row goes first, so [1] in the expected paths is the second row counted from zero, and
    // one bad row is seen to cost the good one too.
    const QByteArray page = "[{" + QByteArray(kRepoRequired) + "},{" + c.fields + "}]";
    const auto repos = githubjson::decodeRepos(page);
    ASSERT_FALSE(repos) << c.fields.toStdString();
    EXPECT_EQ(repos.error(), c.why);
  }
  EXPECT_EQ(githubjson::decodeRepos(R"({"id":1})").error(),
            "expected an array but found an object");
}

TEST(GitHubRecords, RepositoryPermissionsAndBranch) {
  // The owner appended to the first row repeats a key already in kRepoRequired. The type read back
  // below stands only in the later one, so the later value is the one that counts.
  const auto repos = githubjson::decodeRepos(
      "[{" + QByteArray(kRepoRequired) +
      R"(,"permissions":{"admin":true,"push":true},"default_branch":null,"owner":{"login":"acme","type":"Organization"}},)" +
      "{" + QByteArray(kRepoRequired) +
      R"(,"permissions":{"admin":false},"default_branch":"trunk"}])");
  ASSERT_TRUE(repos) << repos.error().toStdString();
  ASSERT_EQ(repos->size(), 2u);
  EXPECT_TRUE((*repos)[0].canAdminister());
  EXPECT_EQ((*repos)[0].defaultBranch, "main");
  EXPECT_EQ((*repos)[0].owner.type, "Organization");
  EXPECT_FALSE((*repos)[1].canAdminister());
  EXPECT_EQ((*repos)[1].defaultBranch, "trunk");
}

TEST(GitHubRecords, RepositoryNameAndActivity) {
  struct Case {
    QString fullName;
    QString name;
  };
  // The name is the last part between slashes that isn't empty: "acme/api/" gives "api" and "a//b"
  // gives "b". Slashes alone give an empty name, and a text without a slash is taken whole.
  const Case cases[] = {
      {"acme/api", "api"}, {"api", "api"},       {"", ""},
      {"///", ""},         {"acme/api/", "api"}, {"a//b", "b"},
  };
  for (const Case& c : cases) {
    GitHubRepo repo;
    repo.fullName = c.fullName;
    EXPECT_EQ(repo.name(), c.name) << c.fullName.toStdString();
  }
  GitHubRepo repo;
  EXPECT_EQ(repo.lastActivity(), std::nullopt);
  repo.updatedAt = utc(2024, 1, 1);
  EXPECT_EQ(repo.lastActivity(), utc(2024, 1, 1));
  // A push wins over an update even when it is older: 2023 is the answer here although updatedAt
  // lies in 2024.
  repo.pushedAt = utc(2023, 1, 1);
  EXPECT_EQ(repo.lastActivity(), utc(2023, 1, 1));

  const GitHubRepo made =
      GitHubRepo::make(0, "o/r", false, "main", "o", std::nullopt, false, std::nullopt);
  // Permissions are filled in here even though they grant nothing, whereas a decoded row without
  // them leaves the field absent.
  EXPECT_EQ(made.permissions, GitHubRepo::Permissions{false});
  EXPECT_EQ(made.owner, (GitHubRepo::Owner{"o", std::nullopt}));
}

TEST(GitHubRecords, DatesInTheDefaultISOForm) {
  struct Case {
    QString text;
    std::optional<QDateTime> date;
  };
  // Offsets are converted: 14:30 at +02:00 is 12:30 UTC, and 10:00 at -02:00 is 12:00. Refused are
  // a fraction of a second, a missing zone, a blank in place of the T, a day or hour that doesn't
  // exist, and empty text.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", utc(2024, 5, 1, 12)},
      {"2024-05-01T14:30:00+02:00", utc(2024, 5, 1, 12, 30)},
      {"2024-05-01T10:00:00-02:00", utc(2024, 5, 1, 12)},
      {"2024-05-01T12:00:00.5Z", std::nullopt},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01 12:00:00Z", std::nullopt},
      {"2024-02-30T12:00:00Z", std::nullopt},
      {"2024-05-01T25:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(githubjson::parseDate(c.text), c.date) << c.text.toStdString();
}

TEST(GitHubRecords, MembershipsNeedRoleStateAndOrganization) {
  const auto ok = githubjson::decodeMemberships(
      R"([{"role":"admin","state":"active","organization":{"login":"acme","id":3}}])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->front(), (GitHubOrgMembership{"admin", "active", "acme"}));
  EXPECT_FALSE(githubjson::decodeMemberships(R"([{"role":"admin","state":"active"}])"));
  EXPECT_FALSE(
      githubjson::decodeMemberships(R"([{"role":"admin","organization":{"login":"acme"}}])"));
  EXPECT_FALSE(
      githubjson::decodeMemberships(R"([{"role":"admin","state":"active","organization":{}}])"));
}

TEST(GitHubRecords, ErrorBodyMessage) {
  EXPECT_EQ(githubjson::errorMessage(R"({"message":"Not Found","documentation_url":"x"})"),
            "Not Found");
  // An empty message is still a message. The answers below are absent because message is a number,
  // is missing, or the body is HTML and not JSON.
  EXPECT_EQ(githubjson::errorMessage(R"({"message":""})"), "");
  EXPECT_EQ(githubjson::errorMessage(R"({"message":3})"), std::nullopt);
  EXPECT_EQ(githubjson::errorMessage(R"({"error":"x"})"), std::nullopt);
  EXPECT_EQ(githubjson::errorMessage("<html>"), std::nullopt);
}

TEST(GitHubRecords, ErrorTexts) {
  struct Case {
    GitHubAPIError error;
    QString text;
  };
  const Case cases[] = {
      {GitHubAPIError::forbidden("Must have admin rights"),
       "GitHub refused the request: Must have admin rights"},
      {GitHubAPIError::network("Connection refused"), "Couldn't reach GitHub: Connection refused"},
      {GitHubAPIError::server(502), "GitHub had a problem (HTTP 502). Try again in a minute."},
      {GitHubAPIError::decode("bad"), "Unexpected answer from GitHub: bad"},
      {GitHubAPIError::badToken(),
       "GitHub didn't accept this token. Check that it's complete and not expired."},
      {GitHubAPIError::rateLimited(),
       "GitHub's rate limit was reached. Try again in a few minutes."},
      {GitHubAPIError::notOneWord(),
       "This token has a space or a line break inside it. Paste the token alone, on one line."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.error.description(), c.text);
  // Equality looks at both kind and detail: the first pair differs in the status alone, the second
  // in the kind alone.
  EXPECT_NE(GitHubAPIError::server(500), GitHubAPIError::server(502));
  EXPECT_NE(GitHubAPIError::forbidden("x"), GitHubAPIError::decode("x"));
}

}  // namespace
}  // namespace skeldrin::app::github_records_test
