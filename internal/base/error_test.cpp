/*
 * Checks that an error's text, identity and payload survive wrapping, joining, formatting and
 * transport in a Result. The namespace-level errors act as sentinels that Is must find by node,
 * while Payload gives As a type to look for.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace skeldrin::base {
namespace {

const Error ErrSentinel("unknown slot");
const Error ErrOther("slot is running a job");

struct Payload {
  int status;
};

TEST(Error, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(Is(none, ErrSentinel));
  EXPECT_FALSE(Wrap(none, "context"));
  EXPECT_EQ(As<Payload>(none), nullptr);
}

TEST(Error, WrapKeepsContextInFrontAndTheCauseReachable) {
  // Only ErrSentinel becomes a cause; "mini-1" is merely printed.
  Error e = Errorf("recycle {}: {}", "mini-1", ErrSentinel);
  EXPECT_EQ(e.Text(), "recycle mini-1: unknown slot");
  Error outer = Wrap(Wrap(e, "request"), "api");
  EXPECT_EQ(outer.Text(), "api: request: recycle mini-1: unknown slot");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_FALSE(Is(outer, ErrOther));
  // Same text is not the same error.
  EXPECT_FALSE(Is(outer, Error("unknown slot")));
  // A copy of a sentinel keeps its identity.
  Error copy = ErrSentinel;
  EXPECT_TRUE(Is(outer, copy));
}

TEST(Error, FormatsWithoutCausesWhenNoErrorIsPassed) {
  // A std::string argument supplies text but no cause, so Errorf takes its branch without causes.
  Error e = Errorf("read config {}: {}", "/x", std::string("boom"));
  EXPECT_EQ(e.Text(), "read config /x: boom");
  EXPECT_TRUE(e.Causes().empty());
}

TEST(Error, PayloadFoundThroughWrapsAndJoins) {
  Error api = Error::WithPayload(Payload{403}, "github GET /x: HTTP 403: no");
  Error joined = Join({Error("first"), Errorf("poll: {}", api)});
  // The wrapped error is a temporary, yet p stays valid afterwards because api still shares the
  // node that owns the payload.
  const Payload* p = As<Payload>(Wrap(joined, "pass"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 403);
  EXPECT_EQ(As<int>(joined), nullptr);
}

TEST(Error, JoinListsTextsOnePerLineSkippingEmpties) {
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
  Error j = Join({Error(), Error("a"), Error(), ErrSentinel});
  EXPECT_EQ(j.Text(), "a\nunknown slot");
  EXPECT_TRUE(Is(j, ErrSentinel));
  // j enters as a single cause with its two-line text, so the sentinel is now found two levels
  // down.
  Error nested = Join({j, Error("c")});
  EXPECT_EQ(nested.Text(), "a\nunknown slot\nc");
  EXPECT_TRUE(Is(nested, ErrSentinel));
}

TEST(Error, ResultCarriesIt) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Errorf("parse: {}", ErrOther));
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  auto r = f(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrOther));
  EXPECT_EQ(fmt::format("{}", r.error()), "parse: slot is running a job");
}

}  // namespace
}  // namespace skeldrin::base
