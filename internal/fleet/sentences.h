#pragma once

// The daemon's sentences that the app reads back, each beside the rule that reads it: the daemon
// writes them for its log and status, and the app sorts them into what the user can do.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace skeldrin::fleet {

// A failed call's text for events and errors: a denial by GitHub (401 or 403, not a rate limit)
// says so and how to store a new token; any other error is its own text.
std::string DescribeAPIError(const base::Error& err);

// What one GitHub error means for the user, from least to most severe.
enum class PollProblem {
  transient,            // nothing recognised; the daemon keeps retrying
  rateLimited,          // GitHub is rate-limiting the token
  notFound,             // the target does not exist or the token cannot see it
  forbidden,            // the token lacks a permission for the target
  cannotReadRuns,       // the token cannot read the target's workflow runs
  cannotManageRunners,  // the token cannot manage the target's self-hosted runners
  samlSSO,              // the token is not authorized for the organisation's single sign-on
  badCredentials,       // GitHub rejects the token
};
inline constexpr std::array AllPollProblems{
    PollProblem::transient, PollProblem::rateLimited,    PollProblem::notFound,
    PollProblem::forbidden, PollProblem::cannotReadRuns, PollProblem::cannotManageRunners,
    PollProblem::samlSSO,   PollProblem::badCredentials};

// Whether a GitHub message, in any letter case, says a rate limit: the hourly and secondary
// limits ("rate limit") and the older words of the secondary one ("abuse detection").
bool SaysRateLimit(std::string_view message);

// The problem of one error text, in any letter case: the first "http NNN" code and the words of
// GitHub's answer and of the failing call. Transient when nothing in it is recognised.
PollProblem ClassifyPollError(std::string_view text);

// Between the errors a pool's pollError joins.
inline constexpr std::string_view PollErrorSeparator = "; ";
// The worst problem among the errors a text holds: those a pollError joins, or a command's
// output, one a line.
PollProblem WorstPollProblem(std::string_view text);
// The one rule for "GitHub refuses the token": one of the errors the text holds is
// badCredentials.
bool RejectsToken(std::string_view text);

// What the capacity plan allows: "this computer supports N sessions (limited by X)".
std::string CapacitySummary(int64_t maxSlots, std::string_view limitedBy);
// A plan that parks slots: the error of each parked slot (why is the summary), and the warning.
std::string OverCapacity(std::string_view why);
// Whether a slot's last error is the one it was parked with. Another error that quotes it is not.
bool IsOverCapacity(std::string_view slotError);

}  // namespace skeldrin::fleet
