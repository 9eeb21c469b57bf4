#pragma once

// What a pool's poll error means for the user. The daemon writes these texts for its log (the
// failing call, GitHub's HTTP status and message); the app sorts them into a few problems, from
// least to most severe, each with a title that says what is wrong and what to do.

#include <QString>
#include <optional>

#include "internal/fleet/sentences.h"

namespace skeldrin::app {

// In order of severity: later cases are more severe and compare greater. The daemon's own
// kinds, read from its sentences by its own rules.
using PollProblem = fleet::PollProblem;
inline constexpr const auto& allPollProblems = fleet::AllPollProblems;
// The position in the severity order, 0 to 7.
int rawValue(PollProblem problem);
std::optional<PollProblem> pollProblemFrom(int raw);

// The problem one error text describes; transient when nothing in it is recognised.
PollProblem classifyPollError(const QString& error);
// The worst problem among the errors a pool's pollError joins.
PollProblem worstPollProblem(const QString& errors);
// What is wrong with the target ("owner/repo" or "org:<name>") and what to do about it.
QString title(PollProblem problem, const QString& target);

// A text of the daemon's (an error it reports, or setup's output) with its advice for the
// command line put as the app's way to do the same: a new token comes from signing in again.
QString inAppAdvice(QString daemonText);

}  // namespace skeldrin::app
