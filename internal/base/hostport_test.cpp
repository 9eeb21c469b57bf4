/*
 * Holds host:port splitting and joining to fixed examples: which texts split and into what, which
 * are refused and with which message. The last test ties both directions together by splitting an
 * address that was just joined.
 */
#include "internal/base/hostport.h"

#include <gtest/gtest.h>

namespace skeldrin::base {
namespace {

TEST(SplitHostPort, Splits) {
  struct Case {
    std::string in, host, port;
  };
  for (const Case& c : std::vector<Case>{
           {"localhost:8825", "localhost", "8825"},
           {"127.0.0.1:80", "127.0.0.1", "80"},
           {"0.0.0.0:8825", "0.0.0.0", "8825"},
           {"[::1]:8825", "::1", "8825"},
           {"[fe80::1%lo]:1", "fe80::1%lo", "1"},
           {":8825", "", "8825"},
           {"host:", "host", ""},
           {"[::1]:", "::1", ""},
       }) {
    auto r = SplitHostPort(c.in);
    // An assert, not an expect, as the lines below dereference r; r.error() in the message is
    // evaluated only on failure.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
}

TEST(SplitHostPort, Refuses) {
  struct Case {
    std::string in, err;
  };
  // For "::1" the last colon leaves ":" as the host, which still holds a colon. The empty text
  // must fail on the search for a colon, before its first character is looked at.
  for (const Case& c : std::vector<Case>{
           {"localhost", "missing port in address"},
           {"::1", "too many colons in address"},
           {"a:b:c", "too many colons in address"},
           {"", "missing port in address"},
           {"[::1]", "missing port in address"},
           {"[::1", "missing ']' in address"},
           {"[::1]x:80", "missing port in address"},
           {"[::1]:80:90", "too many colons in address"},
           {"a[b:80", "unexpected '[' in address"},
           {"ab]:80", "unexpected ']' in address"},
       }) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "8825"), "127.0.0.1:8825");
  EXPECT_EQ(JoinHostPort("::1", "8825"), "[::1]:8825");
  EXPECT_EQ(JoinHostPort("", "8825"), ":8825");
  auto back = SplitHostPort(JoinHostPort("fe80::1", "9"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->host, "fe80::1");
}

}  // namespace
}  // namespace skeldrin::base
