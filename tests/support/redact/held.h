#pragma once

// The held-secret property: no run of 8 characters of a secret a redactor holds survives a text,
// however another tool wrote it there (split over its own prefixed lines, with codes, borders or
// invisible characters between, in another case, base64-encoded at any alignment,
// percent-encoded, in JSON's or HTML's escapes).

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/redact/floor.h"

namespace skeldrin::redact::testing {

// The first of count texts drawn from seed in which a run of a held secret survives clean: its
// seed, the smallest text that still fails and the run; nullopt when none does.
std::optional<std::string> HeldSecretsGo(const Program& clean, uint64_t seed, size_t count);

}  // namespace skeldrin::redact::testing
