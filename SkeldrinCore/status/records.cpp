#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

namespace {

template <class E, std::size_t N>
std::optional<E> fromRaw(const std::array<E, N>& all, const QString& text) {
  for (E e : all) {
    if (rawValue(e) == text) return e;
  }
  return std::nullopt;
}

}  // namespace

QString DecodeError::description() const {
  return path.isEmpty() ? message : message + QStringLiteral(" at ") + path;
}

QString rawValue(SlotState state) {
  switch (state) {
    case SlotState::provisioning:
      return QStringLiteral("provisioning");
    case SlotState::idle:
      return QStringLiteral("idle");
    case SlotState::busy:
      return QStringLiteral("busy");
    case SlotState::recycling:
      return QStringLiteral("recycling");
    case SlotState::backoff:
      return QStringLiteral("backoff");
    case SlotState::stopped:
      return QStringLiteral("stopped");
    case SlotState::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

std::optional<SlotState> slotStateFrom(const QString& text) {
  return fromRaw(allSlotStates, text);
}

QString rawValue(DaemonMode mode) {
  switch (mode) {
    case DaemonMode::draining:
      return QStringLiteral("draining");
    case DaemonMode::drained:
      return QStringLiteral("drained");
    case DaemonMode::active:
      break;
  }
  return QStringLiteral("active");
}

std::optional<DaemonMode> daemonModeFrom(const QString& text) {
  return fromRaw(allDaemonModes, text);
}

QString rawValue(DaemonRunMode mode) {
  switch (mode) {
    case DaemonRunMode::draining:
      return QStringLiteral("draining");
    case DaemonRunMode::drained:
      return QStringLiteral("drained");
    case DaemonRunMode::active:
      break;
  }
  return QStringLiteral("active");
}

std::optional<DaemonRunMode> daemonRunModeFrom(const QString& text) {
  return fromRaw(allDaemonRunModes, text);
}

QJsonObject Summary::encode() const {
  return {{QStringLiteral("slots"), slots},
          {QStringLiteral("idle"), idle},
          {QStringLiteral("busy"), busy},
          {QStringLiteral("unhealthy"), unhealthy},
          {QStringLiteral("queuedRuns"), queuedRuns},
          {QStringLiteral("runningRuns"), runningRuns},
          {QStringLiteral("jobsCompleted"), jobsCompleted},
          {QStringLiteral("failures"), failures}};
}

std::optional<QUrl> WorkflowRun::url() const {
  return std::nullopt;  // not yet
}

std::expected<Status, DecodeError> Status::decode(const QByteArray&) {
  return std::unexpected(DecodeError{DecodeError::Kind::notJSON, {}, QStringLiteral("not yet")});
}

}  // namespace skeldrin::app
