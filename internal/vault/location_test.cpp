/*
 * Checks the identity table with plain strings and the bundle search against small app folders
 * written below a temporary folder. The programs named in the paths are never created, since
 * EnclosingBundle works on the path text and opens only Info.plist. Where a test writes no plist,
 * it covers the missing file.
 */
#include "internal/vault/location.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp/temp.h"

namespace skeldrin::vault {
namespace {

namespace fs = std::filesystem;

struct IdentityCase {
  std::string bundle;
  bool release;
  Identity want;
};

// The release flag changes the answer only for the exact release identifier. The last row begins
// with that identifier but has no dot after it, so it counts as a foreign app and keeps its full
// name in the service.
TEST(IdentityFor, Table) {
  const std::vector<IdentityCase> cases = {
      {"com.skeldrin.app", true, {"com.skeldrin.vault", "com.skeldrin.app"}},
      {"com.skeldrin.app", false, {"com.skeldrin.vault.dev", "com.skeldrin.app.dev"}},
      {"", true, {"com.skeldrin.vault.cli", "com.skeldrin.cli"}},
      {"", false, {"com.skeldrin.vault.cli", "com.skeldrin.cli"}},
      {"com.skeldrin.app.dev", true, {"com.skeldrin.vault.dev", "com.skeldrin.app.dev"}},
      {"com.skeldrin.app.beta", false, {"com.skeldrin.vault.beta", "com.skeldrin.app.beta"}},
      {"org.example.runner", true, {"com.skeldrin.vault.org.example.runner", "org.example.runner"}},
      {"com.skeldrin.application",
       true,
       {"com.skeldrin.vault.com.skeldrin.application", "com.skeldrin.application"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle + (c.release ? " release" : " developer"));
    EXPECT_EQ(IdentityFor(c.bundle, c.release), c.want);
  }
}

class BundleTest : public ::testing::Test {
 protected:
  void WritePlist(const fs::path& app, const std::string& text) {
    fs::create_directories(app / "Contents");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(app / "Contents" / "Info.plist") << text;
  }

  // Declared before dir, whose initialiser calls tmp_.path(): members are initialised in
  // declaration order.
  testsupport::TempDir tmp_{"vault-bundle"};
  fs::path dir = tmp_.path();
};

// The newline and tab between key and string match the pattern's \s*; the space and newline around
// the identifier are captured with it and trimmed afterwards.
TEST_F(BundleTest, ReadsTheIdentifierOfTheEnclosingApp) {
  fs::path app = dir / "Skeldrin.app";
  WritePlist(
      app,
      "<?xml version=\"1.0\"?>\n<plist><dict>\n  <key>CFBundleName</key><string>x</string>\n"
      "  <key>CFBundleIdentifier</key>\n\t<string> com.skeldrin.app\n</string>\n</dict></plist>\n");
  Bundle b = EnclosingBundle((app / "Contents/Resources/bin/skeldrin").string());
  EXPECT_EQ(b.AppPath, app.string());
  EXPECT_EQ(b.ID, "com.skeldrin.app");
}

TEST_F(BundleTest, TheInnermostAppCounts) {
  fs::path outer = dir / "Outer.app";
  fs::path inner = outer / "Contents/Helpers/Inner.app";
  WritePlist(outer, "<key>CFBundleIdentifier</key><string>org.outer</string>");
  WritePlist(inner, "<key>CFBundleIdentifier</key><string>org.inner</string>");
  // This path holds ".app/Contents/" twice, and the search from the end takes the second.
  Bundle b = EnclosingBundle((inner / "Contents/MacOS/Inner").string());
  EXPECT_EQ(b, (Bundle{inner.string(), "org.inner"}));
}

TEST_F(BundleTest, MissingOrUnreadableIdentifier) {
  fs::path app = dir / "Skeldrin.app";
  std::string program = (app / "Contents/Resources/bin/skeldrin").string();
  // AppPath comes from the path alone, so it is filled in even when no identifier can be read.
  EXPECT_EQ(EnclosingBundle(program), (Bundle{app.string(), ""})) << "no Info.plist";
  WritePlist(app, "bplist00\x01\x02 binary");
  EXPECT_EQ(EnclosingBundle(program), (Bundle{app.string(), ""})) << "not XML";
}

TEST(EnclosingBundle, OutsideAnyBundle) {
  EXPECT_EQ(EnclosingBundle("/usr/local/bin/skeldrin"), Bundle{});
  EXPECT_EQ(EnclosingBundle("/opt/Skeldrin.app/skeldrin"), Bundle{}) << "no Contents folder";
}

}  // namespace
}  // namespace skeldrin::vault
