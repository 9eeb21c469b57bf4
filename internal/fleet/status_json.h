#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/fleet/fleet.h"

namespace skeldrin::fleet {

// The JSON form of a target: "kind", "owner", and "repo" unless it is empty.
nlohmann::ordered_json ToJSON(const Target& t);

// The status document: keys in their fixed order, optional texts left out when empty, every list
// present ([] when empty), unset times as the zero time. Times from the daemon's clock carry the
// machine's local offset at that instant; a workflow run's times (GitHub's) are written in UTC.
nlohmann::ordered_json ToJSON(const Status& s);

// ToJSON(s) as compact text. Invalid UTF-8 in any text is replaced, never an error.
std::string EncodeStatus(const Status& s);

// A status is tens of KiB; a document larger than this is no daemon's.
inline constexpr size_t kMaxStatusBytes = 16 << 20;

// Reads a status document of at most maxBytes (base::ReadJSON's bounds). Unknown keys are
// ignored, null counts as absent, and a time before the year 2000 reads as the zero time.
base::Result<Status> ParseStatus(std::string_view text, size_t maxBytes);

}  // namespace skeldrin::fleet
