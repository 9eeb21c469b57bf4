// Texts of the guard: check names, finding lines, capped lists and failure classes.

#include <fmt/format.h>

#include "internal/fleet/fleet.h"
#include "internal/publicguard/detail.h"
#include "internal/publicguard/publicguard.h"

namespace skeldrin::publicguard {

namespace {
constexpr std::string_view kWebOrigin = "https://github.com";
}  // namespace

std::string_view ToString(Check c) {
  switch (c) {
    case Check::None:
      return "";
    case Check::Unknown:
      return "unknown";
    case Check::OK:
      return "ok";
    case Check::Weak:
      return "weak";
    case Check::Risky:
      return "risky";
  }
  // Reached by a value that no case names, which then reads the same as None.
  return "";
}

std::string Finding::String() const {
  return fmt::format("{}: job {} runs on self-hosted runners and is triggered by {}", File,
                     base::Quote(Job), Trigger);
}

// Works on a copy, so the caller's list stays as it was; the public label goes last, behind the
// base labels in their order.
std::vector<std::string> Labels(std::span<const std::string> base, bool isPublic) {
  std::vector<std::string> out(base.begin(), base.end());
  if (isPublic) out.emplace_back(PublicLabel);
  return out;
}

std::string SettingsURL(std::string_view fullName) {
  return fmt::format("{}/{}/settings/actions", kWebOrigin, fullName);
}

namespace detail {

// An error that carries no fleet::APIError counts as transient. One that does is transient when
// rate limited, whatever its status, or from status 500 up: 503 is, a plain 404 is not.
bool isTransient(const base::Error& err) {
  if (!err) return false;
  if (const auto* api = base::As<fleet::APIError>(err)) {
    return api->RateLimited || api->Status >= 500;
  }
  return true;
}

// With maxListed + 2 findings, the first maxListed are joined by commas and " and 2 more" follows;
// no findings give an empty string.
std::string listFindings(const std::vector<Finding>& finds) {
  std::string out;
  for (size_t i = 0; i < finds.size() && i < maxListed; ++i) {
    if (i > 0) out += ", ";
    out += finds[i].String();
  }
  if (finds.size() > maxListed) out += fmt::format(" and {} more", finds.size() - maxListed);
  return out;
}

base::Error faultOf(std::string text, std::string fix) {
  return base::Error::WithPayload(workflowFault{std::move(fix)}, std::move(text));
}

base::Error joinErrors(std::vector<base::Error> errs) {
  // Empty errors go first, so they neither use up the cap nor count in "more".
  std::erase_if(errs, [](const base::Error& e) { return !e; });
  if (errs.size() > maxListed) {
    // Taken before the resize, which would make the difference zero.
    const size_t more = errs.size() - maxListed;
    errs.resize(maxListed);
    errs.push_back(base::Error(fmt::format("... and {} more", more)));
  }
  return base::Join(std::move(errs));
}

}  // namespace detail
}  // namespace skeldrin::publicguard
