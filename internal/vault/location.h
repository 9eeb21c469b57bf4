#pragma once

#include <string>
#include <string_view>

namespace skeldrin::vault {

// Which vault item and file a program uses: the Secret Service item's service attribute, and the
// folder inside the user's data folder that holds vault.json.
struct Identity {
  std::string Service;
  std::string Dir;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The app bundle that encloses a program; both fields are empty outside any bundle.
struct Bundle {
  std::string AppPath;
  std::string ID;
  friend bool operator==(const Bundle&, const Bundle&) = default;
};

// The release app's bundle identifier.
inline constexpr std::string_view ReleaseBundleID = "com.skeldrin.app";
// The release app's vault service, shared by the app and the daemon inside it.
inline constexpr std::string_view ReleaseService = "com.skeldrin.vault";

// SKELDRIN_ISOLATED_STORE is "1": tests and tours keep away from the user's real stores.
bool Isolated();

// The same table the app uses, so both programs of one bundle meet in one item.
Identity IdentityFor(std::string_view bundleID, bool release);

// The bundle whose ".app/Contents/" holds program, with the identifier from its Info.plist.
Bundle EnclosingBundle(std::string_view program);

}  // namespace skeldrin::vault
