/*
 * Turns the filters into store queries and publishes the answers to the page. Setters and store
 * signals lead to scheduleReload, which compares reloadKey with the last one and starts runReload;
 * its answers go through take into the fields, and refreshShown then signals what differs. Exports
 * run separately: they query the store, render and write on the model's own pool, and report
 * through note. Both coroutines hold the model by QPointer and must test it after each wait, since
 * the model can be gone by then.
 */
#include "Skeldrin/pages/historymodel.h"

#include <QFileInfo>
#include <QLocale>
#include <QTimer>
#include <utility>

#include "Skeldrin/ui/fmt.h"
#include "SkeldrinCore/history/csv.h"
#include "SkeldrinCore/process/pool.h"

namespace skeldrin::app {

QString HistoryRow::detail() const {
  const QString kindTitle = EventKindTitle::title(event.kind());
  if (event.slot().isEmpty()) return kindTitle;
  return event.slot() + QStringLiteral(" \u00b7 ") + kindTitle;
}

// Noon of the row's day serves as the reference time, so the text depends on the date a reload
// stored and not on the moment a cell asks.
QString HistoryRow::stamp() const {
  return Fmt::stamp(toQDateTime(event.time()), QDateTime(today, QTime(12, 0)));
}

HistoryModel::HistoryModel(QObject* parent)
    : QObject(parent),
      store_(this,
             [this] {
               // The key holds a revision but not which store it came from. Without clearing it, a
               // new store at the same revision with the same filters would look already loaded.
               lastKey_.clear();
               Q_EMIT storeChanged();
               scheduleReload();
               refreshShown();
             },
             // A new revision reloads; a new last error changes only the footer.
             {[this](HistoryStore& s, QObject*, const auto&) {
                return connect(&s, &HistoryStore::revisionChanged, this,
                               &HistoryModel::scheduleReload);
              },
              [this](HistoryStore& s, QObject*, const auto&) {
                return connect(&s, &HistoryStore::lastErrorChanged, this,
                               &HistoryModel::refreshShown);
              }}),
      services_(this,
                [this] {
                  Q_EMIT servicesChanged();
                  refreshShown();
                }),
      rows_({{"message", [](const HistoryRow& r) { return QVariant(r.message()); }},
             {"detail", [](const HistoryRow& r) { return QVariant(r.detail()); }},
             {"time", [](const HistoryRow& r) { return QVariant(r.stamp()); }}}),
      chips_(makeFilterChipsModel(this)) {
  // With a single thread, the pool's jobs run one after another, so two exports never write at the
  // same time.
  pool_.setMaxThreadCount(1);
}

HistoryModel::~HistoryModel() {
  // Blocks until a running render or write has finished, so destroying the model during an export
  // can take as long as that job.
  pool_.waitForDone();
}

void HistoryModel::setSearch(const QString& search) {
  if (search_ == search) return;
  search_ = search;
  Q_EMIT searchChanged();
  scheduleReload();
}

void HistoryModel::setGroup(const QString& group) {
  const std::optional<HistoryGroup> value = historyGroupFrom(group);
  // An unknown raw value is ignored and leaves the group as it was.
  if (!value || *value == group_) return;
  group_ = *value;
  Q_EMIT groupChanged();
  scheduleReload();
}

void HistoryModel::setRange(const QString& range) {
  const std::optional<HistoryRange> value = historyRangeFrom(range);
  if (!value || *value == range_) return;
  range_ = *value;
  Q_EMIT rangeChanged();
  scheduleReload();
}

QVariantList HistoryModel::ranges() {
  QVariantList out;
  for (HistoryRange range : allHistoryRanges)
    out.append(QVariantMap{{QStringLiteral("value"), rawValue(range)},
                           {QStringLiteral("title"), title(range)}});
  return out;
}

HistoryQuery HistoryModel::query(const QDateTime& now) const {
  // No limit is set here: runReload adds one for the table, while the kind counts and the export
  // use the query as it stands.
  return {.text = search_, .kinds = kinds(group_), .from = cutoff(range_, now)};
}

QString HistoryModel::reloadKey() const {
  // The call with several arguments replaces all markers in one pass, so a search text such as
  // "%3" is kept literally. The current time is not part of the key, so its passing alone causes
  // no reload.
  return QStringLiteral("%1|%2|%3|%4")
      .arg(QString::number(store_ ? store_->revision() : 0), search_, rawValue(group_),
           rawValue(range_));
}

QString HistoryModel::footerText() const {
  // The first message present wins: this model's reload error, then the services' history warning,
  // then the store's last error, and only then the count.
  if (error_) return *error_;
  if (services_ && services_->historyWarning()) return *services_->historyWarning();
  if (store_ && store_->lastError()) return store_->lastError()->description();
  const QString cap =
      QLocale().toString(store_ ? store_->maxEvents() : HistoryStore::defaultMaxEvents);
  const qint64 shown = rows_.count();
  if (shown >= total_ && total_ == 1)
    return tr("1 matching event \u00b7 the archive keeps the newest %1").arg(cap);
  // Five rows of 5 matches give "5 matching events"; 2000 rows of 5000 matches fall through to
  // "Showing the newest 2000 of 5000".
  if (shown >= total_)
    return tr("%1 matching events \u00b7 the archive keeps the newest %2")
        .arg(QString::number(total_), cap);
  return tr("Showing the newest %1 of %2 \u00b7 the archive keeps the newest %3")
      .arg(QString::number(shown), QString::number(total_), cap);
}

QString HistoryModel::updatesCaption() const {
  if (stats_.lastVersion) return tr("last: %1").arg(*stats_.lastVersion);
  return tr("none yet");
}

EmptyState HistoryModel::emptyState() const {
  if (search_.isEmpty() && group_ == HistoryGroup::all && range_ == HistoryRange::any) {
    return {tr("No events yet"), QStringLiteral("clock.arrow.circlepath"),
            tr("Runner events are archived here as the background service reports them.")};
  }
  return {tr("No matching events"), QStringLiteral("line.3.horizontal.decrease"),
          tr("Try another group, a different search or a longer time range.")};
}

void HistoryModel::scheduleReload() {
  if (reloadScheduled_) return;
  reloadScheduled_ = true;
  // The timer has this model as its context, so it does not fire once the model is destroyed.
  QTimer::singleShot(0, this, [this] {
    reloadScheduled_ = false;
    // A reload tells QML what changed once its answers are in; without one, tell it now.
    if (!store_) {
      refreshShown();
      return;
    }
    const QString key = reloadKey();
    // Filters changed and changed back within one event give the same key, so no query is made.
    if (key == lastKey_) {
      refreshShown();
      return;
    }
    // Noted before the answers arrive, so a failed reload is not repeated until the key changes or
    // reload is called.
    lastKey_ = key;
    runReload(this);
  });
}

QCoro::Task<> HistoryModel::reload() {
  // Skips the comparison and always fetches. Noting the key keeps an already scheduled reload with
  // the same key from fetching again.
  lastKey_ = reloadKey();
  return runReload(this);
}

QCoro::Task<> HistoryModel::runReload(QPointer<HistoryModel> self) {
  if (!self || !self->store_) co_return;
  const quint64 generation = ++self->generation_;
  const QPointer<HistoryStore> store = self->store_.get();
  const QDateTime now = self->now();
  const HistoryQuery query = self->query(now);
  // Whether this is still the reload whose answers count.
  const auto current = [&] {
    // The generation rules out a newer reload. The store is compared as well because replacing it
    // only schedules a reload, and an answer from the old one could arrive before the generation
    // rises.
    return self && store && self->generation_ == generation && self->store_.get() == store;
  };

  Found found;
  HistoryQuery first = query;
  first.limit = maxRows;
  auto rowsCall = store->events(first);
  auto rows = co_await std::move(rowsCall);
  if (!current()) co_return;
  if (!rows) {
    found.error = rows.error().description();
    self->take(std::move(found), now);
    co_return;
  }
  const qint64 fetched = static_cast<qint64>(rows->size());
  found.rows = std::move(*rows);
  // Fewer rows than the limit means that all matches were fetched: 37 rows give a total of 37.
  // Exactly 2000 may be cut off, so the total then waits for the kind counts.
  if (fetched < maxRows) found.total = fetched;
  // The chips' counts hold every match: their sum over the group's kinds is the total, without a
  // second pass over the archive.
  auto byKindCall = store->kindCounts(query);
  auto byKind = co_await std::move(byKindCall);
  if (!current()) co_return;
  if (!byKind) {
    found.error = byKind.error().description();
    self->take(std::move(found), now);
    co_return;
  }
  if (!found.total) found.total = matchCount(*byKind, query);
  found.byKind = std::move(*byKind);
  auto statsCall = HistoryStats::load(store, now);
  auto stats = co_await std::move(statsCall);
  if (!current()) co_return;
  if (!stats) {
    // Rows, total and kind counts are still taken in when only the stats fail; the old stats stay
    // beside the error.
    found.error = stats.error().description();
  } else {
    found.stats = *stats;
  }
  self->take(std::move(found), now);
}

void HistoryModel::take(Found found, const QDateTime& now) {
  if (found.rows) {
    // Uses the same moment as the query's time range, so one reload cannot mix two dates around
    // midnight.
    const QDate today = now.toLocalTime().date();
    std::vector<HistoryRow> next;
    next.reserve(found.rows->size());
    for (ArchivedEvent& e : *found.rows)
      next.push_back({std::move(e), today});
    rows_.setRows(std::move(next));
  }
  // An answer that is missing leaves the earlier value in place, but the error is assigned every
  // time, so a successful reload clears it.
  if (found.total) total_ = *found.total;
  if (found.byKind) byKind_ = std::move(*found.byKind);
  if (found.stats) stats_ = *found.stats;
  error_ = found.error;
  refreshShown();
  Q_EMIT reloaded();
}

// Must run after the fields and rows are updated, because the footer reads both. Anything new the
// page shows needs a field in Shown and a comparison here, or its bindings go stale.
void HistoryModel::refreshShown() {
  chips_->setRows(filterChips(counts(byKind_)));
  Shown next{.total = total_,
             .error = errorText(),
             .footer = footerText(),
             .emptyState = emptyState(),
             .stats = stats_};
  const std::optional<Shown> last = std::exchange(shown_, std::move(next));
  const Shown& now = *shown_;
  if (!last || last->total != now.total) Q_EMIT totalChanged();
  if (!last || last->error != now.error) Q_EMIT errorChanged();
  if (!last || last->footer != now.footer) Q_EMIT footerTextChanged();
  if (!last || last->emptyState != now.emptyState) Q_EMIT emptyStateChanged();
  if (!last || last->stats != now.stats) Q_EMIT statsChanged();
}

void HistoryModel::note(const QString& text, bool isError) {
  if (services_ && services_->actions()) services_->actions()->note(text, isError);
}

void HistoryModel::startExport() {
  runExport(this);
}

QCoro::Task<> HistoryModel::exportCSV() {
  return runExport(this);
}

QCoro::Task<> HistoryModel::runExport(QPointer<HistoryModel> self) {
  if (!self || !self->store_) co_return;
  const QPointer<HistoryStore> store = self->store_.get();
  // The filters are read once, here, so changing them during the export does not alter what is
  // written.
  auto eventsCall = store->events(self->query(self->now()));
  auto events = co_await std::move(eventsCall);
  if (!self) co_return;
  if (!events) {
    self->note(events.error().description(), true);
    co_return;
  }
  // Counted now because the events are moved into the render job below.
  const qsizetype exported = static_cast<qsizetype>(events->size());
  auto render = runOnPool(self->pool_, [events = std::move(*events)] {
    return HistoryCSV::render(HistoryCSV::rows(events));
  });
  const QString text = co_await std::move(render);
  if (!self) co_return;
  // The chooser is copied so that it stays valid if the model is destroyed while it runs.
  const CSVExporter::Chooser choose = self->chooser_ ? self->chooser_ : CSVExporter::choose;
  std::optional<QString> path = choose(suggestedFileName);
  // The modal dialog runs its own event loop, in which the model can be deleted, so it is tested
  // again even without an await. Cancelling ends the export without a note.
  if (!self || !path) co_return;
  path = CSVExporter::withSuffix(*path);
  // The job gets its own copies of path and text and does not touch the model from the pool
  // thread.
  auto write =
      runOnPool(self->pool_, [path = *path, text] { return CSVExporter::write(path, text); });
  const std::expected<void, QString> written = co_await std::move(write);
  if (!self) co_return;
  if (!written) {
    self->note(tr("Export failed: %1").arg(written.error()), true);
    co_return;
  }
  self->note(
      tr("Exported %1 events to %2.").arg(QString::number(exported), QFileInfo(*path).fileName()),
      false);
}

}  // namespace skeldrin::app
