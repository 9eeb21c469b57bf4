/*
 * Puts the daemon's poll errors into words for the user. Sorting an error text is left to the
 * daemon's own fleet functions, so the app and the daemon can't disagree on its kind; this code
 * adds the titles and the conversion to and from severity numbers. Advice meant for the command
 * line is swapped separately, by replacing the daemon's fixed sentences within a longer text.
 */
#include "SkeldrinCore/status/problems.h"

#include <QStringView>
#include <array>
#include <cstddef>
#include <string_view>

#include "internal/fleet/token_advice.h"

namespace skeldrin::app {

int rawValue(PollProblem problem) {
  return static_cast<int>(problem);
}

std::optional<PollProblem> pollProblemFrom(int raw) {
  // The sign is tested before the cast, which would turn -1 into a huge index. With eight
  // problems, 7 is the last number accepted.
  if (raw < 0 || static_cast<std::size_t>(raw) >= allPollProblems.size()) return std::nullopt;
  return allPollProblems[static_cast<std::size_t>(raw)];
}

PollProblem classifyPollError(const QString& error) {
  return fleet::ClassifyPollError(error.toStdString());
}

PollProblem worstPollProblem(const QString& errors) {
  return fleet::WorstPollProblem(errors.toStdString());
}

QString title(PollProblem problem, const QString& target) {
  // The target is appended rather than filled into a placeholder, so a "%1" inside it would stay
  // as written.
  const auto around = [&](QStringView before, QStringView after) {
    QString text = before.toString();
    return text.append(target).append(after);
  };
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new problem. Until it has a title, it would get the general one after the switch, as transient
  // does.
  switch (problem) {
    case PollProblem::transient:
      break;
    case PollProblem::rateLimited:
      return around(u"GitHub is rate-limiting requests for ", u". Skeldrin waits and retries.");
    case PollProblem::notFound:
      return around(u"GitHub can't find ",
                    u", or the token can't see it. Check it in Settings \u203a Fleet.");
    case PollProblem::forbidden:
      return around(u"GitHub token is missing a permission for ", u". Open Settings \u203a Fleet.");
    case PollProblem::cannotReadRuns:
      return around(u"GitHub token can't read workflow runs for ",
                    u". Open Settings \u203a Fleet.");
    case PollProblem::cannotManageRunners:
      return around(u"GitHub token can't manage self-hosted runners for ",
                    u". Open Settings \u203a Fleet.");
    case PollProblem::samlSSO:
      return around(u"The GitHub token isn't authorized for ",
                    u"'s single sign-on. Authorize it on GitHub.");
    case PollProblem::badCredentials:
      return around(u"GitHub rejected the token for ", u". Reconnect it in Settings \u203a Fleet.");
  }
  return around(u"Can't check GitHub for ", u" right now. Skeldrin keeps retrying.");
}

QString inAppAdvice(QString daemonText) {
  struct Advice {
    std::string_view command;
    std::string_view app;
  };
  // The daemon's own sentences, from the one place it takes them.
  static constexpr std::array<Advice, 2> advice{{
      {fleet::StoreNewTokenAdvice,
       "Sign in to GitHub again with a token that has these permissions."},
      {fleet::RerunSetupAdvice, "sign in again in Settings \u203a Fleet to store a new token"},
  }};
  // Every occurrence is replaced, and the second sentence is searched for in the result of the
  // first replacement. A text with neither comes back unchanged.
  for (const Advice& a : advice)
    daemonText.replace(QString::fromUtf8(a.command.data(), qsizetype(a.command.size())),
                       QString::fromUtf8(a.app.data(), qsizetype(a.app.size())));
  return daemonText;
}

}  // namespace skeldrin::app
