#pragma once

// The app's reading of the daemon's status snapshot (GET /api/status). Decoding is lenient about
// absence (a missing or null key takes the field's default, "" is none for optional texts) and
// strict about types (a value of the wrong JSON type fails the whole snapshot).

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringView>
#include <QUrl>
#include <array>
#include <expected>
#include <optional>
#include <vector>

#include "SkeldrinCore/status/capacity.h"
#include "SkeldrinCore/status/decode_error.h"
#include "SkeldrinCore/status/raw_value.h"
#include "SkeldrinCore/status/tone.h"

namespace skeldrin::app {

// A slot's state; unknown stands for any text the app does not recognise.
enum class SlotState { provisioning, idle, busy, recycling, backoff, stopped, unknown };

// Every state with its raw text, the title every page gives it and the tone of its dot. A new
// state is one row here; a row without its title or tone does not build.
struct SlotStateRow {
  SlotState value;
  QStringView raw;
  QStringView title;  // a parked slot is titled "Parked" instead (stateTitle)
  Tone tone;
};
inline constexpr std::array<SlotStateRow, 7> slotStates{{
    {SlotState::provisioning, u"provisioning", u"Starting", Tone::warning},
    {SlotState::idle, u"idle", u"Idle", Tone::idle},
    {SlotState::busy, u"busy", u"Busy", Tone::busy},
    {SlotState::recycling, u"recycling", u"Recycling", Tone::transition},
    {SlotState::backoff, u"backoff", u"Retrying", Tone::error},
    {SlotState::stopped, u"stopped", u"Stopped", Tone::faint},
    {SlotState::unknown, u"unknown", u"Unknown", Tone::faint},
}};
inline constexpr std::array allSlotStates = valuesOf(slotStates);
QString rawValue(SlotState state);
// Exactly one of the seven texts, unknown included; none otherwise.
std::optional<SlotState> slotStateFrom(const QString& text);
QString title(SlotState state);
Tone tone(SlotState state);

// The fleet's mode, as the snapshot reports it and the control operations (drain, resume, mode
// query) answer it. The snapshot reads it leniently (Status::decode), a control reply strictly
// (DaemonClient::runMode).
enum class DaemonMode { active, draining, drained };
inline constexpr std::array<EnumName<DaemonMode>, 3> daemonModes{{
    {DaemonMode::active, u"active"},
    {DaemonMode::draining, u"draining"},
    {DaemonMode::drained, u"drained"},
}};
inline constexpr std::array allDaemonModes = valuesOf(daemonModes);
QString rawValue(DaemonMode mode);
// Exactly one of the three texts; none otherwise.
std::optional<DaemonMode> daemonModeFrom(const QString& text);

struct Summary {
  qint64 slots = 0;
  qint64 idle = 0;
  qint64 busy = 0;
  qint64 unhealthy = 0;
  qint64 queuedRuns = 0;
  qint64 runningRuns = 0;
  qint64 jobsCompleted = 0;
  qint64 failures = 0;

  // The eight counts under their keys.
  QJsonObject encode() const;

  friend bool operator==(const Summary&, const Summary&) = default;
};

struct Slot {
  QString name{};
  QString pool{};  // empty while the slot switches targets
  QString runnerName{};
  qint64 runnerId = 0;
  SlotState state = SlotState::unknown;
  std::optional<QDateTime> stateSince{};
  qint64 pid = 0;
  std::optional<QString> currentJob{};
  qint64 jobsCompleted = 0;
  qint64 incarnations = 0;
  qint64 failures = 0;
  qint64 lastExitCode = 0;
  std::optional<QString> lastError{};
  std::optional<QDateTime> nextRetryAt{};

  const QString& id() const { return name; }

  friend bool operator==(const Slot&, const Slot&) = default;
};

// A runner registration as the code-hosting service lists it; its identity is id.
struct RemoteRunner {
  qint64 id = 0;
  QString name{};
  QString os{};
  QString status{};
  bool busy = false;
  std::vector<QString> labels{};
  bool ours = false;

  friend bool operator==(const RemoteRunner&, const RemoteRunner&) = default;
};

struct PoolStatus {
  QString target{};
  qint64 size = 0;
  std::vector<RemoteRunner> runners{};
  std::optional<QDateTime> lastPolled{};
  std::optional<QString> pollError{};

  const QString& id() const { return target; }

  friend bool operator==(const PoolStatus&, const PoolStatus&) = default;
};

// A queued or running workflow run; its identity is id.
// A text as a web address: it parses as a URL and its scheme, as written (QUrl would lower-case
// it), is "http" or "https". The host may be empty.
std::optional<QUrl> webURL(const QString& text);

struct WorkflowRun {
  qint64 id = 0;
  QString repo{};
  QString name{};
  QString title{};
  QString branch{};
  QString event{};
  QString status{};
  QString htmlUrl{};
  std::optional<QDateTime> createdAt{};
  std::optional<QDateTime> runStartedAt{};

  // The run's page: webURL of htmlUrl.
  std::optional<QUrl> url() const { return webURL(htmlUrl); }

  friend bool operator==(const WorkflowRun&, const WorkflowRun&) = default;
};

struct Event {
  qint64 seq = 0;
  std::optional<QDateTime> time{};
  std::optional<QString> slot{};  // none for fleet-wide events
  QString kind{};
  QString message{};

  qint64 id() const { return seq; }

  friend bool operator==(const Event&, const Event&) = default;
};

struct TargetStatus {
  QString target{};  // "owner/repo" or "org:<name>"
  qint64 idle = 0;
  qint64 busy = 0;
  qint64 queued = 0;
  std::optional<QString> lastError{};

  // The target in lower case.
  QString id() const { return target.toLower(); }

  friend bool operator==(const TargetStatus&, const TargetStatus&) = default;
};

struct Status {
  QString host{};
  QString version{};
  std::optional<QDateTime> startedAt{};
  std::optional<QDateTime> now{};  // the daemon's clock at the snapshot
  Summary summary{};
  std::vector<Slot> slots{};
  std::vector<PoolStatus> pools{};
  std::vector<WorkflowRun> runs{};
  std::vector<Event> events{};
  std::optional<DaemonMode> mode{};
  // "mode" as sent, for the stricter reading of the run mode (DaemonClient::runMode).
  QString modeText{};
  std::optional<Capacity> capacity{};  // none also for a plan without any slot
  std::optional<QString> dashboardURL{};
  std::vector<QString> lanURLs{};
  std::optional<QString> lanError{};
  // None when the daemon sent no list; an empty list is kept as such.
  std::optional<std::vector<TargetStatus>> targets{};

  // A response body of GET /api/status.
  [[nodiscard]] static std::expected<Status, DecodeError> decode(const QByteArray& body);

  friend bool operator==(const Status&, const Status&) = default;
};

// How many runners run a job now, as the tray, the sidebar and the pages show it: the summary's
// count, which the daemon keeps as its slots change.
qint64 busyRunners(const Status& status);

}  // namespace skeldrin::app
