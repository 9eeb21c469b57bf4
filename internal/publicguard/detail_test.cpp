// Failure classes and capped lists.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/fleet/fleet.h"
#include "internal/publicguard/detail.h"

namespace skeldrin::publicguard::detail {
namespace {

// Builds an error that carries a typed GitHub answer. Only status and rateLimited vary, since a
// 403 may be a denial or a rate limit and the status alone cannot tell which.
base::Error API(int status, bool rateLimited = false) {
  fleet::APIError e;
  e.Method = "GET";
  e.Path = "/repos/a/x";
  e.Status = status;
  e.Message = "m";
  e.RateLimited = rateLimited;
  return e.ToError();
}

TEST(IsTransientTest, Classes) {
  struct Case {
    std::string name;
    base::Error err;
    bool transient;
  };
  // Wrapped and joined errors check that the search goes inward and stops at the first GitHub
  // answer: 404 before 503 is lasting, 502 before 404 is transient. The last three hold no answer
  // at all and so count as transient.
  const std::vector<Case> cases = {
      {"no error", base::Error(), false},
      {"404", API(404), false},
      {"401", API(401), false},
      {"403 denied", API(403), false},
      {"403 rate limited", API(403, true), true},
      {"429 rate limited", API(429, true), true},
      {"500", API(500), true},
      {"503 wrapped twice", base::Errorf("outer: {}", base::Errorf("repo a/x: {}", API(503))),
       true},
      {"404 wrapped", base::Wrap(API(404), "repo a/x"), false},
      {"first API error in a join decides", base::Join({base::Error("x"), API(404), API(503)}),
       false},
      {"first API error in a join decides, other order", base::Join({API(502), API(404)}), true},
      {"network failure", base::Error("connect: connection refused"), true},
      {"cancelled", base::Wrap(base::ErrCanceled, "repo a/x"), true},
      {"scan limit", base::Error("51 workflow files; at most 50 are checked"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isTransient(c.err), c.transient);
  }
}

// Numbering from e1 lets the expected text show which errors were kept and in what order.
std::vector<base::Error> Errors(int n) {
  std::vector<base::Error> out;
  for (int i = 1; i <= n; ++i)
    out.push_back(base::Error(std::string("e").append(std::to_string(i))));
  return out;
}

TEST(JoinErrorsTest, CapsAtFiveLines) {
  EXPECT_FALSE(joinErrors({}));
  // Empty errors do not count: a list of nothing else joins to an empty error.
  EXPECT_FALSE(joinErrors({base::Error(), base::Error()}));
  EXPECT_EQ(joinErrors(Errors(1)).Text(), "e1");
  EXPECT_EQ(joinErrors(Errors(5)).Text(), "e1\ne2\ne3\ne4\ne5");
  // Six errors give five lines and a remainder of 6 - 5 = 1.
  EXPECT_EQ(joinErrors(Errors(6)).Text(), "e1\ne2\ne3\ne4\ne5\n... and 1 more");
  EXPECT_EQ(joinErrors(Errors(7)).Text(), "e1\ne2\ne3\ne4\ne5\n... and 2 more");
}

// joinErrors has to keep the causes, not just their text. Otherwise isTransient would find no
// GitHub answer in a joined 404 and call it transient.
TEST(JoinErrorsTest, CausesStayReachable) {
  auto joined = joinErrors({base::Error("x"), base::Wrap(API(403, true), "policy")});
  ASSERT_NE(base::As<fleet::APIError>(joined), nullptr);
  EXPECT_TRUE(base::As<fleet::APIError>(joined)->RateLimited);
}

TEST(ListFindingsTest, CapsAtFive) {
  std::vector<Finding> finds;
  for (int i = 1; i <= 6; ++i)
    finds.push_back(Finding{"w.yml", "issue_comment", "j" + std::to_string(i)});
  const std::string one = finds[0].String();
  EXPECT_EQ(listFindings({finds[0]}), one);
  EXPECT_EQ(listFindings({finds.begin(), finds.begin() + 5}),
            one + ", " + finds[1].String() + ", " + finds[2].String() + ", " + finds[3].String() +
                ", " + finds[4].String());
  // The capped list must equal the list of the first five plus the remainder, here 6 - 5 = 1.
  EXPECT_EQ(listFindings(finds), listFindings({finds.begin(), finds.begin() + 5}) + " and 1 more");
}

}  // namespace
}  // namespace skeldrin::publicguard::detail
