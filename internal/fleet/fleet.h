#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/capacity/types.h"

namespace skeldrin::fleet {

inline constexpr std::string_view Version = "0.3.0";

enum class TargetKind { Org, Repo };

enum class SlotState { Provisioning, Idle, Busy, Recycling, Backoff, Stopped };

enum class Mode { Active, Draining, Drained };

enum class EventKind {
  Provisioned,
  Started,
  Connected,
  JobStarted,
  JobFinished,
  Exited,
  Recycled,
  Killed,
  Drain,
  Resume,
  Warning,
  Error,
  Network,
};

std::string_view ToString(TargetKind k);
std::string_view ToString(SlotState s);
std::string_view ToString(Mode m);
std::string_view ToString(EventKind k);

// The texts above back to their values; nullopt for any other text.
std::optional<TargetKind> ParseTargetKind(std::string_view s);
std::optional<SlotState> ParseSlotState(std::string_view s);
std::optional<Mode> ParseMode(std::string_view s);
std::optional<EventKind> ParseEventKind(std::string_view s);

// Where a runner registers: an organisation or one repository. Compared byte-wise.
struct Target {
  TargetKind Kind = TargetKind::Repo;
  std::string Owner;
  std::string Repo;  // empty for an organisation

  // "org:<name>" or "<owner>/<repo>"; ParseTarget reads it back.
  std::string String() const;

  friend bool operator==(const Target&, const Target&) = default;
  friend auto operator<=>(const Target&, const Target&) = default;
};

// Reads "org:<name>" or "<owner>/<repo>" after trimming surrounding white space, and only names
// GitHub allows: an organisation of ASCII letters, digits and single inner hyphens; an owner of
// ASCII letters, digits and single inner hyphens or underscores; either at most 39 characters; a
// repository of ASCII letters, digits, ".", "-" and "_" (not "." or ".."), at most 100 characters.
// Nothing is lower-cased. The one rule of a valid target, in the daemon and in the app.
base::Result<Target> ParseTarget(std::string_view text);

// s without the Unicode white space around it.
std::string_view TrimSpace(std::string_view s);

// A request for a just-in-time runner configuration.
struct JITRequest {
  std::string Name{};
  std::vector<std::string> Labels{};
  int64_t RunnerGroupID = 0;
  std::string WorkFolder{};
};

struct JITConfig {
  int64_t RunnerID = 0;
  std::string Encoded{};  // handed to the runner unchanged
};

// One runner distribution archive.
struct Download {
  std::string OS{};
  std::string Arch{};
  std::string URL{};
  std::string Filename{};
  std::string SHA256{};  // hex
};

// An installed runner distribution. Warning is set when an older cached one stands in.
struct Dist {
  std::string Dir{};
  std::string Warning{};
};

// A self-hosted runner registration as GitHub lists it.
struct RemoteRunner {
  int64_t ID = 0;
  std::string Name{};
  std::string OS{};
  std::string Status{};
  bool Busy = false;
  std::vector<std::string> Labels{};
  bool Ours = false;
  bool operator==(const RemoteRunner&) const = default;
};

// The runners GitHub lists; Cut, when not empty, says why the listing ends before the last of
// them, so that one missing from it may still be registered.
struct RunnerList : std::vector<RemoteRunner> {
  RunnerList() = default;
  RunnerList(std::vector<RemoteRunner> runners) : std::vector<RemoteRunner>(std::move(runners)) {}
  std::string Cut{};
};

struct WorkflowRun {
  int64_t ID = 0;
  std::string Repo{};  // "owner/repo"
  std::string Name{};
  std::string Title{};
  std::string Branch{};
  std::string Event{};
  std::string Status{};  // "queued" or "in_progress"
  std::string HTMLURL{};
  base::Time CreatedAt{};     // from GitHub: written in UTC
  base::Time RunStartedAt{};  // from GitHub: written in UTC
  bool operator==(const WorkflowRun&) const = default;
};

// The queued and running workflow runs of one repository; the totals may exceed the listed runs.
struct ActiveRuns {
  std::vector<WorkflowRun> Runs{};
  int64_t QueuedTotal = 0;
  int64_t InProgressTotal = 0;
};

struct Summary {
  int64_t Slots = 0;
  int64_t Idle = 0;
  int64_t Busy = 0;
  int64_t Unhealthy = 0;
  int64_t QueuedRuns = 0;
  int64_t RunningRuns = 0;
  int64_t JobsCompleted = 0;
  int64_t Failures = 0;
  bool operator==(const Summary&) const = default;
};

// The times of the status records below, apart from a workflow run's, come from the daemon's
// clock and are written with the machine's local offset.

struct Slot {
  std::string Name{};
  std::string Pool{};
  std::string RunnerName{};
  int64_t RunnerID = 0;
  SlotState State = SlotState::Provisioning;
  base::Time StateSince{};
  int64_t PID = 0;
  std::string CurrentJob{};
  int64_t JobsCompleted = 0;
  int64_t Incarnations = 0;
  int64_t Failures = 0;
  int64_t LastExitCode = 0;
  std::string LastError{};
  base::Time NextRetryAt{};
  bool operator==(const Slot&) const = default;
};

struct PoolStatus {
  std::string Target{};
  int64_t Size = 0;
  std::string Trust{};  // "public" or "private"
  std::vector<RemoteRunner> Runners{};
  base::Time LastPolled{};
  std::string PollError{};
  bool operator==(const PoolStatus&) const = default;
};

struct TargetStatus {
  std::string Target{};
  int64_t Idle = 0;
  int64_t Busy = 0;
  int64_t Queued = 0;
  std::string LastError{};
  bool Public = false;
  std::string PublicCheck{};
  bool operator==(const TargetStatus&) const = default;
};

struct Event {
  int64_t Seq = 0;
  base::Time Time{};
  std::string Slot{};  // empty for fleet-wide events
  EventKind Kind = EventKind::Warning;
  std::string Message{};
  bool operator==(const Event&) const = default;
};

struct CapacityStatus {
  capacity::Host Host{};
  capacity::Budget Budget{};
  int64_t MaxSlots = 0;
  std::string LimitedBy{};
  std::map<std::string, int64_t> PerResource{};
  int64_t ConfiguredSlots = 0;
  int64_t EffectiveSlots = 0;
  bool Overcommit = false;
  std::vector<std::string> Warnings{};
  bool operator==(const CapacityStatus&) const = default;
};

// The whole fleet at one moment, as served at GET /api/status.
struct Status {
  std::string Host{};
  std::string Version{};
  base::Time StartedAt{};
  base::Time Now{};
  fleet::Mode Mode = fleet::Mode::Active;
  fleet::Summary Summary{};
  std::vector<Slot> Slots{};
  std::vector<PoolStatus> Pools{};
  std::vector<TargetStatus> Targets{};
  std::vector<WorkflowRun> Runs{};
  std::vector<Event> Events{};
  CapacityStatus Capacity{};
  std::string DashboardURL{};
  std::vector<std::string> LANURLs{};
  std::string LANError{};
  bool operator==(const Status&) const = default;
};

// A failed GitHub call. Attach it to an error with ToError so that As<APIError> finds it
// through any wrapping.
struct APIError {
  std::string Method{};
  std::string Path{};
  int Status = 0;
  std::string Message{};
  bool RateLimited = false;
  base::Time ResetAt{};  // may be unset

  // "github <method> <path>: HTTP <status>: <message>"
  std::string Error() const;
  base::Error ToError() const;
};

// True when err is or wraps an APIError for 401 or 403 that is not a rate limit.
bool IsAuthError(const base::Error& err);
// The reset time of a rate-limited APIError that err is or wraps, when it has one.
std::optional<base::Time> RateLimitReset(const base::Error& err);

extern const base::Error ErrUnknownSlot;       // "unknown slot"
extern const base::Error ErrSlotBusy;          // "slot is running a job"
extern const base::Error ErrSlotProvisioning;  // "slot is provisioning"

inline std::ostream& operator<<(std::ostream& os, TargetKind v) {
  return os << ToString(v);
}
inline std::ostream& operator<<(std::ostream& os, SlotState v) {
  return os << ToString(v);
}
inline std::ostream& operator<<(std::ostream& os, Mode v) {
  return os << ToString(v);
}
inline std::ostream& operator<<(std::ostream& os, EventKind v) {
  return os << ToString(v);
}
inline std::ostream& operator<<(std::ostream& os, const Target& t) {
  return os << t.String();
}

}  // namespace skeldrin::fleet

template <>
struct std::hash<skeldrin::fleet::Target> {
  size_t operator()(const skeldrin::fleet::Target& t) const noexcept {
    size_t h = std::hash<std::string>{}(t.Owner);
    h = h * 31 + std::hash<std::string>{}(t.Repo);
    return h * 2 + (t.Kind == skeldrin::fleet::TargetKind::Org ? 1 : 0);
  }
};

template <class E>
requires std::is_same_v<E, skeldrin::fleet::TargetKind> ||
    std::is_same_v<E, skeldrin::fleet::SlotState> || std::is_same_v<E, skeldrin::fleet::Mode> ||
    std::is_same_v<E, skeldrin::fleet::EventKind>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(skeldrin::fleet::ToString(v), ctx);
  }
};

template <>
struct fmt::formatter<skeldrin::fleet::Target> : fmt::formatter<std::string_view> {
  auto format(const skeldrin::fleet::Target& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.String(), ctx);
  }
};
