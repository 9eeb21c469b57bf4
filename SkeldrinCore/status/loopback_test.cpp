#include "SkeldrinCore/status/loopback.h"

#include <gtest/gtest.h>

namespace skeldrin::app {
namespace {

TEST(LoopbackTest, TheFourLoopbackNamesInAnyCaseAndForAPhoneEvery127Host) {
  struct Case {
    const char* host;
    bool exact;
    bool any127;
  };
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
      {"0.0.0.0", false, false},
      {"localhost.", false, false},
      {"localhost.localdomain", false, false},
      {"::2", false, false},
      {"::ffff:127.0.0.1", false, false},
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
    EXPECT_EQ(isLoopbackHost(c.host, LoopbackNames::any127Host), c.any127);
  }
}

TEST(LoopbackTest, URLsByTheirHost) {
  struct Case {
    const char* url;
    bool loopback;
  };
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

}  // namespace
}  // namespace skeldrin::app
