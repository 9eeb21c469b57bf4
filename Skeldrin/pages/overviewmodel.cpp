/*
 * Feeds the overview page: the four figures, the items that need attention, the latest activity
 * and the state behind its buttons. Free functions turn a status and a mode into plain values, and
 * OverviewModel stores the results. New services hand their fleet and actions to two followers,
 * whose signals lead to update(), which works the values out again. The mode button acts on what
 * update() last stored, and its effect comes back through the actions' signals.
 */
#include "Skeldrin/pages/overviewmodel.h"

#include <qcoro/qcorotask.h>
#include <QDesktopServices>
#include <QPointer>
#include <algorithm>

#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/shell/attentioncard.h"
#include "Skeldrin/shell/windowmanager.h"
#include "Skeldrin/ui/fmt.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/status/filters.h"
#include "SkeldrinCore/status/fleetmodel.h"

namespace skeldrin::app {

namespace {

std::vector<KeyedRole<ActivityRow>> activityRoles() {
  return {
      {"message", [](const ActivityRow& r) { return QVariant(r.message); }},
      {"secondary", [](const ActivityRow& r) { return QVariant(r.secondary); }},
      {"age", [](const ActivityRow& r) { return QVariant(r.age); }},
  };
}

// The mode comes before the status, so "paused" or "pausing" shows even when no status has
// arrived. An empty result means there is nothing to say; nonEmpty() turns it into no caption.
QString runningCaption(const std::optional<Status>& status, const std::optional<DaemonMode>& mode) {
  if (mode == DaemonMode::drained) return QObject::tr("paused");
  if (mode == DaemonMode::draining) return QObject::tr("pausing");
  if (!status) return {};
  // Idle as the Runners page counts it: a runner listening for a job.
  const auto idle = std::ranges::count_if(
      status->slots, [](const Slot& slot) { return matches(SlotFilter::idle, slot); });
  return QObject::tr("%1 idle").arg(idle);
}

std::optional<QString> nonEmpty(QString text) {
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// Started by the page and not awaited; the page may go first.
QCoro::Task<> refreshServiceLoaded(QPointer<ServiceSetupModel> service) {
  if (service) co_await service->refreshLoaded();
}

}  // namespace

std::vector<StatCardData> overviewStats(const std::optional<Status>& status,
                                        const std::optional<DaemonMode>& mode) {
  const QString sessions = QObject::tr("sessions");
  if (!status) {
    return {
        {QObject::tr("Busy"), noFigure, std::nullopt, nonEmpty(runningCaption(status, mode)), 0.0},
        {QObject::tr("Queued"), noFigure},
        {QObject::tr("Jobs done"), noFigure},
        {QObject::tr("Capacity"), noFigure, sessions}};
  }
  const Summary& summary = status->summary;
  const qint64 busy = busyRunners(*status);
  // The busy card counts against effectiveSlots while the capacity card shows maxSlots, so the two
  // can differ: with 3 busy, 5 effective and 8 at most, the page says "3 of 5" beside a capacity
  // of 8. Without effectiveSlots the total is summary.slots, not maxSlots.
  const qint64 total = status->capacity && status->capacity->effectiveSlots
                           ? *status->capacity->effectiveSlots
                           : summary.slots;
  const qint64 capacity = status->capacity ? status->capacity->maxSlots : summary.slots;
  QString jobs;
  if (summary.failures < 1) {
    jobs = QObject::tr("since the service started");
  } else if (summary.failures == 1) {
    jobs = QObject::tr("1 failure");
  } else {
    jobs = QObject::tr("%1 failures").arg(summary.failures);
  }
  std::optional<QString> limited;
  if (status->capacity && status->capacity->limitedBy)
    limited = QObject::tr("limited by %1").arg(*status->capacity->limitedBy);
  return {{QObject::tr("Busy"), QString::number(busy), QObject::tr("of %1").arg(total),
           nonEmpty(runningCaption(status, mode)), fraction(busy, total)},
          {QObject::tr("Queued"), QString::number(summary.queuedRuns), std::nullopt,
           summary.queuedRuns == 1 ? QObject::tr("run waiting") : QObject::tr("runs waiting")},
          {QObject::tr("Jobs done"), QString::number(summary.jobsCompleted), std::nullopt, jobs},
          {QObject::tr("Capacity"), QString::number(capacity), sessions, limited}};
}

ActivityRow activityRow(const Event& event, const QDateTime& now) {
  ActivityRow row;
  row.seq = event.seq;
  row.message = event.message;
  const QString kind = EventKindTitle::title(event.kind);
  row.secondary = event.slot ? *event.slot + QStringLiteral(" \u00b7 ") + kind : kind;
  // The age is fixed as text here, so it moves on when update() builds the rows again and not by
  // itself.
  row.age = event.time ? QObject::tr("%1 ago").arg(Fmt::duration(*event.time, now)) : noFigure;
  return row;
}

std::vector<AttentionItem> overviewAttention(std::vector<AttentionItem> items, bool hasStatus) {
  if (!hasStatus) {
    std::erase_if(items, [](const AttentionItem& item) { return item.id == u"fetch"; });
  }
  return items;
}

// An unknown mode gives an empty control, whose empty title changeMode() takes as nothing to do.
// Draining and drained share "Resume", so a pause can be called off before it has finished.
ModeControl modeControl(const std::optional<DaemonMode>& mode) {
  if (!mode) return {};
  if (*mode == DaemonMode::active) {
    return {QObject::tr("Pause for updates"),
            QObject::tr("Let running jobs finish, then stop taking new ones"), true};
  }
  return {QObject::tr("Resume"), QObject::tr("Register runners again and start picking up jobs"),
          false};
}

// When the services go, the fleet and actions followers are set to null and the page falls back to
// having no data. update() runs last because it writes to events_ and stats_, which must exist by
// then.
OverviewModel::OverviewModel(QObject* parent)
    : QObject(parent),
      services_(this,
                [this] {
                  fleet_.set(services_ ? services_->fleet() : nullptr);
                  actions_.set(services_ ? services_->actions() : nullptr);
                  Q_EMIT servicesChanged();
                }),
      fleet_(this, [this] { update(); },
             {Followed<FleetModel>::signal(&FleetModel::snapshotChanged),
              // Staleness moves only the dashboard's buttons, not the page's rows.
              [this](FleetModel& fleet, QObject*, const auto&) {
                return connect(&fleet, &FleetModel::isStaleChanged, this,
                               &OverviewModel::followDashboard);
              }}),
      actions_(this, [this] { update(); },
               {Followed<FleetActions>::signal(&FleetActions::modeChanged),
                Followed<FleetActions>::signal(&FleetActions::modeErrorChanged),
                Followed<FleetActions>::signal(&FleetActions::isChangingModeChanged)}),
      service_(this, [this] { Q_EMIT serviceChanged(); }),
      windows_(this, [this] { Q_EMIT windowsChanged(); }),
      openUrl_([](const QUrl& url) { QDesktopServices::openUrl(url); }),
      events_(new KeyedListModel<ActivityRow>(activityRoles(), this)),
      stats_(makeStatCardsModel(this)) {
  update();
}

QVariantList OverviewModel::attention() const {
  return AttentionCardModel::toVariant(attention_);
}

EmptyState OverviewModel::emptyState() {
  return {tr("No activity yet"), QStringLiteral("clock"),
          tr("Runner registrations, jobs and recycles show up here as they happen.")};
}

QVariantList OverviewModel::columns() {
  return {QVariantMap{{QStringLiteral("id"), QStringLiteral("event")},
                      {QStringLiteral("title"), tr("Recent activity")},
                      {QStringLiteral("min"), 180},
                      {QStringLiteral("flex"), 1},
                      {QStringLiteral("hidePriority"), 0},
                      {QStringLiteral("trailing"), false}},
          QVariantMap{{QStringLiteral("id"), QStringLiteral("time")},
                      {QStringLiteral("title"), tr("Time")},
                      {QStringLiteral("min"), 64},
                      {QStringLiteral("flex"), 0},
                      {QStringLiteral("hidePriority"), 0},
                      {QStringLiteral("trailing"), true}}};
}

QVariant OverviewModel::footerFallback() const {
  // This reaches QML as null; an empty QVariant would arrive there as undefined.
  if (!modeError_) return QVariant::fromValue(nullptr);
  return *modeError_;
}

void OverviewModel::followDashboard() {
  // Starts from the case without a fleet. With one, no problem means the dashboard can be opened.
  // The comparison below keeps the signal quiet when update() comes by with the same answer.
  std::optional<QString> problem = tr("No background service to show.");
  if (fleet_) {
    const auto none = fleet_->dashboardUnreachable();
    problem = none ? std::optional(none->message) : std::nullopt;
  }
  if (problem == dashboardProblem_) return;
  dashboardProblem_ = std::move(problem);
  Q_EMIT dashboardChanged();
}

void OverviewModel::openDashboard() {
  if (fleet_ && !dashboardProblem_) openUrl_(fleet_->baseURL());
}

void OverviewModel::changeMode() {
  // A call is dropped while a change is running or the mode is unknown. The new mode is not set
  // here: it arrives through the actions' signals and update().
  if (!actions_ || changing_ || control_.title.isEmpty()) return;
  if (control_.pauses) {
    actions_->drain();
  } else {
    actions_->resume();
  }
}

void OverviewModel::openSettings() {
  // The tab is chosen before the window opens. Without preferences that step is skipped and the
  // window still opens.
  if (services_ && services_->setup() != nullptr && services_->setup()->defaults() != nullptr)
    services_->setup()->defaults()->setSettingsTab(QStringLiteral("fleet"));
  if (windows_) windows_->open(QStringLiteral("settings"));
}

void OverviewModel::showRunners() {
  if (services_ && services_->sidebar() != nullptr)
    services_->sidebar()->setSelection(SidebarItem::runners);
}

void OverviewModel::appeared() {
  // The returned task is not kept: a QCoro task starts at once and runs on without its handle.
  refreshServiceLoaded(service_.get());
}

void OverviewModel::update() {
  // The reference below needs something that outlives the expression without copying; a temporary
  // in its place would make the conditional produce a new object.
  static const std::optional<Status> none;
  const std::optional<Status>& status = fleet_ ? fleet_->status() : none;
  const std::optional<DaemonMode> mode = actions_ ? actions_->mode() : std::nullopt;

  stats_->setRows(overviewStats(status, mode));
  if (auto items = overviewAttention(fleet_ ? fleet_->attention() : std::vector<AttentionItem>{},
                                     status.has_value());
      items != attention_) {
    attention_ = std::move(items);
    Q_EMIT attentionChanged();
  }
  std::vector<ActivityRow> rows;
  if (status) {
    const QDateTime now = fleet_->now();
    const std::size_t n = std::min(status->events.size(), recentActivityLimit);
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      rows.push_back(activityRow(status->events[i], now));
  }
  events_->setRows(std::move(rows));

  followDashboard();

  const ModeControl control = modeControl(mode);
  const bool changing = actions_ && actions_->isChangingMode();
  const std::optional<QString> modeError = actions_ ? actions_->modeError() : std::nullopt;
  // All three are stored before the one signal goes out, so a handler that reads them finds the
  // new values together.
  if (control != control_ || changing != changing_ || modeError != modeError_) {
    control_ = control;
    changing_ = changing;
    modeError_ = modeError;
    Q_EMIT modeChanged();
  }
}

}  // namespace skeldrin::app
