/*
 * Pins the texts, the target rules and the error classification of the fleet package, mostly as
 * tables of cases run in a loop. Expected messages are compared whole, so a reworded error in
 * fleet.cpp must be changed here too. Accepted targets are parsed again from their own text, which
 * holds String and ParseTarget to each other. The error tests build failures with apiErr or take
 * the sentinels, wrap them, and check that payload and identity are still found.
 */
#include "internal/fleet/fleet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace skeldrin::fleet {
namespace {

// ok decides how want is read in the first table. The tables of refusals set it to false
// throughout, and their loops do not look at it.
struct ParseCase {
  std::string in;
  std::string want;  // text form of the target, or the error text
  bool ok;
};

// The refusals here are all about shape: a missing part, a missing slash or one slash too many.
// Names with the right shape but wrong characters or length have their own tests below.
TEST(ParseTarget, Table) {
  const std::vector<ParseCase> cases = {
      {"  org:acme\t", "org:acme", true},
      {"org:", R"(invalid org target "org:": want org:<name>)", false},
      {"org:a/b", R"(invalid org target "org:a/b": want org:<name>)", false},
      {"ORG:acme", R"(invalid repo target "ORG:acme": want <owner>/<repo> or org:<name>)", false},
      {"acme/", R"(invalid repo target "acme/": want <owner>/<repo> or org:<name>)", false},
      {"/web", R"(invalid repo target "/web": want <owner>/<repo> or org:<name>)", false},
      {"acme", R"(invalid repo target "acme": want <owner>/<repo> or org:<name>)", false},
      {"a/b/c", R"(invalid repo target "a/b/c": want <owner>/<repo> or org:<name>)", false},
      {"", R"(invalid repo target "": want <owner>/<repo> or org:<name>)", false},
      {" \n ", R"(invalid repo target "": want <owner>/<repo> or org:<name>)", false},
      // The quoted text is the trimmed one.
      {"  acme  ", R"(invalid repo target "acme": want <owner>/<repo> or org:<name>)", false},
      {"acme/web", "acme/web", true},
      {"Acme/Web.App", "Acme/Web.App", true},  // nothing is lower-cased
      // Unicode white space around the text is trimmed too (NBSP, ideographic space, U+2028).
      {"\u00a0acme/web\u3000\u2028", "acme/web", true},
      {"my-org/repo_1.x-y", "my-org/repo_1.x-y", true},
      {"a/.github", "a/.github", true},
      {"org:a1-b2-c3", "org:a1-b2-c3", true},
      // A managed user's login is handle_shortcode.
      {"alice_acme/web", "alice_acme/web", true},
      {"mona-lisa_acme/web", "mona-lisa_acme/web", true},
      // GitHub's longest login and repository name.
      {std::string(39, 'o') + "/" + std::string(100, 'r'),
       std::string(39, 'o') + "/" + std::string(100, 'r'), true},
      {"org:" + std::string(39, 'o'), "org:" + std::string(39, 'o'), true},
  };
  for (const auto& c : cases) {
    // The cases share the same assertion lines, so the trace is what names the failing input.
    SCOPED_TRACE(c.in);
    auto t = ParseTarget(c.in);
    if (c.ok) {
      // An ASSERT, since the lines below dereference the result. It leaves the whole test, so the
      // cases after a failing one do not run.
      ASSERT_TRUE(t.has_value()) << t.error();
      EXPECT_EQ(t->String(), c.want);
      // String gives the trimmed form, so "  org:acme\t" comes back as "org:acme". Parsing that
      // must give an equal Target, Kind included.
      auto again = ParseTarget(t->String());
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *t);
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().Text(), c.want);
    }
  }
}

// Names GitHub cannot hold: each would move an API path, pass for a flag or pass for another
// owner.
TEST(ParseTarget, RefusesNamesGitHubDoesNotAllow) {
  // The rules are spelled out again because fleet.cpp keeps its own texts in an unnamed namespace;
  // change both together.
  const std::string owner =
      "may hold only ASCII letters, digits and single hyphens or underscores between them";
  const std::string org = "may hold only ASCII letters, digits and single hyphens between them";
  const std::string repo =
      R"(may hold only ASCII letters, digits, ".", "-" and "_", and is not "." or "..")";
  const std::vector<ParseCase> cases = {
      {"../..", R"(invalid repo target "../..": an owner )" + owner, false},
      {"acme/..", R"(invalid repo target "acme/..": a repository name )" + repo, false},
      {"acme/.", R"(invalid repo target "acme/.": a repository name )" + repo, false},
      {"--token=x/y", R"(invalid repo target "--token=x/y": an owner )" + owner, false},
      {"acme/web?x=1#f", R"(invalid repo target "acme/web?x=1#f": a repository name )" + repo,
       false},
      {"acme\n--force/web", R"(invalid repo target "acme\n--force/web": an owner )" + owner, false},
      {"org:--force", R"(invalid org target "org:--force": an organisation name )" + org, false},
      {"org:a b", R"(invalid org target "org:a b": an organisation name )" + org, false},
      {"org:a--b", R"(invalid org target "org:a--b": an organisation name )" + org, false},
      {"org:acme-", R"(invalid org target "org:acme-": an organisation name )" + org, false},
      {"org:ac%2Fme", R"(invalid org target "org:ac%2Fme": an organisation name )" + org, false},
      // A Cyrillic "а" that looks like the Latin one.
      {"\u0430cme/web", "invalid repo target \"\u0430cme/web\": an owner " + owner, false},
      {"acme/w\u0435b", "invalid repo target \"acme/w\u0435b\": a repository name " + repo, false},
      {"ac me/web", R"(invalid repo target "ac me/web": an owner )" + owner, false},
      {"acme/we\\b", R"(invalid repo target "acme/we\\b": a repository name )" + repo, false},
      // "_" belongs to users' logins only, and only between letters or digits.
      {"org:alice_acme", R"(invalid org target "org:alice_acme": an organisation name )" + org,
       false},
      {"_acme/web", R"(invalid repo target "_acme/web": an owner )" + owner, false},
      {"acme_/web", R"(invalid repo target "acme_/web": an owner )" + owner, false},
      {"al__ice/web", R"(invalid repo target "al__ice/web": an owner )" + owner, false},
      {"al-_ice/web", R"(invalid repo target "al-_ice/web": an owner )" + owner, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTarget(c.in);
    // The message is evaluated only when the assertion fails, which is just when t holds a Target
    // to print.
    ASSERT_FALSE(t.has_value()) << t->String();
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

// Longer names than GitHub's would only reach the API to be refused there.
TEST(ParseTarget, RefusesNamesLongerThanGitHubs) {
  // One more than the limits of 39 and 100; names of exactly those lengths are accepted in the
  // first table.
  const std::string owner40(40, 'o');
  const std::string repo101(101, 'r');
  const std::string long300(300, 'x');
  // The names repeat a single letter, so they pass the character rules and only the length can
  // refuse them. In the last case both parts are too long, and the error names the owner because
  // it is checked first.
  const std::vector<ParseCase> cases = {
      {owner40 + "/web",
       "invalid repo target \"" + owner40 + "/web\": an owner has at most 39 characters", false},
      {"acme/" + repo101,
       "invalid repo target \"acme/" + repo101 + "\": a repository name has at most 100 characters",
       false},
      {"org:" + owner40,
       "invalid org target \"org:" + owner40 + "\": an organisation name has at most 39 characters",
       false},
      {long300 + "/" + long300,
       "invalid repo target \"" + long300 + "/" + long300 +
           "\": an owner has at most 39 characters",
       false},
  };
  for (const auto& c : cases) {
    // Traces the length in place of the long text: 44, 106, 44 and 601. The first and third look
    // alike here, but the assertion's own output tells them apart.
    SCOPED_TRACE(c.in.size());
    auto t = ParseTarget(c.in);
    ASSERT_FALSE(t.has_value()) << t->String();
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

TEST(Target, FormsAndEquality) {
  Target org{TargetKind::Org, "acme", ""};
  Target repo{TargetKind::Repo, "acme", "web"};
  EXPECT_EQ(org.String(), "org:acme");
  EXPECT_EQ(repo.String(), "acme/web");
  // Goes through the fmt::formatter specialisation for Target, which formats the result of String.
  EXPECT_EQ(fmt::format("{} {}", org, repo), "org:acme acme/web");

  auto parsed = ParseTarget("acme/web");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, repo);
  // The parentheses around the Target are needed: braces do not keep the preprocessor from
  // splitting macro arguments at commas.
  EXPECT_NE(*parsed, (Target{TargetKind::Repo, "Acme", "web"}));  // byte-wise
  // Owner and Repo are equal here, so only Kind can separate the hashes. std::hash doubles the
  // combined value and adds 1 for an organisation, so one result is odd and the other even.
  EXPECT_NE(std::hash<Target>{}(org), std::hash<Target>{}(Target{TargetKind::Repo, "acme", ""}));
}

// The expected texts are written out and not taken from the tables in fleet.cpp: a round trip
// alone would still pass if a text were changed there. A new enumerator has to be added to these
// lists by hand, as nothing here notices one that is absent.
TEST(Enums, TextsRoundTrip) {
  for (auto k : {TargetKind::Org, TargetKind::Repo})
    EXPECT_EQ(ParseTargetKind(ToString(k)), k);
  const std::vector<std::pair<SlotState, std::string>> states = {
      {SlotState::Provisioning, "provisioning"},
      {SlotState::Idle, "idle"},
      {SlotState::Busy, "busy"},
      {SlotState::Recycling, "recycling"},
      {SlotState::Backoff, "backoff"},
      {SlotState::Stopped, "stopped"}};
  for (const auto& [s, text] : states) {
    EXPECT_EQ(ToString(s), text);
    EXPECT_EQ(ParseSlotState(text), s);
  }
  const std::vector<std::pair<Mode, std::string>> modes = {
      {Mode::Active, "active"}, {Mode::Draining, "draining"}, {Mode::Drained, "drained"}};
  for (const auto& [m, text] : modes) {
    EXPECT_EQ(ToString(m), text);
    EXPECT_EQ(ParseMode(text), m);
  }
  const std::vector<std::pair<EventKind, std::string>> kinds = {
      {EventKind::Provisioned, "provisioned"},
      {EventKind::Started, "started"},
      {EventKind::Connected, "connected"},
      {EventKind::JobStarted, "job_started"},
      {EventKind::JobFinished, "job_finished"},
      {EventKind::Exited, "exited"},
      {EventKind::Recycled, "recycled"},
      {EventKind::Killed, "killed"},
      {EventKind::Drain, "drain"},
      {EventKind::Resume, "resume"},
      {EventKind::Warning, "warning"},
      {EventKind::Error, "error"},
      {EventKind::Network, "network"}};
  for (const auto& [k, text] : kinds) {
    EXPECT_EQ(ToString(k), text);
    EXPECT_EQ(ParseEventKind(text), k);
  }
  // One value of each enum, since the constrained fmt::formatter has to accept all four types.
  EXPECT_EQ(fmt::format("{} {} {} {}", TargetKind::Org, SlotState::Backoff, Mode::Drained,
                        EventKind::JobFinished),
            "org backoff drained job_finished");
  // Parsing is exact: a capital letter, an empty text and an unknown word each give nullopt, with
  // no fallback value.
  EXPECT_FALSE(ParseSlotState("Idle"));
  EXPECT_FALSE(ParseMode(""));
  EXPECT_FALSE(ParseEventKind("unknown"));
}

// Builds an error as a failed call would carry it. Leaving out reset gives a zero time, which
// RateLimitReset takes as unset. Method, Path and Message are fixed, and the next test expects
// them word for word.
base::Error apiErr(int status, bool rateLimited, base::Time reset = {}) {
  return APIError{.Method = "GET",
                  .Path = "/repos/a/b/actions/runners",
                  .Status = status,
                  .Message = "nope",
                  .RateLimited = rateLimited,
                  .ResetAt = reset}
      .ToError();
}

TEST(APIError, TextAndPayload) {
  base::Error e = apiErr(403, false);
  EXPECT_EQ(e.Text(), "github GET /repos/a/b/actions/runners: HTTP 403: nope");
  // Formatting an Error through base::Errorf must do more than copy its text: the APIError has to
  // remain reachable below the new message.
  base::Error wrapped = base::Errorf("list runners for {}: {}", "a/b", e);
  EXPECT_EQ(wrapped.Text(),
            "list runners for a/b: github GET /repos/a/b/actions/runners: HTTP 403: nope");
  const APIError* found = base::As<APIError>(wrapped);
  // Stops here on null, as the next line dereferences the pointer.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Status, 403);
}

TEST(ErrorClassifiers, Table) {
  // The instant itself does not matter, but it must not be zero, or the cases with a reset would
  // read as having none.
  const base::Time reset = base::Time::FromUnixNano(1'700'000'000'000'000'000);
  // Holds the expected answer of both classifiers for one error, so each case also shows that the
  // other one stays quiet.
  struct Case {
    std::string name;
    base::Error err;
    bool auth;
    std::optional<base::Time> reset;
  };
  // Status 403 appears with and without the flag, and only the flag moves it from authentication
  // error to rate limit. The case that is no API error has the wording of a 401 but no payload, so
  // neither classifier may react. The wrapped and joined cases need the search to pass through
  // Wrap, Errorf and Join, and the empty Error must be accepted as input.
  const std::vector<Case> cases = {
      {"plain 401", apiErr(401, false), true, std::nullopt},
      {"plain 403", apiErr(403, false), true, std::nullopt},
      {"rate-limited 403 with reset", apiErr(403, true, reset), false, reset},
      {"rate-limited 429 without reset", apiErr(429, true), false, std::nullopt},
      {"404", apiErr(404, false), false, std::nullopt},
      {"500", apiErr(500, false), false, std::nullopt},
      {"not an API error", base::Error("github GET x: HTTP 401: y"), false, std::nullopt},
      {"no error", base::Error(), false, std::nullopt},
      {"401 wrapped twice", base::Wrap(base::Wrap(apiErr(401, false), "inner"), "outer"), true,
       std::nullopt},
      {"rate limit wrapped", base::Errorf("poll: {}", apiErr(403, true, reset)), false, reset},
      {"401 inside a join", base::Join({base::Error("other"), apiErr(401, false)}), true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsAuthError(c.err), c.auth);
    // Compares optionals, so a missing reset time must be nullopt and not a zero time.
    EXPECT_EQ(RateLimitReset(c.err), c.reset);
  }
}

TEST(Sentinels, KeepIdentityThroughWrapping) {
  const std::vector<std::pair<base::Error, std::string>> sentinels = {
      {ErrUnknownSlot, "unknown slot"},
      {ErrSlotBusy, "slot is running a job"},
      {ErrSlotProvisioning, "slot is provisioning"}};
  for (const auto& [sentinel, text] : sentinels) {
    // Two layers, one from Errorf and one from Wrap, so the match has to look further than the
    // direct cause. The outer text comes first in the result.
    base::Error err = base::Errorf("recycle {}: {}", "mac-web-1", sentinel);
    err = base::Wrap(err, "request");
    EXPECT_EQ(err.Text(), "request: recycle mac-web-1: " + text);
    EXPECT_TRUE(base::Is(err, sentinel));
    for (const auto& [other, otherText] : sentinels) {
      // Skips the sentinel itself. With three sentinels that leaves two others for each, six
      // checks that one is not taken for another.
      if (!other.SameAs(sentinel)) {
        EXPECT_FALSE(base::Is(err, other));
      }
    }
  }
  // A look-alike text is not the sentinel.
  EXPECT_FALSE(base::Is(base::Error("unknown slot"), ErrUnknownSlot));
}

}  // namespace
}  // namespace skeldrin::fleet
