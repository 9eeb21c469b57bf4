/*
 * Writes the daemon's error and capacity sentences and sorts such texts back into a PollProblem.
 * WorstPollProblem cuts a text into single errors, ClassifyPollError lower-cases each and judges
 * it by status code and known phrases, and the highest enum value wins. Changing a phrase on the
 * writing side can therefore change what the reading side makes of it.
 */
#include "internal/fleet/sentences.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "internal/fleet/fleet.h"
#include "internal/fleet/token_advice.h"

namespace skeldrin::fleet {

namespace {

constexpr std::string_view kOverCapacity = "over capacity: ";

// Changes ASCII letters only, so the result ignores the locale and other bytes, such as UTF-8
// letters, pass through as they are.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(
      words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// The first "http NNN" status code of a lower-cased text: exactly three digits.
std::optional<int> firstHTTPCode(std::string_view lower) {
  // The word boundary rejects longer numbers: "http 4031" gives no code.
  static const RE2 code(R"(http ([0-9]{3})\b)");
  int value = 0;
  if (!RE2::PartialMatch(lower, code, &value)) return std::nullopt;
  return value;
}

// A 403 or an inaccessible resource: which permission the token lacks.
PollProblem permissionProblem(std::string_view lower) {
  // Comes first because such a denial can also name /actions/runners, which would match below.
  if (lower.find("saml") != std::string_view::npos) return PollProblem::samlSSO;
  if (containsAny(lower, {"active runs", "workflow runs", "/actions/runs"}))
    return PollProblem::cannotReadRuns;
  if (containsAny(lower, {"list runners", "/actions/runners"}))
    return PollProblem::cannotManageRunners;
  return PollProblem::forbidden;
}

}  // namespace

std::string DescribeAPIError(const base::Error& err) {
  if (IsAuthError(err)) {
    return fmt::format("GitHub denied access: {} (check token permissions; {})", err.Text(),
                       RerunSetupAdvice);
  }
  return err.Text();
}

bool SaysRateLimit(std::string_view message) {
  return containsAny(lowered(message), {"rate limit", "abuse detection"});
}

PollProblem ClassifyPollError(std::string_view text) {
  const std::string lower = lowered(text);
  const std::optional<int> code = firstHTTPCode(lower);
  // The order matters: a 401 or 429 wins over every word, a rate limit's words over a 401, and
  // "bad credentials" over a 403 or 404.
  if (code == 429 || SaysRateLimit(lower)) return PollProblem::rateLimited;
  if (code == 401 || lower.find("bad credentials") != std::string::npos)
    return PollProblem::badCredentials;
  // With a status known, other words no longer count: a 502 stays transient even if it says
  // "resource not accessible".
  if (code) {
    if (*code == 403) return permissionProblem(lower);
    if (*code == 404) return PollProblem::notFound;
    return PollProblem::transient;
  }
  if (lower.find("resource not accessible") != std::string::npos) return permissionProblem(lower);
  return PollProblem::transient;
}

PollProblem WorstPollProblem(std::string_view text) {
  PollProblem worst = PollProblem::transient;
  while (true) {
    const size_t line = text.find('\n');
    const size_t joint = text.find(PollErrorSeparator);
    // npos is the largest size_t, so min finds the nearer joint, or npos when this is the last
    // error.
    const size_t end = std::min(line, joint);
    // DescribeAPIError's hint holds "; " itself, so a denial is cut in two; its tail reads as
    // transient and cannot lower the maximum.
    worst = std::max(worst, ClassifyPollError(text.substr(0, end)));
    if (end == std::string_view::npos) return worst;
    text.remove_prefix(end + (end == line ? 1 : PollErrorSeparator.size()));
  }
}

bool RejectsToken(std::string_view text) {
  return WorstPollProblem(text) == PollProblem::badCredentials;
}

std::string CapacitySummary(int64_t maxSlots, std::string_view limitedBy) {
  return fmt::format("this computer supports {} sessions (limited by {})", maxSlots, limitedBy);
}

std::string OverCapacity(std::string_view why) {
  return std::string(kOverCapacity) + std::string(why);
}

bool IsOverCapacity(std::string_view slotError) {
  return slotError.starts_with(kOverCapacity);
}

}  // namespace skeldrin::fleet
