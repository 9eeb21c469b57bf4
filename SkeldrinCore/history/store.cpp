/*
 * Keeps daemon events and update outcomes in a SQLite database and answers searches, counts and
 * lists over them. make() opens the database and brings its layout up to date before a store
 * exists, so the other methods rely on the current tables and on fold(). Writes begin a
 * transaction and end in save(), which commits, moves the revision and signals it; reads turn a
 * HistoryQuery into a WHERE clause through filterOf(). The asynchronous calls queue a step on a
 * one-thread pool, and mu_ orders those steps with direct calls from other threads. Waiting
 * ingests are merged in pending_, which has its own mutex.
 */
#include "SkeldrinCore/history/store.h"

#include <QLoggingCategory>
#include <QThread>
#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <utility>
#include <variant>

#include "SkeldrinCore/history/fixture.h"
#include "SkeldrinCore/process/pool.h"

namespace skeldrin::app {

namespace {

// Carries the warnings about events dropped because their times cannot be stored.
Q_LOGGING_CATEGORY(lcHistoryStore, "skeldrin.history")

// The layout this program writes. A file of a later layout is refused rather than misread.
constexpr std::int64_t schemaVersion = 2;

// A new file, made at the current layout.
constexpr const char* schema = R"sql(
CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  daemon_started_ms INTEGER NOT NULL,
  daemon_started_ns INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  time_ns INTEGER NOT NULL,
  slot TEXT NOT NULL,
  kind TEXT NOT NULL,
  message TEXT NOT NULL,
  message_folded TEXT NOT NULL DEFAULT '',
  slot_folded TEXT NOT NULL DEFAULT ''
);
CREATE INDEX events_by_run ON events (daemon_started_ms, seq);
CREATE INDEX events_by_time_searched ON events (time_ns, seq, kind, message_folded, slot_folded);
CREATE INDEX events_by_kind ON events (kind);
CREATE TABLE updates (
  id INTEGER PRIMARY KEY,
  version TEXT NOT NULL,
  date_ns INTEGER NOT NULL,
  notes TEXT,
  outcome TEXT NOT NULL
);
PRAGMA user_version = 2;
)sql";

// What brings a file of layout (index + 1) to the next one; no step drops a row or a column.
// 2: the folded texts are kept with each event, so a search compares them as they are instead
// of folding every row again, and the time index carries what a search filters on, so the
// newest matches are found in the index and only they are read from the table. The index it
// replaces is its prefix.
constexpr std::array<const char*, 1> migrations{
    R"sql(
ALTER TABLE events ADD COLUMN message_folded TEXT NOT NULL DEFAULT '';
ALTER TABLE events ADD COLUMN slot_folded TEXT NOT NULL DEFAULT '';
UPDATE events SET message_folded = fold(message), slot_folded = fold(slot);
CREATE INDEX events_by_time_searched ON events (time_ns, seq, kind, message_folded, slot_folded);
DROP INDEX events_by_time;
PRAGMA user_version = 2;
)sql",
};
// Raising schemaVersion without adding a step fails to compile: version 2 needs exactly 1 step.
// The user_version numbers inside the SQL texts are not checked here and have to be changed by
// hand along with it.
static_assert(migrations.size() == schemaVersion - 1);

// Dates are kept as whole nanoseconds since the epoch, so time order is plain integer order in the
// database. storedDate() is the inverse.
std::int64_t storedNs(HistoryDate date) {
  return date.time_since_epoch().count();
}

HistoryDate storedDate(std::int64_t ns) {
  return HistoryDate(std::chrono::nanoseconds(ns));
}

// This and the next two helpers keep SQLite's message and add the stage that failed, which picks
// the sentence description() gives.
HistoryStoreError openError(const sqlite::Error& e) {
  return HistoryStoreError::open(e.message);
}
HistoryStoreError saveError(const sqlite::Error& e) {
  return HistoryStoreError::save(e.message);
}
HistoryStoreError fetchError(const sqlite::Error& e) {
  return HistoryStoreError::fetch(e.message);
}

// The WHERE clause of a query, its values bound in order.
struct Filter {
  // Empty when there is no condition, so it can be appended to a SELECT as it is; otherwise it
  // starts with a space and WHERE.
  QString sql;
  // One value for each ? in sql, in the same order. Adding a condition with a mark but no value,
  // or in another order, shifts every later binding.
  std::vector<std::variant<std::int64_t, QString>> values;

  void add(const QString& condition) {
    sql += sql.isEmpty() ? QStringLiteral(" WHERE ") : QStringLiteral(" AND ");
    sql += condition;
  }

  // SQLite numbers parameters from 1, so the filter takes 1 to values.size(), and a caller that
  // adds a mark of its own binds it at values.size() + 1.
  void bind(sqlite::Statement& statement) const {
    int index = 1;
    for (const auto& value : values) {
      std::visit([&](const auto& v) { statement.bind(index, v); }, value);
      ++index;
    }
  }
};

// Conditions are joined with AND, so a query with both kind and kinds must satisfy both. A query
// with kind and from gives " WHERE kind = ? AND time_ns >= ?" with the kind and then the
// nanoseconds as values. The limit is not part of the clause; eventsNow() adds it.
Filter filterOf(const HistoryQuery& query) {
  Filter f;
  if (query.kind) {
    f.add(QStringLiteral("kind = ?"));
    f.values.emplace_back(*query.kind);
  }
  if (query.kinds) {
    // An empty list of kinds asks for no kind at all, unlike an unset one, which sets no
    // condition. The constant 0 is false for every row, so nothing matches.
    if (query.kinds->empty()) {
      f.add(QStringLiteral("0"));
    } else {
      QString marks;
      for (const QString& kind : *query.kinds) {
        marks += marks.isEmpty() ? QStringLiteral("?") : QStringLiteral(", ?");
        f.values.emplace_back(kind);
      }
      f.add(QStringLiteral("kind IN (") + marks + QLatin1Char(')'));
    }
  }
  if (query.slot) {
    f.add(QStringLiteral("slot = ?"));
    f.values.emplace_back(*query.slot);
  }
  if (query.from) {
    f.add(QStringLiteral("time_ns >= ?"));
    f.values.emplace_back(storedNs(*query.from));
  }
  if (query.to) {
    f.add(QStringLiteral("time_ns <= ?"));
    f.values.emplace_back(storedNs(*query.to));
  }
  const QString text = query.trimmedText();
  // Text that is blank after trimming does not filter. instr() looks for the text literally, so %
  // and _ are no wildcards as they would be with LIKE. The text is bound twice because the
  // condition has two marks.
  if (!text.isEmpty()) {
    f.add(
        QStringLiteral("(instr(message_folded, fold(?)) > 0 OR instr(slot_folded, fold(?)) > 0)"));
    f.values.emplace_back(text);
    f.values.emplace_back(text);
  }
  return f;
}

// Adds a later status of the daemon to the statuses waiting to be archived: its events join the
// ones of the same daemon run, the later copy of an event winning.
void mergeWaitingStatus(std::vector<Status>& waiting, Status later) {
  // Two statuses belong to one run when their start times agree to the millisecond. Statuses
  // without a start time compare equal as well and are merged with each other.
  const auto run = [](const Status& s) {
    return s.startedAt ? std::optional(s.startedAt->toMSecsSinceEpoch()) : std::nullopt;
  };
  // Only the fields ingestLocked() reads are carried over, so a waiting status does not hold on to
  // the rest.
  Status trimmed;
  trimmed.startedAt = later.startedAt;
  trimmed.now = later.now;
  trimmed.events = std::move(later.events);
  for (Status& held : waiting) {
    if (run(held) != run(trimmed)) continue;
    // With events 1, 2, 3 held and 3, 4 arriving, the result is 3, 4, 1, 2, where 3 is the later
    // copy. The order does not matter, since reads sort by time and seq.
    std::set<qint64> seqs;
    for (const Event& e : trimmed.events)
      seqs.insert(e.seq);
    for (Event& e : held.events) {
      if (!seqs.contains(e.seq)) trimmed.events.push_back(std::move(e));
    }
    held = std::move(trimmed);
    return;
  }
  waiting.push_back(std::move(trimmed));
}

}  // namespace

QString HistoryStoreError::description() const {
  switch (kind) {
    case Kind::open:
      return QStringLiteral("Could not open the history database: ") + reason;
    case Kind::save:
      return QStringLiteral("Could not save history: ") + reason;
    case Kind::fetch:
      return QStringLiteral("Could not read history: ") + reason;
    case Kind::missingStartedAt:
      return QStringLiteral("Daemon status has no startedAt; events cannot be archived");
  }
  // Reached only for a value outside the enum. The switch has no default, so a compiler that
  // checks enum switches can point out a kind added without a text.
  return {};
}

// A cap of 0 or less becomes 1, so pruning cannot empty the archive or compute a negative
// remainder.
HistoryStore::HistoryStore(sqlite::Database db, qint64 maxEvents)
    : db_(std::move(db)), maxEvents_(std::max<qint64>(maxEvents, 1)) {
  // One call at a time, in the order they were made.
  pool_.setMaxThreadCount(1);
}

// Queued steps hold a bare pointer to this store, so they must finish while its members still
// exist.
HistoryStore::~HistoryStore() {
  pool_.waitForDone();
}

// Queues the step and returns at once. The step runs with mu_ held, so it may call the *Locked
// methods directly; it may also call the *Now methods, which lock mu_ again, only because the
// mutex is recursive.
template <class F>
QFuture<std::invoke_result_t<F>> HistoryStore::onStoreThread(F step) {
  return runOnPool(pool_, [this, step = std::move(step)] {
    std::lock_guard lock(mu_);
    return step();
  });
}

HistoryResult<std::shared_ptr<HistoryStore>> HistoryStore::make(const Configuration& configuration,
                                                                qint64 maxEvents) {
  auto db = sqlite::Database::open(configuration.path);
  if (!db) return std::unexpected(openError(db.error()));
  // Set for files only: a database in memory cannot use WAL and has no file to map.
  if (configuration.path) {
    // Readers never wait for the writer, and a process killed mid-write leaves the last
    // committed state.
    // A full archive is some tens of megabytes: searches read it mapped rather than copied.
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                               "PRAGMA mmap_size = 268435456"}) {
      if (auto set = db->execute(pragma); !set) return std::unexpected(openError(set.error()));
    }
  }
  // Another copy of the app may be writing.
  if (auto set = db->execute("PRAGMA busy_timeout = 5000"); !set) {
    return std::unexpected(openError(set.error()));
  }

  // The layout's steps fold texts, so fold() comes first.
  if (auto defined = db->defineFold(historyFoldUtf8); !defined) {
    return std::unexpected(openError(defined.error()));
  }
  // SQLite reports user_version 0 for a file that never set it, which is how a new database is
  // recognised below. It is a lambda because the number is read twice, before and inside the
  // transaction.
  const auto version = [&db]() -> sqlite::Result<std::int64_t> {
    auto statement = db->prepare(u"PRAGMA user_version");
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    return *row ? statement->integer(0) : 0;
  };
  const auto newer = [] {
    return std::unexpected(HistoryStoreError::open(
        QStringLiteral("the history database was written by a newer version of Skeldrin")));
  };
  auto found = version();
  if (!found) return std::unexpected(openError(found.error()));
  if (*found > schemaVersion) return newer();
  // A file already at the current layout skips this block, so an ordinary launch opens no
  // transaction here.
  if (*found < schemaVersion) {
    auto transaction = sqlite::Transaction::begin(*db);
    if (!transaction) return std::unexpected(openError(transaction.error()));
    // Another copy of the app may have brought the file up to date before the lock was ours.
    found = version();
    if (!found) return std::unexpected(openError(found.error()));
    if (*found > schemaVersion) return newer();
    // A new file gets the whole current schema at once and runs no migration, so a layout change
    // has to be written both in the schema and as a migration.
    if (*found == 0) {
      if (auto made = db->execute(schema); !made) return std::unexpected(openError(made.error()));
    } else {
      // The step at index step - 1 leads from layout step to the next. A file at 1 runs
      // migrations[0] and is then at 2; if another process has already brought it to 2, the loop
      // runs no step.
      for (auto step = *found; step < schemaVersion; ++step) {
        auto done = db->execute(migrations[static_cast<size_t>(step - 1)]);
        if (!done) return std::unexpected(openError(done.error()));
      }
    }
    if (auto done = transaction->commit(); !done) return std::unexpected(openError(done.error()));
  }
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return std::shared_ptr<HistoryStore>(new HistoryStore(std::move(*db), maxEvents));
}

// Setting an equal error again sends no signal. lastError_ is not guarded by mu_, so it should be
// set and read on one thread.
void HistoryStore::setLastError(std::optional<HistoryStoreError> error) {
  if (lastError_ == error) return;
  lastError_ = std::move(error);
  Q_EMIT lastErrorChanged();
}

// The common end of every write. A failed commit leaves the revision as it was, so views do not
// reload for data that was not stored.
HistoryResult<void> HistoryStore::save(sqlite::Transaction& transaction) {
  if (auto committed = transaction.commit(); !committed) {
    return std::unexpected(saveError(committed.error()));
  }
  ++revision_;
  // The signal is sent on the thread the store belongs to. From the pool it is queued there, which
  // needs a running event loop, and the queued call is discarded if the store is destroyed first.
  // The revision itself has already moved by the time the signal arrives.
  if (QThread::currentThread() == thread()) {
    Q_EMIT revisionChanged();
  } else {
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT revisionChanged(); }, Qt::QueuedConnection);
  }
  return {};
}

// Prepares a statement for reading and reports a failure as a fetch error; writes prepare theirs
// directly so that they report a save error.
HistoryResult<sqlite::Statement> HistoryStore::prepareRead(QStringView sql) const {
  auto statement = db_.prepare(sql);
  if (!statement) return std::unexpected(fetchError(statement.error()));
  return std::move(*statement);
}

// Works in two halves: first it reads which events are already held and picks the new ones without
// a write transaction, then it inserts those in one transaction and prunes. Any status may be
// passed again, as events are recognised by run and seq.
HistoryResult<qint64> HistoryStore::ingestLocked(const Status& status) {
  // Tested before the start time, so a status without events is no error even when startedAt is
  // missing. It also gives minmax below the non-empty range it requires.
  if (status.events.empty()) return 0;
  if (!status.startedAt) return std::unexpected(HistoryStoreError::missingStartedAt());

  const std::optional<HistoryDate> started = heldHistoryDate(*status.startedAt);
  // Reported as nothing archived rather than as a failure, so the other runs of a merged ingest
  // still go through.
  if (!started) {
    qCWarning(lcHistoryStore).noquote()
        << "dropping" << status.events.size() << "events: the daemon's start time"
        << status.startedAt->toString(Qt::ISODateWithMs) << "is outside what the archive holds";
    return 0;
  }
  const HistoryDate startedAt = *started;
  const qint64 startedMs = ArchivedEvent::keyMillis(startedAt);
  // One range query covers the whole status: events 7, 3 and 9 look up seq 3 to 9. Seqs in between
  // that the status lacks may come back too and do no harm.
  auto [low, high] = std::ranges::minmax(status.events, {}, &Event::seq);

  auto lookup =
      prepareRead(u"SELECT seq FROM events WHERE daemon_started_ms = ?1 AND seq BETWEEN ?2 AND ?3");
  if (!lookup) return std::unexpected(lookup.error());
  lookup->bind(1, startedMs).bind(2, low.seq).bind(3, high.seq);
  std::set<qint64> seen;
  for (;;) {
    auto row = lookup->step();
    if (!row) return std::unexpected(fetchError(row.error()));
    if (!*row) break;
    seen.insert(lookup->integer(0));
  }

  // The time for events that carry none: the daemon's own now, or this machine's clock when the
  // status has no now. A now that cannot be stored gives no fallback at all, rather than the local
  // clock.
  const std::optional<HistoryDate> fallback =
      status.now ? heldHistoryDate(*status.now)
                 : std::optional(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now()));

  // Points into status.events, which must stay unchanged until the inserts are done.
  std::vector<std::pair<const Event*, HistoryDate>> fresh;
  for (const Event& event : status.events) {
    // The insert skips events already archived and also a second copy of a seq within the same
    // status, so the first copy is kept.
    if (!seen.insert(event.seq).second) continue;
    const std::optional<HistoryDate> time = event.time ? heldHistoryDate(*event.time) : fallback;
    // If the event has no time of its own, getting here means status.now was set but could not be
    // stored, since the local clock would have given a time. That is why the warning may
    // dereference status.now.
    if (!time) {
      // Like an event that cannot be decoded: the rest of the status is still archived.
      qCWarning(lcHistoryStore).noquote()
          << "dropping event" << event.seq << "of kind" << event.kind << "at"
          << (event.time ? *event.time : *status.now).toString(Qt::ISODateWithMs)
          << ": outside the times the archive holds";
      continue;
    }
    if (rejectsFixtures_ &&
        FixtureSignature::matches(event.message, event.slot.value_or(QString()))) {
      continue;
    }
    fresh.emplace_back(&event, *time);
  }
  // The usual result of a poll with nothing new: no transaction is begun and the revision stays
  // put.
  if (fresh.empty()) return 0;

  // Another process may archive the same events between the lookup and this point. The unique key
  // with OR IGNORE then skips those rows instead of failing the whole batch.
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return std::unexpected(saveError(transaction.error()));
  auto insert = db_.prepare(
      u"INSERT OR IGNORE INTO events "
      "(key, daemon_started_ms, daemon_started_ns, seq, time_ns, slot, kind, message, "
      "message_folded, slot_folded) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, fold(?8), fold(?6))");
  if (!insert) return std::unexpected(saveError(insert.error()));
  qint64 inserted = 0;
  for (const auto& [event, time] : fresh) {
    // An event without a slot is stored with an empty one, as the column does not allow null.
    // Parameters 6 and 8 are each used twice in the statement, as the text itself and as its
    // folded form for searches.
    insert->bind(1, ArchivedEvent::key(startedAt, event->seq))
        .bind(2, startedMs)
        .bind(3, storedNs(startedAt))
        .bind(4, event->seq)
        .bind(5, storedNs(time))
        .bind(6, event->slot.value_or(QString()))
        .bind(7, event->kind)
        .bind(8, event->message);
    if (auto done = insert->run(); !done) return std::unexpected(saveError(done.error()));
    inserted += db_.changes();
    insert->reset();
  }
  // Every row turned out to be present already, so nothing is committed and no revision is
  // signalled.
  if (inserted == 0) return 0;
  if (auto saved = save(*transaction); !saved) return std::unexpected(saved.error());
  // Pruning comes after the commit and has a transaction of its own, so an ingest that goes over
  // the cap moves the revision twice. The count returned is of events inserted, even if pruning
  // removed some of them again.
  if (auto pruned = pruneLocked(); !pruned) return std::unexpected(pruned.error());
  return inserted;
}

HistoryResult<void> HistoryStore::pruneLocked() {
  auto n = countLocked({});
  if (!n) return std::unexpected(n.error());
  // At or below the cap nothing is written, so calling this after each ingest costs only a count.
  if (*n <= maxEvents_) return {};
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return std::unexpected(saveError(transaction.error()));
  auto drop = db_.prepare(
      u"DELETE FROM events WHERE id IN "
      "(SELECT id FROM events ORDER BY time_ns, seq LIMIT ?1)");
  if (!drop) return std::unexpected(saveError(drop.error()));
  // With 50120 events and a cap of 50000, the 120 with the earliest times go; among equal times
  // the lower seq goes first. Update records are not counted or trimmed.
  drop->bind(1, *n - maxEvents_);
  if (auto done = drop->run(); !done) return std::unexpected(saveError(done.error()));
  return save(*transaction);
}

HistoryResult<void> HistoryStore::addUpdateRecordNow(const QString& version,
                                                     const std::optional<QString>& notes,
                                                     const QString& outcome, HistoryDate date) {
  std::lock_guard lock(mu_);
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return std::unexpected(saveError(transaction.error()));
  auto insert = db_.prepare(
      u"INSERT INTO updates (version, date_ns, notes, outcome) VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return std::unexpected(saveError(insert.error()));
  insert->bind(1, version).bind(2, storedNs(date)).bind(4, outcome);
  // Missing notes are stored as null, apart from empty ones, so updatesNow() can give back the
  // same distinction.
  if (notes) {
    insert->bind(3, *notes);
  } else {
    insert->bindNull(3);
  }
  if (auto done = insert->run(); !done) return std::unexpected(saveError(done.error()));
  return save(*transaction);
}

HistoryResult<void> HistoryStore::deleteAllNow() {
  std::lock_guard lock(mu_);
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return std::unexpected(saveError(transaction.error()));
  // Both tables are cleared in one transaction, so a reader does not see one emptied without the
  // other. The tables and the layout version stay.
  for (const char* sql : {"DELETE FROM events", "DELETE FROM updates"}) {
    if (auto done = db_.execute(sql); !done) return std::unexpected(saveError(done.error()));
  }
  return save(*transaction);
}

HistoryResult<qint64> HistoryStore::purgeFixtureEventsNow() {
  std::lock_guard lock(mu_);
  // The phrase search in SQL only narrows the rows; FixtureSignature::matches() decides on the
  // message and slot. Rows whose message lacks the phrase are not tested.
  auto candidates = prepareRead(
      u"SELECT id, message, slot FROM events "
      "WHERE instr(message_folded, fold(?1)) > 0");
  if (!candidates) return std::unexpected(candidates.error());
  candidates->bind(1, FixtureSignature::phrase);
  // The ids are gathered first and deleted afterwards, so rows are not removed from the table
  // while the SELECT is still stepping through it.
  std::vector<std::int64_t> doomed;
  for (;;) {
    auto row = candidates->step();
    if (!row) return std::unexpected(fetchError(row.error()));
    if (!*row) break;
    if (FixtureSignature::matches(candidates->text(1), candidates->text(2))) {
      doomed.push_back(candidates->integer(0));
    }
  }
  if (doomed.empty()) return 0;

  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return std::unexpected(saveError(transaction.error()));
  auto drop = db_.prepare(u"DELETE FROM events WHERE id = ?1");
  if (!drop) return std::unexpected(saveError(drop.error()));
  for (std::int64_t id : doomed) {
    drop->bind(1, id);
    if (auto done = drop->run(); !done) return std::unexpected(saveError(done.error()));
    drop->reset();
  }
  if (auto saved = save(*transaction); !saved) return std::unexpected(saved.error());
  return static_cast<qint64>(doomed.size());
}

HistoryResult<qint64> HistoryStore::eventCountNow() const {
  std::lock_guard lock(mu_);
  return countLocked({});
}

HistoryResult<std::vector<ArchivedEvent>> HistoryStore::eventsNow(const HistoryQuery& query) const {
  std::lock_guard lock(mu_);
  const Filter filter = filterOf(query);
  QString sql =
      QStringLiteral("SELECT daemon_started_ns, seq, time_ns, slot, kind, message FROM events") +
      filter.sql + QStringLiteral(" ORDER BY time_ns DESC, seq DESC");
  // The limit's mark comes after all those of the filter, so the filter's own numbering is not
  // disturbed.
  if (query.limit) sql += QStringLiteral(" LIMIT ?");
  auto statement = prepareRead(sql);
  if (!statement) return std::unexpected(statement.error());
  filter.bind(*statement);
  if (query.limit) {
    // With two filter values the limit is parameter 3. SQLite takes a negative LIMIT as no limit,
    // so a negative value is raised to 0 and returns no rows.
    statement->bind(static_cast<int>(filter.values.size()) + 1, std::max<qint64>(*query.limit, 0));
  }
  std::vector<ArchivedEvent> found;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(fetchError(row.error()));
    if (!*row) return found;
    found.emplace_back(storedDate(statement->integer(0)), statement->integer(1),
                       storedDate(statement->integer(2)), statement->text(3), statement->text(4),
                       statement->text(5));
  }
}

HistoryResult<qint64> HistoryStore::countNow(const HistoryQuery& query) const {
  std::lock_guard lock(mu_);
  return countLocked(query);
}

// Shares filterOf() with eventsNow(), so the count and the list agree on what matches. A default
// query sets no filter and counts the whole archive.
HistoryResult<qint64> HistoryStore::countLocked(const HistoryQuery& query) const {
  const Filter filter = filterOf(query);
  auto statement = prepareRead(QStringLiteral("SELECT count(*) FROM events") + filter.sql);
  if (!statement) return std::unexpected(statement.error());
  filter.bind(*statement);
  auto row = statement->step();
  if (!row) return std::unexpected(fetchError(row.error()));
  return *row ? statement->integer(0) : 0;
}

HistoryResult<std::map<QString, qint64>> HistoryStore::kindCountsNow(
    const HistoryQuery& query) const {
  std::lock_guard lock(mu_);
  // The kind filters are removed while slot, times and text stay, so the counts show what each
  // kind would give under the same search. A kind without matches is absent from the map, not
  // present with 0.
  HistoryQuery across = query;
  across.kind.reset();
  across.kinds.reset();
  across.limit.reset();
  const Filter filter = filterOf(across);
  // Unfiltered, the kind index answers alone; filtered, one pass over the rows beats a row lookup
  // per index entry ("+kind" keeps the planner off the index).
  auto statement = prepareRead(QStringLiteral("SELECT kind, count(*) FROM events") + filter.sql +
                               (filter.sql.isEmpty() ? QStringLiteral(" GROUP BY kind")
                                                     : QStringLiteral(" GROUP BY +kind")));
  if (!statement) return std::unexpected(statement.error());
  filter.bind(*statement);
  std::map<QString, qint64> counts;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(fetchError(row.error()));
    if (!*row) return counts;
    counts.emplace(statement->text(0), statement->integer(1));
  }
}

HistoryResult<HistoryStore::Facets> HistoryStore::facetsNow() const {
  std::lock_guard lock(mu_);
  Facets facets;
  // Each query is paired with the list it fills; the first column of each row is appended in the
  // order SQL sorted it.
  const std::pair<QStringView, std::vector<QString>*> lists[] = {
      {u"SELECT DISTINCT kind FROM events ORDER BY kind", &facets.kinds},
      {u"SELECT DISTINCT slot FROM events WHERE slot <> '' ORDER BY slot", &facets.slots},
  };
  for (const auto& [sql, into] : lists) {
    auto statement = prepareRead(sql);
    if (!statement) return std::unexpected(statement.error());
    for (;;) {
      auto row = statement->step();
      if (!row) return std::unexpected(fetchError(row.error()));
      if (!*row) break;
      into->push_back(statement->text(0));
    }
  }
  return facets;
}

HistoryResult<std::vector<UpdateRecord>> HistoryStore::updatesNow() const {
  std::lock_guard lock(mu_);
  auto statement =
      prepareRead(u"SELECT version, date_ns, notes, outcome FROM updates ORDER BY date_ns DESC");
  if (!statement) return std::unexpected(statement.error());
  std::vector<UpdateRecord> found;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(fetchError(row.error()));
    if (!*row) return found;
    std::optional<QString> notes;
    // Read as missing only when the column is null; an empty text stays an empty text.
    if (!statement->isNull(2)) notes = statement->text(2);
    found.emplace_back(statement->text(0), storedDate(statement->integer(1)), std::move(notes),
                       statement->text(3));
  }
}

// Archives this status at once under mu_ and does not join a waiting ingest. If both carry the
// same event, the second to run finds it held and skips it.
HistoryResult<qint64> HistoryStore::ingestNow(const Status& status) {
  std::lock_guard lock(mu_);
  return ingestLocked(status);
}

HistoryResult<void> HistoryStore::pruneNow() {
  std::lock_guard lock(mu_);
  return pruneLocked();
}

QCoro::Task<HistoryResult<qint64>> HistoryStore::ingest(Status status) {
  // Held until this status is merged, so a step that starts immediately waits at its own lock and
  // still picks it up. The step takes pendingMu_ while holding mu_, so taking mu_ here would
  // invert the order and could deadlock.
  std::lock_guard lock(pendingMu_);
  if (!pending_) {
    pending_.emplace();
    pending_->done = onStoreThread([this] {
      std::vector<Status> statuses;
      {
        std::lock_guard taken(pendingMu_);
        // Taking the statuses and clearing pending_ happen under one lock. A status arriving
        // later, even while these are being written, finds nothing pending and queues a new step.
        statuses = std::move(pending_->status);
        pending_.reset();
      }
      qint64 archived = 0;
      for (const Status& s : statuses) {
        auto added = ingestLocked(s);
        // The first failure ends the batch and becomes the answer. Runs archived before it stay
        // archived, as each has its own transaction.
        if (!added) return added;
        archived += *added;
      }
      return HistoryResult<qint64>(archived);
    });
  }
  mergeWaitingStatus(pending_->status, std::move(status));
  // All callers that joined share one future, so each gets the total for the merged batch, not the
  // share of its own status.
  return taskOf(pending_->done);
}

QCoro::Task<HistoryResult<void>> HistoryStore::prune() {
  return taskOf(onStoreThread([this] { return pruneLocked(); }));
}

QCoro::Task<HistoryResult<void>> HistoryStore::addUpdateRecord(QString version,
                                                               std::optional<QString> notes,
                                                               QString outcome, HistoryDate date) {
  // The texts are moved into the step, since it may run long after this call has returned.
  return taskOf(onStoreThread(
      [this, version = std::move(version), notes = std::move(notes), outcome = std::move(outcome),
       date] { return addUpdateRecordNow(version, notes, outcome, date); }));
}

QCoro::Task<HistoryResult<void>> HistoryStore::deleteAll() {
  return taskOf(onStoreThread([this] { return deleteAllNow(); }));
}

QCoro::Task<HistoryResult<qint64>> HistoryStore::purgeFixtureEvents() {
  return taskOf(onStoreThread([this] { return purgeFixtureEventsNow(); }));
}

QCoro::Task<HistoryResult<qint64>> HistoryStore::eventCount() {
  return taskOf(onStoreThread([this] { return countLocked({}); }));
}

QCoro::Task<HistoryResult<std::vector<ArchivedEvent>>> HistoryStore::events(HistoryQuery query) {
  // The step owns its copy of the query, so the caller may change or drop its own while the search
  // waits.
  return taskOf(onStoreThread([this, query = std::move(query)] { return eventsNow(query); }));
}

QCoro::Task<HistoryResult<qint64>> HistoryStore::count(HistoryQuery query) {
  return taskOf(onStoreThread([this, query = std::move(query)] { return countLocked(query); }));
}

QCoro::Task<HistoryResult<std::map<QString, qint64>>> HistoryStore::kindCounts(HistoryQuery query) {
  return taskOf(onStoreThread([this, query = std::move(query)] { return kindCountsNow(query); }));
}

QCoro::Task<HistoryResult<HistoryStore::Facets>> HistoryStore::facets() {
  return taskOf(onStoreThread([this] { return facetsNow(); }));
}

QCoro::Task<HistoryResult<std::vector<UpdateRecord>>> HistoryStore::updates() {
  return taskOf(onStoreThread([this] { return updatesNow(); }));
}

}  // namespace skeldrin::app
