/*
 * Turns one daemon snapshot and the outcome of the latest poll into the user's attention list and
 * the headline numbers. FleetAttention::items builds the list in a fixed order: the failed poll,
 * then pools, retrying slots and capacity warnings, so the snapshot's items appear only when there
 * is a snapshot. Pool and slot errors pass through inAppAdvice before they are shown, while the
 * fetch error and the warnings keep their own text as detail. FleetCounts::from picks its numbers
 * from the same snapshot, and the fraction and the line are then computed from those copied
 * counts.
 */
#include "SkeldrinCore/status/attention.h"

#include <QStringList>
#include <algorithm>

#include "SkeldrinCore/status/loopback.h"
#include "SkeldrinCore/status/problems.h"
#include "SkeldrinCore/status/text_case.h"

namespace skeldrin::app {

namespace {

// The problems the user can fix in the fleet settings.
std::optional<AttentionItem::Action> pollAction(PollProblem problem) {
  // Waiting or changing the fleet settings does not depend on the title, so the button is chosen
  // here from the problem alone. The switch has no default, which lets a compiler warn when a new
  // PollProblem is not sorted into either group.
  switch (problem) {
    case PollProblem::transient:
    case PollProblem::rateLimited:
    case PollProblem::samlSSO:
      return std::nullopt;
    case PollProblem::notFound:
    case PollProblem::forbidden:
    case PollProblem::cannotReadRuns:
    case PollProblem::cannotManageRunners:
    case PollProblem::badCredentials:
      break;
  }
  return AttentionItem::Action::openFleetSettings;
}

// A slot in backoff without an error is counted but adds no line, so the title's number can exceed
// the detail's lines. Errors left on slots in other states are ignored.
std::optional<AttentionItem> backoffItem(const std::vector<Slot>& slots) {
  qsizetype retrying = 0;
  QStringList lines;
  for (const Slot& s : slots) {
    if (s.state != SlotState::backoff) continue;
    ++retrying;
    if (s.lastError) lines << s.name + QStringLiteral(": ") + inAppAdvice(*s.lastError);
  }
  if (retrying == 0) return std::nullopt;
  const QString title = retrying == 1 ? QStringLiteral("1 runner is retrying after an error.")
                                      : QString::number(retrying) +
                                            QStringLiteral(" runners are retrying after errors.");
  return AttentionItem{QStringLiteral("backoff"), title, lines.join(u'\n'),
                       AttentionItem::Action::showRunners};
}

}  // namespace

bool FleetAttention::isConfigured(bool tour, bool configExists, const QUrl& baseURL) {
  return tour || configExists || !isLoopbackURL(baseURL);
}

std::vector<AttentionItem> FleetAttention::items(const std::optional<Status>& status,
                                                 const std::optional<QString>& fetchError,
                                                 bool configured) {
  std::vector<AttentionItem> list;
  if (!configured) return list;
  // Presence decides, not content: an empty text is still a failed poll. A snapshot kept from
  // before only changes the title, and its items follow below.
  if (fetchError) {
    list.push_back(
        {QStringLiteral("fetch"),
         status ? QStringLiteral(
                      "Lost contact with the background service; numbers may be out of date.")
                : QStringLiteral("Skeldrin's background service isn't answering."),
         *fetchError, std::nullopt});
  }
  if (!status) return list;
  for (const PoolStatus& pool : status->pools) {
    // The target forms both the id and the title, so a pool without one gets no item.
    if (!pool.target.isEmpty() && pool.pollError && !pool.pollError->isEmpty())
      list.push_back(pollItem(pool.target, *pool.pollError));
  }
  if (std::optional<AttentionItem> backoff = backoffItem(status->slots))
    list.push_back(*std::move(backoff));
  if (status->capacity) {
    const std::vector<QString>& warnings = status->capacity->warnings;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      // The position makes the id, because several warnings can share one parked title.
      list.push_back({QStringLiteral("capacity-") + QString::number(i),
                      capacityTitle(*status->capacity, warnings[i]), warnings[i], std::nullopt});
    }
  }
  return list;
}

AttentionItem FleetAttention::pollItem(const QString& target, const QString& error) {
  const PollProblem worst = worstPollProblem(error);
  return {QStringLiteral("poll-") + target, title(worst, target), inAppAdvice(error),
          pollAction(worst)};
}

QString FleetAttention::capacityTitle(const Capacity& capacity, const QString& warning) {
  const std::optional<qint64>& configured = capacity.configuredSlots;
  const std::optional<qint64>& effective = capacity.effectiveSlots;
  // With 8 configured and 5 effective slots this gives "3 of 8 sessions are parked". When either
  // number is missing, or nothing is parked, the warning itself becomes the title.
  if (configured && effective && *effective < *configured) {
    QString title = QString::number(*configured - *effective) + QStringLiteral(" of ") +
                    QString::number(*configured) +
                    QStringLiteral(" sessions are parked: this computer has room for ") +
                    QString::number(*effective);
    if (capacity.limitedBy) title += QStringLiteral(" (limited by ") + *capacity.limitedBy + u')';
    return title + u'.';
  }
  return withCapitalFirst(warning);
}

// The two plan numbers fall back separately, so a plan that has only one of them still supplies
// that one.
FleetCounts FleetCounts::from(const Status& status) {
  const std::optional<Capacity>& plan = status.capacity;
  return {
      .running = busyRunners(status),
      .capacity = plan && plan->effectiveSlots ? *plan->effectiveSlots : status.summary.slots,
      .configured = plan && plan->configuredSlots ? *plan->configuredSlots : status.summary.slots,
      .queued = status.summary.queuedRuns,
      .jobsDone = status.summary.jobsCompleted,
  };
}

double FleetCounts::runningFraction() const {
  // Keeps zero and negative capacities out of the division; 5 running of 4 is cut to 1 below.
  if (capacity < 1) return 0;
  return std::min(1.0, static_cast<double>(running) / static_cast<double>(capacity));
}

QString FleetCounts::runningLine() const {
  // Busy, as the Runners page says it: an idle runner runs too, waiting for a job.
  return QString::number(running) + QStringLiteral(" of ") + QString::number(capacity) +
         QStringLiteral(" busy");
}

}  // namespace skeldrin::app
