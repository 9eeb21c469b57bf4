#pragma once

// Helpers of the publicguard package, shared between its files and its tests.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/publicguard/publicguard.h"

namespace skeldrin::publicguard::detail {

// Items or errors named in one message at most.
inline constexpr size_t maxListed = 5;

// Whether a failed read may pass by itself: the first GitHub answer inside err decides (a rate
// limit or a 5xx status), and an error without any GitHub answer (network, time-out,
// cancellation, the scan's own limits) always may. An empty error is not transient.
bool isTransient(const base::Error& err);

// The finding texts joined with ", ", at most maxListed, then " and N more".
std::string listFindings(const std::vector<Finding>& finds);

// Carried by a failure of the scan itself (a workflow file that does not parse, or one past its
// limits): what the repository's owner changes so that the scan can read it. Such a failure
// is no matter of the token's permissions.
struct workflowFault {
  std::string fix;
};

// An error with text that carries fix.
base::Error faultOf(std::string text, std::string fix);

// One error with a line per error, at most maxListed, then "... and N more"; empty for none.
base::Error joinErrors(std::vector<base::Error> errs);

}  // namespace skeldrin::publicguard::detail
