/*
 * Converts the fleet's enums to and from their texts, reads and checks GitHub targets, and sorts
 * failed GitHub calls into authentication errors and rate limits. One constant table per enum
 * serves both directions, so a text and its value stay in step. ParseTarget trims its input,
 * splits it by form, then checks characters before length, and its errors quote the trimmed text.
 * The classifiers look for an APIError payload, not at the error's wording. The functions keep no
 * state between calls.
 */
#include "internal/fleet/fleet.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/base/format.h"

namespace skeldrin::fleet {

// Matched with base::Is by identity, not by text: wrap these very objects, since a new Error with
// the same words does not match.
const base::Error ErrUnknownSlot("unknown slot");
const base::Error ErrSlotBusy("slot is running a job");
const base::Error ErrSlotProvisioning("slot is provisioning");

namespace {

// N must equal the number of rows. A larger N would leave value-initialised pairs at the end, and
// ValueOf would then read an empty text as the enumerator with value 0.
template <class E, size_t N>
using Names = std::array<std::pair<E, std::string_view>, N>;

constexpr Names<TargetKind, 2> kTargetKinds{{{TargetKind::Org, "org"}, {TargetKind::Repo, "repo"}}};

constexpr Names<SlotState, 6> kSlotStates{{
    {SlotState::Provisioning, "provisioning"},
    {SlotState::Idle, "idle"},
    {SlotState::Busy, "busy"},
    {SlotState::Recycling, "recycling"},
    {SlotState::Backoff, "backoff"},
    {SlotState::Stopped, "stopped"},
}};

constexpr Names<Mode, 3> kModes{{
    {Mode::Active, "active"},
    {Mode::Draining, "draining"},
    {Mode::Drained, "drained"},
}};

// A new enumerator needs a row here and a larger N; without one it is written as an empty text
// that ParseEventKind cannot read back.
constexpr Names<EventKind, 13> kEventKinds{{
    {EventKind::Provisioned, "provisioned"},
    {EventKind::Started, "started"},
    {EventKind::Connected, "connected"},
    {EventKind::JobStarted, "job_started"},
    {EventKind::JobFinished, "job_finished"},
    {EventKind::Exited, "exited"},
    {EventKind::Recycled, "recycled"},
    {EventKind::Killed, "killed"},
    {EventKind::Drain, "drain"},
    {EventKind::Resume, "resume"},
    {EventKind::Warning, "warning"},
    {EventKind::Error, "error"},
    {EventKind::Network, "network"},
}};

// The view points at a string literal, so callers may keep it. A value without a row gives an
// empty text.
template <class E, size_t N>
std::string_view NameOf(const Names<E, N>& names, E v) {
  for (const auto& [value, name] : names) {
    if (value == v) return name;
  }
  return "";
}

// Matches bytes exactly: "Idle" is not "idle" and yields nullopt.
template <class E, size_t N>
std::optional<E> ValueOf(const Names<E, N>& names, std::string_view s) {
  for (const auto& [value, name] : names) {
    if (name == s) return value;
  }
  return std::nullopt;
}

// Byte length of the Unicode white-space character that s starts with, 0 when it starts with
// none. The multi-byte ones are U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  // The cast matters where char is signed: byte 0xC2 would be negative there and miss its case
  // label.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xC2:
      // The size test comes first, so a sequence cut short counts as no white space and is not
      // read past its end.
      return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:
      return s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (s.size() < 3) return 0;
      if (b(1) == 0x80) {
        unsigned c = b(2);
        // The third byte holds the low six bits: U+2000 is E2 80 80, U+200A is E2 80 8A and U+2028
        // is E2 80 A8. U+200B, E2 80 8B, is no white space and gives 0.
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:
      return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Tries the last one, two and three bytes and wants a character that fills them exactly. For "a b"
// the last two bytes start with a space, but 1 is not 2, so nothing is cut.
size_t TrailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view ToString(TargetKind k) {
  return NameOf(kTargetKinds, k);
}
std::string_view ToString(SlotState s) {
  return NameOf(kSlotStates, s);
}
std::string_view ToString(Mode m) {
  return NameOf(kModes, m);
}
std::string_view ToString(EventKind k) {
  return NameOf(kEventKinds, k);
}

std::optional<TargetKind> ParseTargetKind(std::string_view s) {
  return ValueOf(kTargetKinds, s);
}
std::optional<SlotState> ParseSlotState(std::string_view s) {
  return ValueOf(kSlotStates, s);
}
std::optional<Mode> ParseMode(std::string_view s) {
  return ValueOf(kModes, s);
}
std::optional<EventKind> ParseEventKind(std::string_view s) {
  return ValueOf(kEventKinds, s);
}

// The result is a view into the caller's buffer and lives no longer than it. Text of white space
// alone is emptied by the first loop, and the second then stops at once.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s))
    s.remove_prefix(n);
  while (size_t n = TrailingSpace(s))
    s.remove_suffix(n);
  return s;
}

std::string Target::String() const {
  if (Kind == TargetKind::Org) return "org:" + Owner;
  return Owner + "/" + Repo;
}

namespace {

// Plain ranges keep the locale out of it, and the bytes of non-ASCII letters fail, so a Cyrillic
// look-alike is refused.
bool IsASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// GitHub's longest login and longest repository name.
constexpr size_t kMaxOwner = 39;
constexpr size_t kMaxRepo = 100;

// What GitHub allows in a login: letters, digits and single separators between them. An
// organisation's separator is "-"; a user may also hold "_", as managed users' logins
// (handle_shortcode) do.
bool ValidOwner(std::string_view s, std::string_view separators = "-") {
  if (s.empty()) return false;
  bool prevSeparator = true;  // no separator first
  for (char c : s) {
    const bool separator = separators.find(c) != std::string_view::npos;
    if (!IsASCIIAlnum(c) && !separator) return false;
    // Different separators in a row count too: in "al-_ice" the "_" follows "-" and is refused.
    if (separator && prevSeparator) return false;
    prevSeparator = separator;
  }
  // Refuses a separator at the end, as in "acme-".
  return !prevSeparator;
}

// What GitHub allows in a repository name. "." and ".." would also move an API path.
bool ValidRepoName(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::ranges::all_of(
      s, [](char c) { return IsASCIIAlnum(c) || c == '.' || c == '-' || c == '_'; });
}

// These three complete ParseTarget's error messages; keep them in step with ValidOwner and
// ValidRepoName.
constexpr std::string_view kOrgRule =
    "may hold only ASCII letters, digits and single hyphens between them";
constexpr std::string_view kOwnerRule =
    "may hold only ASCII letters, digits and single hyphens or underscores between them";
constexpr std::string_view kRepoRule =
    "may hold only ASCII letters, digits, \".\", \"-\" and \"_\", and is not \".\" or \"..\"";

}  // namespace

base::Result<Target> ParseTarget(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // Case matters: "ORG:acme" falls through to the repository form and fails there for want of a
  // slash.
  if (s.starts_with("org:")) {
    std::string_view name = s.substr(4);
    if (name.empty() || name.find('/') != std::string_view::npos) {
      return base::Fail(base::Errorf("invalid org target {}: want org:<name>", base::Quote(s)));
    }
    if (!ValidOwner(name)) {
      return base::Fail(
          base::Errorf("invalid org target {}: an organisation name {}", base::Quote(s), kOrgRule));
    }
    // size() counts bytes, which equal characters only because ValidOwner has already refused
    // non-ASCII text.
    if (name.size() > kMaxOwner) {
      return base::Fail(
          base::Errorf("invalid org target {}: an organisation name has at most {} "
                       "characters",
                       base::Quote(s), kMaxOwner));
    }
    return Target{TargetKind::Org, std::string(name), ""};
  }
  size_t slash = s.find('/');
  // Leaves exactly one slash with text on both sides. In "a/b/c" the first is at 1 and the search
  // from 2 finds another, so it is refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == s.size() ||
      s.find('/', slash + 1) != std::string_view::npos) {
    return base::Fail(
        base::Errorf("invalid repo target {}: want <owner>/<repo> or org:<name>", base::Quote(s)));
  }
  std::string_view owner = s.substr(0, slash);
  std::string_view repo = s.substr(slash + 1);
  if (!ValidOwner(owner, "-_")) {
    return base::Fail(
        base::Errorf("invalid repo target {}: an owner {}", base::Quote(s), kOwnerRule));
  }
  if (owner.size() > kMaxOwner) {
    return base::Fail(base::Errorf("invalid repo target {}: an owner has at most {} characters",
                                   base::Quote(s), kMaxOwner));
  }
  if (!ValidRepoName(repo)) {
    return base::Fail(
        base::Errorf("invalid repo target {}: a repository name {}", base::Quote(s), kRepoRule));
  }
  if (repo.size() > kMaxRepo) {
    return base::Fail(
        base::Errorf("invalid repo target {}: a repository name has at most {} characters",
                     base::Quote(s), kMaxRepo));
  }
  return Target{TargetKind::Repo, std::string(owner), std::string(repo)};
}

std::string APIError::Error() const {
  return fmt::format("github {} {}: HTTP {}: {}", Method, Path, Status, Message);
}

// The payload carries Status, RateLimited and ResetAt along with the text; IsAuthError and
// RateLimitReset depend on it.
base::Error APIError::ToError() const {
  return base::Error::WithPayload(*this, Error());
}

// GitHub may answer a rate limit with 403 as well, so the flag is tested and not just the status.
bool IsAuthError(const base::Error& err) {
  const APIError* e = base::As<APIError>(err);
  return e != nullptr && !e->RateLimited && (e->Status == 401 || e->Status == 403);
}

// nullopt does not rule out a rate limit: one whose ResetAt is unset gives it too.
std::optional<base::Time> RateLimitReset(const base::Error& err) {
  const APIError* e = base::As<APIError>(err);
  if (e == nullptr || !e->RateLimited || e->ResetAt.IsZero()) return std::nullopt;
  return e->ResetAt;
}

}  // namespace skeldrin::fleet
