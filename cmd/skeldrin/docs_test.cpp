// The daemon's and the app's texts send users to pages under docs/: each page must exist.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace skeldrin::cmd {
namespace {

namespace fs = std::filesystem;

TEST(Docs, EveryPageTheTextsNameExists) {
  // This file lies in cmd/skeldrin of the source tree.
  const fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path();
  ASSERT_TRUE(fs::is_directory(root / "docs")) << root;
  static const RE2 page(R"((docs/[A-Za-z0-9_./-]+\.md))");
  std::set<std::string> named;
  for (const char* dir : {"cmd", "internal", "SkeldrinCore", "Skeldrin"}) {
    if (!fs::is_directory(root / dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".qml")) continue;
      if (e.path().stem().string().ends_with("_test")) continue;
      std::ostringstream text;
      text << std::ifstream(e.path()).rdbuf();
      const std::string s = text.str();
      re2::StringPiece in(s);
      std::string found;
      while (RE2::FindAndConsume(&in, page, &found))
        named.insert(found);
    }
  }
  // setup's --allow-public and the public-repository refusals name one.
  EXPECT_THAT(named, ::testing::Contains("docs/SECURITY-RUNNERS.md"));
  for (const std::string& p : named) {
    EXPECT_TRUE(fs::is_regular_file(root / p)) << p << " is named but not in the repository";
  }
}

}  // namespace
}  // namespace skeldrin::cmd
