#pragma once

// What a pool's poll error means for the user. The daemon writes these texts for its log (the
// failing call, GitHub's HTTP status and message); the app sorts them into a few problems, from
// least to most severe, each with a title that says what is wrong and what to do.

#include <QString>
#include <array>
#include <optional>

namespace skeldrin::app {

// In order of severity: later cases are more severe and compare greater.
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
inline constexpr std::array allPollProblems{
    PollProblem::transient, PollProblem::rateLimited,    PollProblem::notFound,
    PollProblem::forbidden, PollProblem::cannotReadRuns, PollProblem::cannotManageRunners,
    PollProblem::samlSSO,   PollProblem::badCredentials};
// The position in the severity order, 0 to 7.
int rawValue(PollProblem problem);
std::optional<PollProblem> pollProblemFrom(int raw);

// The problem one error text describes; transient when nothing in it is recognised.
PollProblem classifyPollError(const QString& error);
// What is wrong with the target ("owner/repo" or "org:<name>") and what to do about it.
QString title(PollProblem problem, const QString& target);

// A text of the daemon's (an error it reports, or setup's output) with its advice for the
// command line put as the app's way to do the same: a new token comes from signing in again.
QString inAppAdvice(QString daemonText);

}  // namespace skeldrin::app
