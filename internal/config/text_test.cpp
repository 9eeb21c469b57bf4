#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/config/internal.h"

namespace skeldrin::config::detail {
namespace {

TEST(SanitizeName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Anns-MacBook-Pro", "anns-macbook-pro"},
      {"Web.App", "web-app"},
      {"build_box-01", "build_box-01"},
      {"--edge--", "edge"},
      {"!!!", "mac"},
      {"", "mac"},
      {"\xc3\x84\xc3\x96\xc3\x9c", "mac"},  // ÄÖÜ: letters outside the kept set
      {"a\xe2\x82\xac"
       "b",
       "a-b"},  // one multi-byte character, one hyphen
      {"a\xff\xfe"
       "b",
       "a--b"},  // each invalid byte is one character
      {"\xe2\x84\xaa"
       "elvin",
       "kelvin"},                       // the Kelvin sign lower-cases to k
      {"\xc4\xb0stanbul", "istanbul"},  // so does the dotted capital I, to i
      {std::string(40, 'a'), std::string(30, 'a')},
      {std::string(29, 'a') + ".b", std::string(29, 'a') + "-"},  // the cut may end in "-"
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(sanitizeName(in), want) << in;
}

TEST(NamePrefixFromHost, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Anns-MacBook-Pro.local", "anns-macbook-pro"},
      {"Anns-MacBook-Pro.LOCAL", "anns-macbook-pro-local"},  // the suffix is case-sensitive
      {"ci.example.com", "ci-example-com"},
      {".local", "mac"},
      {"***.local", "mac"},
      {std::string(35, 'x') + ".local", std::string(30, 'x')},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(namePrefixFromHost(in), want) << in;
}

TEST(FormatFloat, MessagesAndFile) {
  struct Case {
    double v;
    std::string message, file;
  };
  const std::vector<Case> cases = {
      {0.25, "0.25", "0.25"},
      {4, "4", "4"},
      {1024, "1024", "1024"},
      {100000, "100000", "100000"},
      {1e6, "1e+06", "1000000"},
      {123456.5, "123456.5", "123456.5"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1e-7, "1e-07", "1e-7"},
      {1.5e-12, "1.5e-12", "1.5e-12"},
      {1e21, "1e+21", "1e+21"},
      {1e20, "1e+20", "100000000000000000000"},
      {0, "0", "0"},
      {-2, "-2", "-2"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFloat(c.v), c.message) << c.message;
    EXPECT_EQ(formatFloatJSON(c.v), c.file) << c.file;
  }
}

}  // namespace
}  // namespace skeldrin::config::detail

namespace skeldrin::config {
namespace {

// setup and the app both split with this; the white space trimmed is all of Unicode's, so a
// label pasted with a tab or a no-break space around it is the same label on both sides.
TEST(SplitLabels, Table) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {" , ,", {}},
      {"mac", {"mac"}},
      {" gpu ,arm64,,  big disk ", {"gpu", "arm64", "big disk"}},
      {"a,a", {"a", "a"}},
      {"\tgpu\n,\varm\f", {"gpu", "arm"}},
      {"\xC2\xA0gpu\xE3\x80\x80,\xE2\x80\x83"
       "arm",
       {"gpu", "arm"}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(SplitLabels(in), want) << in;
  }
}

}  // namespace
}  // namespace skeldrin::config
