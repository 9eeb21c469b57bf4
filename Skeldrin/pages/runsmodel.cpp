/*
 * Turns the daemon's latest status into what the Runs page binds to: stat cards, filter chips,
 * target cards and table rows. The followed fleet's callback, follow, hands the status and the
 * poll's time to show, which keeps copies of the runs, targets and time and then refills the
 * lists. A new chip or target goes through its setter, which redoes only the lists that depend on
 * it, from those copies. The free functions work from their arguments alone, while the model holds
 * the state and sends the signals.
 */
#include "Skeldrin/pages/runsmodel.h"

#include <QDesktopServices>
#include <QSet>
#include <QStringList>

#include "Skeldrin/ui/fmt.h"
#include "Skeldrin/ui/kit.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/status/grouping.h"

namespace skeldrin::app {
namespace {

bool isInProgress(const WorkflowRun& run) {
  return run.status == QLatin1String("in_progress");
}

// Without a status a count is unknown, so it becomes the dash and not a 0 that would read as
// "none".
QString countText(qint64 n, bool hasStatus) {
  return hasStatus ? QString::number(n) : noFigure;
}

std::vector<KeyedRole<RunRow>> runRoles() {
  return {
      {"key", [](const RunRow& r) { return QVariant(r.key()); }},
      {"primary", [](const RunRow& r) { return QVariant(r.primary); }},
      {"secondary", [](const RunRow& r) { return QVariant(r.secondary); }},
      {"statusTone", [](const RunRow& r) { return QVariant::fromValue(r.statusTone); }},
      {"statusText", [](const RunRow& r) { return QVariant(r.statusText); }},
      // No detail line for an empty event.
      {"statusDetail",
       [](const RunRow& r) {
         // An invalid QVariant reaches QML as undefined, which a delegate can tell from an empty
         // text.
         return r.statusDetail.isEmpty() ? QVariant() : QVariant(r.statusDetail);
       }},
      {"age", [](const RunRow& r) { return QVariant(r.age); }},
      {"link", [](const RunRow& r) { return QVariant(r.link); }},
      {"canOpen", [](const RunRow& r) { return QVariant(r.canOpen); }},
      {"openHelp", [](const RunRow& r) { return QVariant(r.openHelp); }},
  };
}

}  // namespace

// Counts in one pass. With two queued runs of repository a, made at 10:00 and 10:05, and one of b
// in progress, the cards read 2, 1, the time since 10:00, and 2.
std::vector<StatCardData> runStats(const std::vector<WorkflowRun>& runs, bool hasStatus,
                                   const QDateTime& now) {
  qint64 queued = 0;
  qint64 running = 0;
  std::optional<QDateTime> oldest;
  QSet<QString> repos;
  for (const WorkflowRun& run : runs) {
    // Inserted before the state is looked at, so a run that is neither queued nor in progress
    // still counts its repository.
    repos.insert(run.repo);
    if (isInProgress(run)) ++running;
    if (!isQueued(run)) continue;
    ++queued;
    // A queued run without a creation time has been counted above but cannot set the longest wait.
    if (run.createdAt && (!oldest || *run.createdAt < *oldest)) oldest = run.createdAt;
  }
  // The wait takes no hasStatus: without a status show passes no runs, so oldest stays unset and
  // the card gets the dash anyway.
  return {
      {QObject::tr("Queued"), countText(queued, hasStatus), std::nullopt, QObject::tr("waiting")},
      {QObject::tr("In progress"), countText(running, hasStatus), std::nullopt,
       QObject::tr("running now")},
      {QObject::tr("Longest wait"), oldest ? Fmt::duration(*oldest, now) : noFigure, std::nullopt,
       oldest ? QObject::tr("oldest queued run") : QObject::tr("nothing waiting")},
      {QObject::tr("Repositories"), countText(repos.size(), hasStatus), std::nullopt,
       QObject::tr("with active runs")},
  };
}

RunRow runRow(const WorkflowRun& run, const QDateTime& now) {
  RunRow row;
  row.id = run.id;
  row.primary = run.title.isEmpty() ? run.name : run.title;
  QStringList parts;
  // For repository "a/b", no branch and workflow "CI" this gives "a/b · CI", with no stray
  // separator. The workflow's name is listed even when it already stands as the primary text.
  for (const QString* part : {&run.repo, &run.branch, &run.name}) {
    if (!part->isEmpty()) parts << *part;
  }
  row.secondary = parts.join(QStringLiteral(" \u00b7 "));
  row.statusTone = isInProgress(run) ? ThemeColor::Busy : ThemeColor::Faint;
  row.statusText = statusTitle(run);
  row.statusDetail = run.event;
  // A run made at 10:00 and started at 10:10 shows two minutes at 10:12, not twelve.
  const std::optional<QDateTime>& start = run.runStartedAt ? run.runStartedAt : run.createdAt;
  row.age = start ? Fmt::duration(*start, now) : QStringLiteral("\u2014");
  row.link = run.htmlUrl;
  row.canOpen = run.url().has_value();
  row.openHelp = row.canOpen ? QObject::tr("Open on GitHub")
                             : QObject::tr("The daemon sent no link for this run");
  return row;
}

namespace {

// The strip's groups: one per target of a list of two or more.
std::optional<std::vector<TargetGroup>> groupsOf(
    const std::optional<std::vector<TargetStatus>>& targets) {
  // No list and a single target end alike: there are no cards, and TargetStrip::rows returns the
  // runs untouched, so a target filter that is still set has no effect.
  if (!targets || targets->size() < 2) return std::nullopt;
  std::vector<TargetGroup> groups;
  groups.reserve(targets->size());
  for (const TargetStatus& target : *targets)
    groups.push_back(TargetGroup{target});
  return groups;
}

}  // namespace

std::vector<WorkflowRun> runsShown(const std::vector<WorkflowRun>& runs,
                                   const std::optional<std::vector<TargetStatus>>& targets,
                                   RunFilter filter, const std::optional<QString>& targetFilter) {
  std::vector<WorkflowRun> kept;
  kept.reserve(runs.size());
  for (const WorkflowRun& run : runs) {
    if (matches(filter, run)) kept.push_back(run);
  }
  // The chip has already narrowed the list, so the target rule sees only those runs. The member
  // pointer is what std::invoke applies to each run to get the name compared with the target.
  return TargetStrip::rows(std::move(kept), groupsOf(targets), targetFilter, &WorkflowRun::repo);
}

EmptyState runsEmptyState(RunFilter filter) {
  if (filter == RunFilter::all) {
    return {QObject::tr("No active runs"), QStringLiteral("play.rectangle"),
            QObject::tr("Queued and running workflows that use your runners appear here.")};
  }
  // The title is lowered to sit inside the sentence: a title of "Queued" gives "No run is queued
  // right now."
  return {QObject::tr("Nothing here"), QStringLiteral("line.3.horizontal.decrease"),
          QObject::tr("No run is %1 right now.").arg(title(filter).toLower())};
}

RunsModel::RunsModel(QObject* parent)
    : QObject(parent),
      openUrl_([](const QUrl& url) { QDesktopServices::openUrl(url); }),
      copy_([](const QString& text) { return Kit::copyText(text); }),
      fleet_(this, [this] { follow(); },
             {Followed<FleetModel>::signal(&FleetModel::snapshotChanged)}),
      stats_(makeStatCardsModel(this)),
      chips_(makeFilterChipsModel(this)),
      cards_(makeTargetCardsModel(this)),
      rows_(runRoles()) {
  // Fills the lists before any fleet is set, so the page starts with its four stat cards showing
  // dashes.
  show(std::nullopt, QDateTime());
}

FleetModel* RunsModel::fleet() const {
  return fleet_.get();
}

void RunsModel::setFleet(FleetModel* fleet) {
  if (fleet_.set(fleet)) Q_EMIT fleetChanged();
}

void RunsModel::follow() {
  // Losing the fleet clears the runs and targets but keeps the chosen chip and target, since show
  // touches neither.
  if (!fleet_) {
    show(std::nullopt, QDateTime());
    return;
  }
  show(fleet_->status(), fleet_->now());
}

void RunsModel::setFilter(const QString& raw) {
  const std::optional<RunFilter> next = runFilterFrom(raw);
  // An unknown name leaves the chip as it was, and setting the same chip again sends no signal and
  // rebuilds nothing.
  if (!next || *next == filter_) return;
  filter_ = *next;
  Q_EMIT filterChanged();
  // Stat cards and chip counts are taken over all runs, so only the table depends on the chip.
  showRows();
}

void RunsModel::setTargetFilter(const QString& target) {
  std::optional<QString> next;
  // Empty means no selection and is stored as nullopt. Other text is stored as given, so callers
  // must pass lower case, which is what the cards and rows compare with.
  if (!target.isEmpty()) next = target;
  if (next == targetFilter_) return;
  targetFilter_ = std::move(next);
  Q_EMIT targetFilterChanged();
  // The cards carry the selected flag and a tooltip that depends on it, so they are rebuilt along
  // with the rows.
  showCards();
  showRows();
}

void RunsModel::chooseTarget(const QString& key) {
  // Clicking the selected card yields nullopt, which becomes the empty text that setTargetFilter
  // takes as "every target".
  setTargetFilter(TargetStrip::clicked(key, targetFilter_).value_or(QString()));
}

void RunsModel::showCards() {
  const auto groups = groupsOf(targets_);
  cards_->setRows(groups ? TargetStrip::cards(*groups, targetFilter_) : std::vector<TargetCard>{});
}

QVariantList RunsModel::columns() {
  const auto column = [](const char* id, const QString& title, double min, double flex,
                         int hidePriority, bool trailing) {
    // The ids are fixed keys, the same in every language; only the titles are translated.
    return QVariantMap{{QStringLiteral("id"), QString::fromLatin1(id)},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("min"), min},
                       {QStringLiteral("flex"), flex},
                       {QStringLiteral("hidePriority"), hidePriority},
                       {QStringLiteral("trailing"), trailing}};
  };
  return {column("run", tr("Run"), 200, 2, 0, false),
          column("status", tr("Status"), 96, 0, 0, false), column("age", tr("Age"), 44, 0, 1, true),
          column("open", QString(), 48, 0, 0, true)};
}

void RunsModel::show(const std::optional<Status>& status, const QDateTime& now) {
  const bool hasStatus = status.has_value();
  if (status) {
    runs_ = status->runs;
    targets_ = status->targets;
  } else {
    runs_.clear();
    targets_.reset();
  }
  now_ = now;

  // The copies are already new when this signal goes out, but the lists are refilled below, so a
  // slot connected to it still finds the previous rows.
  if (hasStatus != hasStatus_) {
    hasStatus_ = hasStatus;
    Q_EMIT hasStatusChanged();
  }
  stats_->setRows(runStats(runs_, hasStatus, now));
  // Counted before the chip or target narrows anything, so each chip's figure stays put when
  // another is chosen.
  chips_->setRows(filterChips(counts(runs_)));
  showCards();
  showRows();
}

void RunsModel::showRows() {
  std::vector<RunRow> rows;
  // Ages use the time of the last show, so choosing a chip between polls does not move them.
  const std::vector<WorkflowRun> shown = runsShown(runs_, targets_, filter_, targetFilter_);
  rows.reserve(shown.size());
  for (const WorkflowRun& run : shown)
    rows.push_back(runRow(run, now_));
  rows_.setRows(std::move(rows));
}

// Searches only the rows now in the table, so a run hidden by the chip or target is not found. The
// pointer leads into rows_ and must not be kept past the next setRows.
const RunRow* RunsModel::row(const QString& key) const {
  for (const RunRow& r : rows_.rows()) {
    if (r.key() == key) return &r;
  }
  return nullptr;
}

void RunsModel::open(const QString& key) const {
  const RunRow* r = row(key);
  if (r == nullptr) return;
  // The link is parsed again here because the row keeps it as text. An empty opener is skipped, as
  // calling an empty std::function throws.
  if (const std::optional<QUrl> url = webURL(r->link); url && openUrl_) openUrl_(*url);
}

bool RunsModel::copyLink(const QString& key) const {
  const RunRow* r = row(key);
  // Unlike open, this does not ask for a web address. A missing row or an empty copier gives
  // false.
  return r != nullptr && copy_ && copy_(r->link);
}

}  // namespace skeldrin::app
