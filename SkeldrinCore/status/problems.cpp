#include "SkeldrinCore/status/problems.h"

#include <QRegularExpression>
#include <QStringView>
#include <array>
#include <initializer_list>
#include <string_view>

#include "SkeldrinCore/status/raw_value.h"
#include "internal/fleet/token_advice.h"

namespace skeldrin::app {

namespace {

bool containsAny(const QString& text, std::initializer_list<QStringView> words) {
  for (QStringView w : words) {
    if (text.contains(w)) return true;
  }
  return false;
}

// The first "http NNN" status code of a lower-cased text.
std::optional<int> firstHTTPCode(const QString& lowered) {
  static const QRegularExpression code(QStringLiteral(R"(http (?<code>[0-9]{3})\b)"),
                                       QRegularExpression::UseUnicodePropertiesOption);
  const QRegularExpressionMatch m = code.match(lowered);
  if (!m.hasMatch()) return std::nullopt;
  bool ok = false;
  const int value = m.captured(u"code").toInt(&ok);
  return ok ? std::optional(value) : std::nullopt;
}

// A 403 or an inaccessible resource: which permission the token lacks.
PollProblem permissionProblem(const QString& lowered) {
  if (lowered.contains(u"saml")) return PollProblem::samlSSO;
  if (containsAny(lowered, {u"active runs", u"workflow runs", u"/actions/runs"}))
    return PollProblem::cannotReadRuns;
  if (containsAny(lowered, {u"list runners", u"/actions/runners"}))
    return PollProblem::cannotManageRunners;
  return PollProblem::forbidden;
}

}  // namespace

int rawValue(PollProblem problem) {
  return static_cast<int>(problem);
}

std::optional<PollProblem> pollProblemFrom(int raw) {
  return fromRawValue(allPollProblems, raw);
}

PollProblem classifyPollError(const QString& error) {
  const QString lowered = error.toLower();
  const std::optional<int> code = firstHTTPCode(lowered);
  // The order matters: a 401 or 429 wins over every word, "rate limit" over a 401, and
  // "bad credentials" over a 403 or 404.
  if (code == 429 || lowered.contains(u"rate limit")) return PollProblem::rateLimited;
  if (code == 401 || lowered.contains(u"bad credentials")) return PollProblem::badCredentials;
  if (code) {
    if (*code == 403) return permissionProblem(lowered);
    if (*code == 404) return PollProblem::notFound;
    return PollProblem::transient;
  }
  if (lowered.contains(u"resource not accessible")) return permissionProblem(lowered);
  return PollProblem::transient;
}

QString title(PollProblem problem, const QString& target) {
  const auto around = [&](QStringView before, QStringView after) {
    QString text = before.toString();
    return text.append(target).append(after);
  };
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
  for (const Advice& a : advice)
    daemonText.replace(QString::fromUtf8(a.command.data(), qsizetype(a.command.size())),
                       QString::fromUtf8(a.app.data(), qsizetype(a.app.size())));
  return daemonText;
}

}  // namespace skeldrin::app
