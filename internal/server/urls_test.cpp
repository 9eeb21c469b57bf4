/*
 * Holds the URL helpers to exact results for paths, origins, query strings and escapes. The path
 * and host tests loop over tables and print the input of a failing row, and the other rows still
 * run.
 */
#include "internal/server/urls.h"

#include <gtest/gtest.h>

namespace skeldrin::server {
namespace {

// A ".." at the root has nothing to remove and is dropped, so "/../../a" gives "/a".
TEST(CleanPath, RemovesDotsAndRepeatedSlashes) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "/"},
           {"/", "/"},
           {"a", "/a"},
           {"/a/b", "/a/b"},
           {"/a/b/", "/a/b/"},
           {"//a//b//", "/a/b/"},
           {"/a/./b", "/a/b"},
           {"/a/../b", "/b"},
           {"/../../a", "/a"},
           {"/a/..", "/"},
           {"/a/../", "/"},
           {"/static/x/../", "/static/"},
           {"/a/%2e%2e/b", "/a/%2e%2e/b"},  // escaped dots are a name, not a step up
           {"/.hidden", "/.hidden"},
           {"/a/...", "/a/..."},
       }) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

// "" means the URL parses but names no host, as with "mailto:x@y"; nullopt means it does not
// parse, as with a port that is not a number.
TEST(URLHost, HostOfOrigins) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:8825", "127.0.0.1:8825"},
           {"http://LOCALHOST:8825", "LOCALHOST:8825"},
           {"http://[::1]:8825", "[::1]:8825"},
           {"https://mac.local", "mac.local"},
           {"http://user:pw@host:1/path?q#f", "host:1"},
           {"null", ""},
           {"mailto:x@y", ""},
           {"http:///path", ""},
           {"http://a b", std::nullopt},
           {"http://[::1", std::nullopt},
           {"http://host:port", std::nullopt},
           {"://x", std::nullopt},
           {"http://h\x01", std::nullopt},
           {"http://%41", std::nullopt},
           {"http://a%zz", std::nullopt},
       }) {
    EXPECT_EQ(URLHost(c.in), c.want) << c.in;
  }
}

TEST(ParseQuery, DecodesPairsInOrder) {
  // "bad" goes for its malformed escape and "semi=1;x=2" as a whole for its semicolon. The empty
  // piece in "&&" gives no pair, while "flag" without "=" gives an empty value.
  auto q = ParseQuery("force=1&force=0&a+b=c%20d&bad=%zz&semi=1;x=2&&flag");
  std::vector<std::pair<std::string, std::string>> want = {
      {"force", "1"}, {"force", "0"}, {"a b", "c d"}, {"flag", ""}};
  EXPECT_EQ(q, want);
}

TEST(Unescape, RejectsMalformedEscapes) {
  EXPECT_EQ(Unescape("a%2Fb+c", false), "a/b+c");
  EXPECT_EQ(Unescape("a%2fb+c", true), "a/b c");
  EXPECT_EQ(Unescape("%4", false), std::nullopt);
  EXPECT_EQ(Unescape("%g0", false), std::nullopt);
  EXPECT_EQ(PathUnescape("/x%zz"), "/x%zz");
}

}  // namespace
}  // namespace skeldrin::server
