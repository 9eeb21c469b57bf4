/*
 * Builds the contents of the runners page from the fleet's status: figures, filter chips, target
 * cards and table rows. The services lead to the fleet, and a new snapshot, a changed filter or
 * target, and the start or end of a recycle all run update(), which derives everything again. A
 * recycle marks its slot and runs as a coroutine that nobody awaits; recycleEnded() takes its
 * answer. A refusal is held as a question, and confirmForce() sends the same slot again with
 * force.
 */
#include "Skeldrin/pages/runnersmodel.h"

#include <qcoro/qcorotask.h>
#include <QPointer>

#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/ui/fmt.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/status/grouping.h"
#include "SkeldrinCore/status/problems.h"

namespace skeldrin::app {

namespace {

// tone and jobKind are wrapped with fromValue() because QVariant has no constructor of its own for
// such types; the plain strings, numbers and flags need none.
std::vector<KeyedRole<RunnerRow>> runnerRoles() {
  return {
      {"name", [](const RunnerRow& r) { return QVariant(r.name); }},
      {"secondary", [](const RunnerRow& r) { return QVariant(r.secondary); }},
      {"stateTitle", [](const RunnerRow& r) { return QVariant(r.stateTitle); }},
      {"tone", [](const RunnerRow& r) { return QVariant::fromValue(r.tone); }},
      {"detail", [](const RunnerRow& r) { return QVariant(r.detail); }},
      {"statusTooltip", [](const RunnerRow& r) { return QVariant(r.statusTooltip); }},
      {"jobKind", [](const RunnerRow& r) { return QVariant::fromValue(r.jobKind); }},
      {"job", [](const RunnerRow& r) { return QVariant(r.job); }},
      {"lastError", [](const RunnerRow& r) { return QVariant(r.lastError); }},
      {"jobs", [](const RunnerRow& r) { return QVariant(r.jobs); }},
      {"recycling", [](const RunnerRow& r) { return QVariant(r.recycling); }},
  };
}

// Started by a button and not awaited: the page may close before the daemon answers, and the
// note still reaches every footer.
QCoro::Task<> sendRecycle(QPointer<RunnersModel> model, QPointer<FleetActions> actions,
                          QString slot, bool force) {
  if (!actions) co_return;
  // slot is a parameter taken by value and so lives in the coroutine's frame; the caller's string
  // may be gone by the time the daemon answers.
  const std::optional<QString> refusal = co_await actions->recycle(slot, force);
  // Checked after the await, because the model may have been destroyed in the meantime, which
  // leaves the QPointer null.
  if (model) model->recycleEnded(slot, refusal);
}

}  // namespace

// A retry still ahead wins over the time spent in the state; a backoff whose retry time has passed
// falls through to that time. Whole seconds are cut, not rounded: 12,900 ms left reads "retry in
// 12s", and less than a second reads "retry in 0s".
std::optional<QString> runnerStateDetail(const Slot& slot, const QDateTime& now) {
  if (slot.state == SlotState::backoff && slot.nextRetryAt && *slot.nextRetryAt > now) {
    return QObject::tr("retry in %1s").arg(now.msecsTo(*slot.nextRetryAt) / 1000);
  }
  if (slot.stateSince) return QObject::tr("for %1").arg(Fmt::duration(*slot.stateSince, now));
  return std::nullopt;
}

RunnerRow runnerRow(const Slot& slot, const std::optional<Status>& status, const QDateTime& now,
                    bool recycling) {
  RunnerRow row;
  row.name = slot.name;
  QStringList parts;
  // Empty names are dropped before joining, so a slot with just one of the two shows no stray
  // separator.
  for (const QString& part : {TargetGroup::poolLabel(slot, status), slot.runnerName})
    if (!part.isEmpty()) parts << part;
  row.secondary = parts.join(QStringLiteral(" \u00b7 "));
  row.stateTitle = stateTitle(slot);
  row.tone = themeColor(tone(slot.state));
  row.detail = runnerStateDetail(slot, now).value_or(QString());
  // The daemon's error, with the app's way where it advises a command.
  const std::optional<QString> error =
      slot.lastError ? std::optional(inAppAdvice(*slot.lastError)) : std::nullopt;
  // The tooltip and the error column share the same reworded error; without an error the tooltip
  // repeats the state's title while the column stays empty.
  row.statusTooltip = error.value_or(row.stateTitle);
  if (slot.currentJob) {
    row.jobKind = RunnerJobKind::Job;
    row.job = *slot.currentJob;
  } else {
    // The kind tells the dash below apart from a job whose name happens to be a dash.
    row.jobKind = RunnerJobKind::None;
    row.job = QStringLiteral("\u2014");
  }
  row.lastError = error.value_or(QString());
  row.jobs = slot.jobsCompleted;
  row.recycling = recycling;
  return row;
}

std::vector<StatCardData> runnerStats(const std::optional<Status>& status) {
  // Without a status the same four cards come in the same order, with a placeholder for each
  // figure, so the strip keeps its shape when the first answer arrives.
  if (!status) {
    return {{QObject::tr("Busy"), noFigure, std::nullopt, QObject::tr("running a job"), 0.0},
            {QObject::tr("Slots"), noFigure},
            {QObject::tr("Jobs done"), noFigure, std::nullopt, QObject::tr("across all runners")},
            {QObject::tr("Failures"), noFigure, std::nullopt, QObject::tr("runner errors")}};
  }
  // The effective slot count is preferred and the summary's count stands in when it is missing.
  // With 6 slots listed, 4 effective and 3 busy, the first card reads 3 "of 4" and the second 6
  // with "4 can run at once".
  const qint64 busy = busyRunners(*status);
  const qint64 effective = status->capacity && status->capacity->effectiveSlots
                               ? *status->capacity->effectiveSlots
                               : status->summary.slots;
  qint64 jobs = 0;
  qint64 failures = 0;
  for (const Slot& slot : status->slots) {
    jobs += slot.jobsCompleted;
    failures += slot.failures;
  }
  return {{QObject::tr("Busy"), QString::number(busy), QObject::tr("of %1").arg(effective),
           QObject::tr("running a job"), fraction(busy, effective)},
          {QObject::tr("Slots"), QString::number(status->slots.size()), std::nullopt,
           QObject::tr("%1 can run at once").arg(effective)},
          {QObject::tr("Jobs done"), QString::number(jobs), std::nullopt,
           QObject::tr("across all runners")},
          {QObject::tr("Failures"), QString::number(failures), std::nullopt,
           QObject::tr("runner errors")}};
}

EmptyState runnersEmptyState(SlotFilter filter) {
  if (filter == SlotFilter::all) {
    return {QObject::tr("No runners yet"), QStringLiteral("square.grid.2x2"),
            QObject::tr("Connect a repository or organization in Settings \u203a Fleet and its "
                        "runners appear here.")};
  }
  // The filter's title is put in lower case because it stands in the middle of a sentence.
  return {QObject::tr("Nothing here"), QStringLiteral("line.3.horizontal.decrease"),
          QObject::tr("No runner is %1 right now.").arg(title(filter).toLower())};
}

RunnersModel::RunnersModel(QObject* parent)
    : QObject(parent),
      services_(this,
                [this] {
                  // Losing the services also lets go of the fleet, so the page does not go on
                  // following a fleet it no longer has access to.
                  fleet_.set(services_ ? services_->fleet() : nullptr);
                  Q_EMIT servicesChanged();
                }),
      fleet_(this, [this] { update(); },
             {Followed<FleetModel>::signal(&FleetModel::snapshotChanged)}),
      rows_(new KeyedListModel<RunnerRow>(runnerRoles(), this)),
      stats_(makeStatCardsModel(this)),
      chips_(makeFilterChipsModel(this)),
      cards_(makeTargetCardsModel(this)) {
  // Fills the models once before there is a fleet, so the page starts with placeholder figures and
  // its empty state.
  update();
}

void RunnersModel::setFilter(const QString& filter) {
  // Text that names no filter is ignored and the current filter stays.
  if (const auto value = slotFilterFrom(filter)) setFilter(*value);
}

void RunnersModel::setFilter(SlotFilter filter) {
  if (filter == filter_) return;
  filter_ = filter;
  Q_EMIT filterChanged();
  update();
}

QVariantList RunnersModel::columns() {
  auto column = [](const char* id, const QString& title, double min, double flex, int hide,
                   bool trailing) {
    return QVariantMap{{QStringLiteral("id"), QString::fromLatin1(id)},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("min"), min},
                       {QStringLiteral("flex"), flex},
                       {QStringLiteral("hidePriority"), hide},
                       {QStringLiteral("trailing"), trailing}};
  };
  return {column("runner", tr("Runner"), 170, 2, 0, false),
          column("status", tr("Status"), 104, 0, 0, false),
          column("job", tr("Current job"), 130, 1.4, 1, false),
          column("error", tr("Last error"), 130, 1.4, 2, false),
          column("jobs", tr("Jobs"), 40, 0, 3, true),
          column("action", QString(), 58, 0, 0, true)};
}

QString RunnersModel::pendingForceMessage() const {
  if (!pending_) return {};
  // The two-argument arg() replaces both places in one pass, so a "%1" inside the refusal's text
  // is shown as it is and not filled in.
  return tr("%1 is running a job. Recycling now stops that job.\n\n%2")
      .arg(pending_->slot, pending_->message);
}

QString RunnersModel::recycleTitle(const QString& slot) {
  return tr("Recycle %1").arg(slot);
}

QString RunnersModel::forceRecycleTitle(const QString& slot) {
  return tr("Force Recycle %1").arg(slot);
}

void RunnersModel::chooseTarget(const QString& key) {
  auto next = TargetStrip::clicked(key, targetFilter_);
  // A click that leaves the selection as it was neither rebuilds the rows nor sends a signal.
  if (next == targetFilter_) return;
  targetFilter_ = std::move(next);
  update();
  Q_EMIT targetFilterChanged();
}

void RunnersModel::refresh() {
  if (services_ && services_->actions()) services_->actions()->refreshFleet();
}

void RunnersModel::recycle(const QString& slot, bool force) {
  if (!services_ || services_->actions() == nullptr) return;
  // Marked before sending, because the coroutine starts running at the call and may even finish
  // within it; a mark set afterwards could then stay for good.
  recycling_.insert(slot);
  update();
  sendRecycle(this, services_->actions(), slot, force);
}

void RunnersModel::recycleEnded(const QString& slot, const std::optional<QString>& refusal) {
  recycling_.remove(slot);
  // One question is held at a time, so a later refusal replaces an earlier one. A refused forced
  // recycle comes through here too and asks again.
  if (refusal) setPending(PendingForce{slot, *refusal});
  update();
}

void RunnersModel::confirmForce() {
  if (!pending_) return;
  // Copied out first, since clearing pending_ destroys the name that recycle() still needs.
  const QString slot = pending_->slot;
  setPending(std::nullopt);
  recycle(slot, true);
}

void RunnersModel::dismissForce() {
  setPending(std::nullopt);
}

void RunnersModel::setPending(std::optional<PendingForce> pending) {
  // Dismissing when no question is open ends here without a signal.
  if (pending == pending_) return;
  pending_ = std::move(pending);
  Q_EMIT pendingForceChanged();
}

void RunnersModel::update() {
  static const std::optional<Status> none;
  const std::optional<Status>& status = fleet_ ? fleet_->status() : none;
  const QDateTime now = fleet_ ? fleet_->now() : QDateTime();

  if (status.has_value() != hasStatus_) {
    hasStatus_ = status.has_value();
    Q_EMIT hasStatusChanged();
  }
  stats_->setRows(runnerStats(status));
  // A named empty list of the same type lets the conditional below yield a reference, so the
  // status's slots are not copied.
  static const std::vector<Slot> noSlots;
  const std::vector<Slot>& slots = status ? status->slots : noSlots;
  // Counted over all slots, before the filter and the target are applied, so choosing either
  // leaves the chips' figures alone.
  chips_->setRows(filterChips(counts(slots)));
  const auto groups = TargetGroup::groups(status);
  cards_->setRows(groups ? TargetStrip::cards(*groups, targetFilter_) : std::vector<TargetCard>{});

  // Narrowed twice: first by the state filter, then by the chosen target through each slot's pool.
  // A row has to pass both to be shown.
  std::vector<Slot> kept;
  for (const Slot& slot : slots)
    if (matches(filter_, slot)) kept.push_back(slot);
  kept = TargetStrip::rows(std::move(kept), groups, targetFilter_, &Slot::pool);
  std::vector<RunnerRow> rows;
  rows.reserve(kept.size());
  // The recycling mark is looked up by slot name and not kept in the row, so it survives the
  // rebuild that each snapshot brings.
  for (const Slot& slot : kept)
    rows.push_back(runnerRow(slot, status, now, recycling_.contains(slot.name)));
  rows_->setRows(std::move(rows));

  // The text depends on the filter alone, so snapshots under an unchanged filter send no signal.
  if (auto empty = runnersEmptyState(filter_); empty != emptyState_) {
    emptyState_ = std::move(empty);
    Q_EMIT emptyStateChanged();
  }
}

}  // namespace skeldrin::app
