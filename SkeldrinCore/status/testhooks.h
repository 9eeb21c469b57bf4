#pragma once

// What only the tests' builds take: update feeds and archives over http on loopback, and one
// more update key named at run time. The CMake option SKELDRIN_TEST_HOOKS compiles them in, and
// only the test presets turn it on; every other build refuses both, whatever its type.

#include <QByteArray>
#include <optional>

namespace skeldrin::app {

// Where the tests name the key their updates are signed with (the base64 text of its bytes).
inline constexpr const char* kTestUpdateKeyVariable = "SKELDRIN_TEST_RELEASE_PUBLIC_KEY";

// Whether http to this computer counts as safe where the app asks for https.
bool loopbackHTTPAllowed();
// The bytes of the key in kTestUpdateKeyVariable; none in a build without the hooks, or when
// the variable holds no base64 text.
std::optional<QByteArray> testUpdateKey();

}  // namespace skeldrin::app
