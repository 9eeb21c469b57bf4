#pragma once

// What a GitHub token needs and how to store a new one: the daemon prints these texts and the
// app reads them back (to ask for the same permissions, and to put its own way in place of the
// command line), so both take them from here.

#include <array>
#include <string_view>

namespace skeldrin::fleet {

// The fine-grained token permissions a repository target needs.
inline constexpr std::array<std::string_view, 2> RepoPermissions = {"Administration: read & write",
                                                                    "Actions: read"};
// The fine-grained token permission an organisation target needs; each watched repository needs
// WatchedRepoPermission as well.
inline constexpr std::string_view OrgPermission = "Self-hosted runners: read & write";
inline constexpr std::string_view WatchedRepoPermission = "Actions: read";
// The classic token (and gh) scopes.
inline constexpr std::string_view RepoScope = "repo";
inline constexpr std::string_view OrgScope = "admin:org";

// The daemon's advice after a denial; the app shows its own way in their place.
inline constexpr std::string_view StoreNewTokenAdvice =
    "Store a new token with `skeldrin setup ... --force --token-stdin` (a running daemon picks it "
    "up on its next retry).";
inline constexpr std::string_view RerunSetupAdvice = "re-run `skeldrin setup` to store a new token";

}  // namespace skeldrin::fleet
