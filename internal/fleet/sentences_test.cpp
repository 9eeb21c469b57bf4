/*
 * Ties the sentences the daemon writes to the rules that read them back. A fixed table runs texts
 * built by the real writers through WorstPollProblem, RejectsToken and IsOverCapacity, so a change
 * of wording on one side shows up here. A seeded random test then fills names and messages with
 * misleading words and checks that the status still decides.
 */
#include "internal/fleet/sentences.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/fleet/fleet.h"

namespace skeldrin::fleet {

// googletest finds this by argument-dependent lookup, so it has to stay in the enum's namespace,
// outside the unnamed one below. Failures then show the severity as a number, from 0 for transient
// to 7 for badCredentials.
void PrintTo(PollProblem p, std::ostream* os) {
  *os << "PollProblem(" << static_cast<int>(p) << ")";
}

namespace {

// Runs a failed GET through APIError and DescribeAPIError, so the tests read real wording instead
// of a copy. With limited set, a 403 counts as a rate limit and gets no denial hint.
std::string described(int status, std::string path, std::string message, bool limited = false) {
  return DescribeAPIError(APIError{.Method = "GET",
                                   .Path = std::move(path),
                                   .Status = status,
                                   .Message = std::move(message),
                                   .RateLimited = limited}
                              .ToError());
}

TEST(DescribeAPIError, DeniedAccessGetsTheHint) {
  const std::string hint =
      " (check token permissions; re-run `skeldrin setup` to store a new token)";
  const base::Error denied =
      APIError{.Method = "POST", .Path = "/repos/a/b", .Status = 403, .Message = "Forbidden"}
          .ToError();
  // A 401 inside another error's text must still be recognised, and the hint goes around the whole
  // text, the slot prefix included.
  const base::Error wrapped = base::Errorf(
      "slot s: register: {}",
      APIError{.Method = "GET", .Path = "/x", .Status = 401, .Message = "Bad"}.ToError());

  EXPECT_EQ(DescribeAPIError(denied),
            "GitHub denied access: github POST /repos/a/b: HTTP 403: Forbidden" + hint);
  EXPECT_EQ(DescribeAPIError(wrapped),
            "GitHub denied access: slot s: register: github GET /x: HTTP 401: Bad" + hint);
  // A 403 that is a rate limit is no denial, so the text comes back without prefix or hint.
  EXPECT_EQ(described(403, "/x", "rate limit", true), "github GET /x: HTTP 403: rate limit");
  EXPECT_EQ(DescribeAPIError(base::Error("plain")), "plain");
}

// Every sentence as the daemon's own code writes it, read by the rule the app reads it with.
TEST(DaemonSentences, EachReaderReadsItsWritersSentence) {
  using enum PollProblem;
  const std::string runnersPath = "/repos/o/r/actions/runners";
  // Reads "over capacity: this computer supports 3 sessions (limited by memory)".
  const std::string parked = OverCapacity(CapacitySummary(3, "memory"));
  struct Case {
    const char* name;
    std::string sentence;
    PollProblem problem;
    bool rejectsToken;
    bool overCapacity;
  };
  // Some rows guard a narrow edge. The 401 in build401 belongs to a name, and only digits after
  // "http " count, so the 404 decides. In the joined rows the graver error comes second, so a
  // reader that stops at the first fails: 502 then 401 has to give badCredentials. The last row
  // has the parked text after "runner failed: ", and IsOverCapacity accepts it only at the start.
  const Case cases[] = {
      {"runners denied",
       DescribeAPIError(base::Errorf("list runners for o/r: {}",
                                     APIError{.Method = "GET",
                                              .Path = runnersPath,
                                              .Status = 403,
                                              .Message = "Resource not accessible by integration"}
                                         .ToError())),
       cannotManageRunners, false, false},
      {"runs denied", described(403, "/repos/o/r/actions/runs?status=queued", "Must have admin"),
       cannotReadRuns, false, false},
      {"single sign-on",
       described(403, "/orgs/acme/actions/runners",
                 "Resource protected by organization SAML enforcement."),
       samlSSO, false, false},
      {"no permission named", described(403, "/repos/o/r", "Forbidden"), forbidden, false, false},
      {"bad credentials", described(401, runnersPath, "Bad credentials"), badCredentials, true,
       false},
      {"no token at all", described(401, runnersPath, "Requires authentication"), badCredentials,
       true, false},
      {"rate limited", described(403, runnersPath, "API rate limit exceeded for user ID 1.", true),
       rateLimited, false, false},
      {"abuse detection",
       described(403, runnersPath, "You have triggered an abuse detection mechanism.", true),
       rateLimited, false, false},
      {"too many requests", described(429, runnersPath, "Too Many Requests", true), rateLimited,
       false, false},
      {"a 401 in a name", described(404, "/repos/acme/build401/actions/runners", "Not Found"),
       notFound, false, false},
      {"server error", described(502, runnersPath, "Bad Gateway"), transient, false, false},
      {"no answer", base::Errorf("list runners for o/r: {}", base::Error("i/o timeout")).Text(),
       transient, false, false},
      // A pool's pollError joins its calls' errors: the worst counts.
      {"joined, the refusal second",
       described(502, runnersPath, "Bad Gateway") + std::string(PollErrorSeparator) +
           described(401, "/repos/o/r/actions/runs", "Bad credentials"),
       badCredentials, true, false},
      {"joined, the denial second",
       described(404, "/repos/o/x/actions/runs", "Not Found") + std::string(PollErrorSeparator) +
           described(403, runnersPath, "Forbidden"),
       cannotManageRunners, false, false},
      // Joined errors print one a line, as a command's output does.
      {"one a line, the refusal second",
       base::Join(
           {APIError{.Method = "GET", .Path = runnersPath, .Status = 403, .Message = "No"}
                .ToError(),
            APIError{.Method = "GET", .Path = "/user", .Status = 401, .Message = "Nope"}.ToError()})
           .Text(),
       badCredentials, true, false},
      {"parked slot", parked, transient, false, true},
      {"an error quoting the parked one", base::Errorf("runner failed: {}", parked).Text(),
       transient, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ": " << c.sentence);
    EXPECT_EQ(WorstPollProblem(c.sentence), c.problem);
    EXPECT_EQ(RejectsToken(c.sentence), c.rejectsToken);
    EXPECT_EQ(IsOverCapacity(c.sentence), c.overCapacity);
  }
}

// GitHub's message and the names in the call are outside text: whatever they hold, the status
// GitHub answered decides, and only a 401 says the token is refused.
TEST(DaemonSentences, TheAnsweredStatusDecidesWhateverTheNamesAndMessageHold) {
  // A fixed seed makes a failing round repeatable; the failure message prints both.
  constexpr unsigned seed = 20261217;
  std::mt19937 rng(seed);
  // An index from 0 to n - 1. n has to be at least 1, because n - 1 wraps around for 0.
  const auto pick = [&rng](size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
  };
  // Words of every rule except those that outrank a status ("rate limit", "bad credentials") and
  // the joints between errors.
  const std::vector<std::string> words = {"HTTP",
                                          "http 401",
                                          "HTTP 401:",
                                          "429",
                                          "404",
                                          "403",
                                          "token",
                                          "invalid",
                                          "rejected",
                                          "requires",
                                          "authentication",
                                          "SAML",
                                          "list runners",
                                          "workflow runs",
                                          "/actions/runs",
                                          "Resource not accessible",
                                          "Not Found",
                                          "é",
                                          "\xff",
                                          ":",
                                          "(",
                                          "rate",
                                          "bad"};
  // The digits let a name contain 401 or 404, but no name can hold the space that "http 401"
  // needs.
  const std::string nameChars = "abcXYZ0149-_.";
  const int statuses[] = {401, 403, 404, 429, 500, 502};
  const std::string paths[] = {"/repos/{}/{}/actions/runners", "/repos/{}/{}/actions/runs",
                               "/orgs/{}/actions/runners", "/repos/{}/{}"};

  for (int round = 0; round < 3000; ++round) {
    // Rounds 0 to 299 use size 1, and the last ones, from 2700, use size 10.
    const size_t size = 1 + static_cast<size_t>(round) / 300;  // small inputs first
    const auto name = [&] {
      std::string n;
      // The bound is drawn anew on each pass. The first pass always runs, as 0 is never above the
      // bound, so no name is empty; the longest has size + 2 characters, 3 at size 1.
      for (size_t i = 0; i <= pick(size + 2); ++i)
        n += nameChars[pick(nameChars.size())];
      return n;
    };
    std::string message;
    // Redrawn each time as well, but i must stay below it, so the message may be empty and has at
    // most size words.
    for (size_t i = 0; i < pick(size + 1); ++i)
      message += (i ? " " : "") + words[pick(words.size())];
    const int status = statuses[pick(std::size(statuses))];
    // The pattern is chosen at run time, so fmt::runtime is needed to skip the compile-time check.
    // The /orgs/ pattern has one placeholder, and fmt ignores the second name.
    const std::string path =
        fmt::format(fmt::runtime(paths[pick(std::size(paths))]), name(), name());
    // The answered status stands before the message, so an "HTTP 401" among the words comes second
    // and firstHTTPCode passes over it.
    const std::string sentence =
        DescribeAPIError(base::Errorf("list runners for {}: {}", name(),
                                      APIError{.Method = "GET",
                                               .Path = path,
                                               .Status = status,
                                               .Message = message,
                                               .RateLimited = status == 429}
                                          .ToError()));

    const PollProblem got = ClassifyPollError(sentence);
    bool fits = false;
    switch (status) {
      case 401:
        fits = got == PollProblem::badCredentials;
        break;
      case 403:
        // The names and message may only shift a 403 between the permission problems, from
        // forbidden up to samlSSO. The range relies on the enum's order.
        fits = got >= PollProblem::forbidden && got < PollProblem::badCredentials;
        break;
      case 404:
        fits = got == PollProblem::notFound;
        break;
      case 429:
        fits = got == PollProblem::rateLimited;
        break;
      default:
        fits = got == PollProblem::transient;
    }
    // The first failure is among the smallest: inputs grow with the rounds.
    ASSERT_TRUE(fits && RejectsToken(sentence) == (status == 401))
        << "seed " << seed << ", round " << round << ": " << testing::PrintToString(sentence)
        << " read as " << testing::PrintToString(got);
  }
}

}  // namespace
}  // namespace skeldrin::fleet
