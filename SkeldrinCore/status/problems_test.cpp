/*
 * Pins down how poll errors are sorted, what each problem's title says and how the severity
 * numbers behave. The sorting itself happens in the daemon's code, so the first table also guards
 * the app against a change of rules there. The titles are compared in full, including their way to
 * the settings, and the last test ties numbers, list order and comparison together.
 */
#include "SkeldrinCore/status/problems.h"

#include <gtest/gtest.h>

#include "SkeldrinCore/status/testing/fixtures.h"

namespace skeldrin::app {
namespace {

TEST(PollProblemTest, ClassifiesTheDaemonsPollErrors) {
  using enum PollProblem;
  struct Case {
    const char* text;
    PollProblem want;
  };
  // When several hints meet in one text, the expected value shows which one wins. For a 403, the
  // call decides: a runs path or "workflow runs" gives cannotReadRuns, a runners path or "list
  // runners" gives cannotManageRunners, and "/repos/o/r" alone leaves the general forbidden. A
  // code counts only after "http" and a single space, in any letter case, and must end there:
  // "http 403." is one, while "http 403_" and "http  404" are not.
  const Case cases[] = {
      {"list runners: HTTP 429", rateLimited},
      {"API rate limit exceeded for installation", rateLimited},
      // A 401 or 429 code wins over every word; "rate limit" wins over a 401 code.
      {"GET /orgs/acme/actions/runners: HTTP 401: SAML enforcement", badCredentials},
      {"HTTP 401: secondary rate limit", rateLimited},
      {"HTTP 429: Bad credentials", rateLimited},
      // "bad credentials" wins over a 403 or 404 code.
      {"HTTP 403: Bad credentials", badCredentials},
      {"HTTP 404: Bad credentials", badCredentials},
      {"Bad credentials", badCredentials},
      {"POST /repos/o/r/actions/runners/generate-jitconfig: HTTP 403: Resource not accessible by "
       "integration",
       cannotManageRunners},
      {"list runners: HTTP 403", cannotManageRunners},
      {"GET /repos/o/r/actions/runs?status=queued: HTTP 403", cannotReadRuns},
      {"list active runs: HTTP 403", cannotReadRuns},
      {"workflow runs: HTTP 403: forbidden", cannotReadRuns},
      // saml is checked before the call's path.
      {"GET /repos/o/r/actions/runs: HTTP 403: SAML enforcement is enabled", samlSSO},
      {"HTTP 403: Resource protected by organization SaMl", samlSSO},
      {"GET /repos/o/r: HTTP 403: Must have admin rights", forbidden},
      {"GET /repos/o/r: HTTP 404: Not Found", notFound},
      {"HTTP 500: Internal Server Error", transient},
      {"HTTP 502", transient},
      {"dial tcp 140.82.112.6:443: i/o timeout", transient},
      {"", transient},
      // Without a code, an inaccessible resource is a permission problem.
      {"resource not accessible", forbidden},
      {"Resource not accessible by integration on /orgs/acme/actions/runners", cannotManageRunners},
      // Only the first code counts.
      {"HTTP 500; later HTTP 403", transient},
      // Four digits are no code, but a code further on still is.
      {"http 4031", transient},
      {"http 4031 then http 404", notFound},
      {"http 403x", transient},
      {"http 403_", transient},
      {"http 403.", forbidden},
      {"https 404", transient},
      {"http  404", transient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classifyPollError(c.text), c.want);
  }
}

TEST(PollProblemTest, TitlesNameTheTargetAndWhatToDo) {
  using enum PollProblem;
  struct Case {
    PollProblem problem;
    const char* title;
  };
  const Case cases[] = {
      {transient, "Can't check GitHub for o/r right now. Skeldrin keeps retrying."},
      {rateLimited, "GitHub is rate-limiting requests for o/r. Skeldrin waits and retries."},
      {notFound,
       "GitHub can't find o/r, or the token can't see it. Check it in Settings \u203a Fleet."},
      {forbidden, "GitHub token is missing a permission for o/r. Open Settings \u203a Fleet."},
      {cannotReadRuns,
       "GitHub token can't read workflow runs for o/r. Open Settings \u203a Fleet."},
      {cannotManageRunners,
       "GitHub token can't manage self-hosted runners for o/r. Open Settings \u203a Fleet."},
      {samlSSO,
       "The GitHub token isn't authorized for o/r's single sign-on. Authorize it on GitHub."},
      {badCredentials, "GitHub rejected the token for o/r. Reconnect it in Settings \u203a Fleet."},
  };
  for (const Case& c : cases) {
    // The trace shows the problem's number, from 0 for transient to 7 for badCredentials.
    SCOPED_TRACE(rawValue(c.problem));
    EXPECT_EQ(title(c.problem, "o/r"), QString::fromUtf8(c.title));
  }
  // An organization's target keeps its "org:" prefix in the title, and the possessive follows it
  // directly.
  EXPECT_EQ(title(samlSSO, "org:acme"),
            "The GitHub token isn't authorized for org:acme's single sign-on. Authorize it on "
            "GitHub.");
}

TEST(PollProblemTest, SeverityFollowsTheRawValue) {
  // Going from number to problem and back must give the same number, which holds only while the
  // list is in the order of the enum's values. A problem added or removed needs a new bound here
  // and in the check for 8 below.
  for (int raw = 0; raw < 8; ++raw) {
    // Ends the test on an empty result, which the next line would dereference.
    ASSERT_TRUE(pollProblemFrom(raw));
    EXPECT_EQ(rawValue(*pollProblemFrom(raw)), raw);
  }
  EXPECT_EQ(pollProblemFrom(-1), std::nullopt);
  EXPECT_EQ(pollProblemFrom(8), std::nullopt);
  // Picking the worst of several problems needs this order, so the comparisons cover both ends of
  // the scale and two neighbours in the middle.
  EXPECT_LT(PollProblem::transient, PollProblem::rateLimited);
  EXPECT_LT(PollProblem::samlSSO, PollProblem::badCredentials);
  EXPECT_GT(PollProblem::cannotManageRunners, PollProblem::cannotReadRuns);
}

}  // namespace
}  // namespace skeldrin::app
