/*
 * Maps a bundle identifier to the service name and folder of its vault, and finds the app bundle
 * around a program by searching the path text and then reading that bundle's Info.plist. An
 * identifier that cannot be read stays empty, and IdentityFor answers an empty one with the ".cli"
 * pair. Nothing is kept between calls but the compiled pattern.
 */
#include "internal/vault/location.h"

#include <re2/re2.h>

#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace skeldrin::vault {
namespace {

const RE2& BundleIDPattern() {
  static const RE2 re(R"(<key>CFBundleIdentifier</key>\s*<string>([^<]+)</string>)");
  return re;
}

}  // namespace

bool Isolated() {
  const char* v = std::getenv("SKELDRIN_ISOLATED_STORE");
  return v != nullptr && std::string_view(v) == "1";
}

Identity IdentityFor(std::string_view bundleID, bool release) {
  const std::string service(ReleaseService);
  if (bundleID == ReleaseBundleID) {
    if (release) return {service, std::string(ReleaseBundleID)};
    return {service + ".dev", std::string(ReleaseBundleID) + ".dev"};
  }
  if (bundleID.empty()) return {service + ".cli", "com.skeldrin.cli"};
  // The closing dot keeps "com.skeldrin.application" out of this branch, while
  // "com.skeldrin.app.beta" enters it and gives "com.skeldrin.vault.beta".
  const std::string prefix = std::string(ReleaseBundleID) + ".";
  if (bundleID.starts_with(prefix)) {
    return {service + "." + std::string(bundleID.substr(prefix.size())), std::string(bundleID)};
  }
  return {service + "." + std::string(bundleID), std::string(bundleID)};
}

Bundle EnclosingBundle(std::string_view program) {
  constexpr std::string_view marker = ".app/Contents/";
  size_t at = program.rfind(marker);
  if (at == std::string_view::npos) return {};
  Bundle b;
  // The 4 keeps ".app": for "/a/X.app/Contents/MacOS/x" at is 4 and AppPath is "/a/X.app".
  b.AppPath = std::string(program.substr(0, at + 4));
  auto plist = base::ReadFile(b.AppPath + "/Contents/Info.plist", base::FileBytes(1 << 20));
  if (!plist) return b;
  std::string id;
  if (RE2::PartialMatch(*plist, BundleIDPattern(), &id))
    b.ID = std::string(base::TrimASCIISpace(id));
  return b;
}

}  // namespace skeldrin::vault
