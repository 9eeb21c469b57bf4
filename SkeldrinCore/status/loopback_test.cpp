/*
 * Checks the rules that tell this computer's addresses from others, on bare hosts, on whole URLs
 * and on pairs of daemon addresses. Each test walks a table of inputs with their expected answers,
 * so a new spelling is covered by one new row. Hosts are judged under both name sets, URLs under
 * the default exact one, and pairs in both orders. The assertions sit in shared loops, so
 * SCOPED_TRACE puts the row's input into a failure.
 */
#include "SkeldrinCore/status/loopback.h"

#include <gtest/gtest.h>

namespace skeldrin::app {
namespace {

TEST(LoopbackTest, TheFourLoopbackNamesInAnyCaseAndForAPhoneEveryFormOfThisComputer) {
  struct Case {
    const char* host;
    bool exact;
    bool forPhone;
  };
  // Wherever exact is true, forPhone is too, since the four names are tried first in both modes.
  // "127.example.net" counts for a phone by its prefix alone, which "1127.0.0.1" lacks. One root
  // dot is dropped: "localhost." matches, while "localhost.." leaves "localhost." and fails.
  // "[::1" keeps its lone bracket and parses as no address.
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"::1", true, true},
      {"[::1]", true, true},
      {"localhost", true, true},
      {"LocalHost", true, true},
      {"LOCALHOST", true, true},
      {"127.0.0.2", false, true},
      {"127.1", false, true},
      {"127.example.net", false, true},
      // A phone cannot open these either: other spellings of loopback and the unspecified
      // addresses.
      {"0.0.0.0", false, true},
      {"::", false, true},
      {"[::]", false, true},
      {"::ffff:127.0.0.1", false, true},
      {"[::ffff:127.0.0.1]", false, true},
      {"::ffff:7f00:2", false, true},
      {"::ffff:0.0.0.0", false, true},
      {"0:0:0:0:0:0:0:1", false, true},
      {"localhost.", false, true},
      {"LOCALHOST.", false, true},
      {"127.0.0.1.", false, true},
      {"localhost.localdomain", false, false},
      {"localhost..", false, false},
      {"::2", false, false},
      {"::ffff:10.0.0.5", false, false},
      {"0.0.0.1", false, false},
      {"[::1", false, false},
      {" localhost", false, false},
      {"10.0.0.5", false, false},
      {"1127.0.0.1", false, false},
      {"studio.local", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLoopbackHost(c.host), c.exact);
    EXPECT_EQ(isLoopbackHost(c.host, LoopbackNames::forPhone), c.forPhone);
  }
}

TEST(LoopbackTest, URLsByTheirHost) {
  struct Case {
    const char* url;
    bool loopback;
  };
  // The whole host is compared, not its beginning, so 127.0.0.1.example.net is another machine.
  // Port and path play no part; the last two rows fail on their empty host.
  const Case cases[] = {
      {"http://127.0.0.1:8825", true},
      {"http://127.0.0.1:8825/x/api/status", true},
      {"http://[::1]:8825", true},
      {"https://LOCALHOST:8825/", true},
      {"http://localhost", true},
      {"http://10.0.0.5:8825", false},
      {"http://127.0.0.1.example.net:8825", false},
      {"http://[::2]:8825", false},
      {"http://studio.local:8825", false},
      {"localhost:8825", false},  // the scheme is "localhost" and there is no host
      {"file:///tmp/x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isLoopbackURL(QUrl(QString::fromUtf8(c.url))), c.loopback);
  }
}

// The last status of the fleet the app watches stands for the service's daemon only when both
// addresses reach it.
TEST(LoopbackTest, SameDaemonAddress) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // A missing port counts as 80. Numeric hosts are compared as parsed addresses, which makes
  // fe80:0::1 equal to fe80::1; names are compared without regard to case.
  const Case cases[] = {
      {"http://127.0.0.1:8825", "http://localhost:8825/", true},
      {"http://[::1]:8825", "http://127.0.0.1:8825", true},
      {"http://127.0.0.1:8825", "http://127.0.0.1:8826", false},
      {"http://127.0.0.1:80", "http://127.0.0.1", true},
      {"http://10.0.0.5:8825", "http://10.0.0.5:8825", true},
      {"http://10.0.0.5:8825", "http://127.0.0.1:8825", false},
      {"http://[fe80:0::1]:8825", "http://[fe80::1]:8825", true},
      {"http://Studio.local:8825", "http://studio.local:8825", true},
      {"http://studio.local:8825", "http://other.local:8825", false},
      {"", "http://127.0.0.1:8825", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    const QUrl a(QString::fromUtf8(c.a));
    const QUrl b(QString::fromUtf8(c.b));
    EXPECT_EQ(sameDaemonAddress(a, b), c.same);
    // The order must not matter, although only the first address decides whether hosts are
    // compared as numbers or as names.
    EXPECT_EQ(sameDaemonAddress(b, a), c.same);
  }
}

}  // namespace
}  // namespace skeldrin::app
