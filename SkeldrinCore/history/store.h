#pragma once

// The app's archive of the daemon's fleet events and of its own update outcomes, in SQLite. It
// keeps far more events than the daemon does, so the history page can search, count and export
// activity long after the daemon dropped it.
//
// Every call runs on the store's own thread, one at a time in the order made, so the GUI thread
// never waits on the disk or on another copy of the app holding the file; the *Now methods are
// the same steps on the calling thread, for code that already runs off the GUI thread.

#include <QFuture>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "SkeldrinCore/history/location.h"
#include "SkeldrinCore/history/records.h"
#include "SkeldrinCore/history/sqlite.h"
#include "SkeldrinCore/process/context.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

struct HistoryStoreError {
  enum class Kind { open, save, fetch, missingStartedAt };

  Kind kind;
  QString reason;  // empty for missingStartedAt

  static HistoryStoreError open(QString reason) { return {Kind::open, std::move(reason)}; }
  static HistoryStoreError save(QString reason) { return {Kind::save, std::move(reason)}; }
  static HistoryStoreError fetch(QString reason) { return {Kind::fetch, std::move(reason)}; }
  static HistoryStoreError missingStartedAt() { return {Kind::missingStartedAt, {}}; }

  QString description() const;

  friend bool operator==(const HistoryStoreError&, const HistoryStoreError&) = default;
};

template <typename T>
using HistoryResult = std::expected<T, HistoryStoreError>;

class HistoryStore : public QObject {
  Q_OBJECT
  Q_PROPERTY(qint64 revision READ revision NOTIFY revisionChanged)

 public:
  static constexpr qint64 defaultMaxEvents = 50000;

  // The app's store as opened at launch.
  struct Opened {
    std::shared_ptr<HistoryStore> store;
    HistoryStorage storage;
    std::optional<QString> warning;  // for the user, when the chosen file could not be opened
    qint64 purgedFixtures = 0;
  };

  // A store file at path (its folder made when missing), or a store in memory when the path is
  // the release app's file and this process is isolated.
  static HistoryResult<std::shared_ptr<HistoryStore>> open(
      const QString& path, qint64 maxEvents, const StoreContext& context,
      const ViolationHandler& onViolation = StoreLocation::violation);
  // The app's own store. Never fails: a file that cannot be opened gives a store in memory and
  // a warning.
  static Opened openForApp(const StoreContext& context,
                           const ViolationHandler& onViolation = StoreLocation::violation);
  static HistoryResult<std::shared_ptr<HistoryStore>> inMemory(qint64 maxEvents);

  // Counts successful saves; views reload when it moves.
  qint64 revision() const { return revision_; }
  // The last failure an owner chose to show; the store's own operations never set it.
  const std::optional<HistoryStoreError>& lastError() const { return lastError_; }
  void setLastError(std::optional<HistoryStoreError> error);
  qint64 maxEvents() const { return maxEvents_; }
  // Whether ingest drops the events of the long-message fixtures.
  bool rejectsFixtures() const { return rejectsFixtures_; }
  void setRejectsFixtures(bool on) { rejectsFixtures_ = on; }

  struct Facets {
    std::vector<QString> kinds;  // the empty kind too, when present
    std::vector<QString> slots;  // never the empty one
    friend bool operator==(const Facets&, const Facets&) = default;
  };

  // Archives the status's events not held yet, then trims the archive to its cap. Returns how
  // many were archived. A call made while an earlier one still waits to start joins it: the
  // statuses are merged (ingest is idempotent), so polls never queue up behind a slow disk or a
  // locked file, and every caller of the merged call gets its answer.
  QCoro::Task<HistoryResult<qint64>> ingest(Status status);
  // Drops the oldest events above the cap.
  QCoro::Task<HistoryResult<void>> prune();
  QCoro::Task<HistoryResult<void>> addUpdateRecord(QString version, std::optional<QString> notes,
                                                   QString outcome, HistoryDate date);
  QCoro::Task<HistoryResult<void>> deleteAll();
  // Deletes the fixtures' events; returns how many.
  QCoro::Task<HistoryResult<qint64>> purgeFixtureEvents();

  QCoro::Task<HistoryResult<qint64>> eventCount();
  // Newest first, at most the query's limit.
  QCoro::Task<HistoryResult<std::vector<ArchivedEvent>>> events(HistoryQuery query);
  // Every match; the limit does not count.
  QCoro::Task<HistoryResult<qint64>> count(HistoryQuery query);
  // Matches per kind, whatever kinds the query asks for.
  QCoro::Task<HistoryResult<std::map<QString, qint64>>> kindCounts(HistoryQuery query);
  QCoro::Task<HistoryResult<Facets>> facets();
  // Newest first.
  QCoro::Task<HistoryResult<std::vector<UpdateRecord>>> updates();

  HistoryResult<qint64> ingestNow(const Status& status);
  HistoryResult<void> pruneNow();
  HistoryResult<void> addUpdateRecordNow(const QString& version,
                                         const std::optional<QString>& notes,
                                         const QString& outcome, HistoryDate date);
  HistoryResult<void> deleteAllNow();
  HistoryResult<qint64> purgeFixtureEventsNow();
  HistoryResult<qint64> eventCountNow() const;
  HistoryResult<std::vector<ArchivedEvent>> eventsNow(const HistoryQuery& query) const;
  HistoryResult<qint64> countNow(const HistoryQuery& query) const;
  HistoryResult<std::map<QString, qint64>> kindCountsNow(const HistoryQuery& query) const;
  HistoryResult<Facets> facetsNow() const;
  HistoryResult<std::vector<UpdateRecord>> updatesNow() const;

 Q_SIGNALS:
  void revisionChanged();
  void lastErrorChanged();

 private:
  // Where a store keeps its data: a file, or memory for nullopt.
  struct Configuration {
    std::optional<QString> path;
  };
  static HistoryResult<std::shared_ptr<HistoryStore>> make(const Configuration& configuration,
                                                           qint64 maxEvents);
  static std::shared_ptr<HistoryStore> fallback();

  HistoryStore(sqlite::Database db, qint64 maxEvents);

 public:
  // Waits for the calls still running on the store's thread.
  ~HistoryStore() override;

 private:
  // The steps themselves; the caller holds mu_.
  HistoryResult<qint64> ingestLocked(const Status& status);
  HistoryResult<void> pruneLocked();
  HistoryResult<qint64> countLocked(const HistoryQuery& query) const;

  HistoryResult<void> save(sqlite::Transaction& transaction);
  HistoryResult<sqlite::Statement> prepareRead(QStringView sql) const;
  // The step under the store's lock, on the store's thread.
  template <class F>
  QFuture<std::invoke_result_t<F>> onStoreThread(F step);

  // The statuses of the ingest that waits to start, merged, and its answer to come.
  struct PendingIngest {
    std::vector<Status> status;  // one per daemon run
    QFuture<HistoryResult<qint64>> done;
  };

  mutable std::recursive_mutex mu_;
  sqlite::Database db_;
  const qint64 maxEvents_;
  std::atomic<qint64> revision_ = 0;
  std::optional<HistoryStoreError> lastError_;
  std::atomic<bool> rejectsFixtures_ = false;
  std::mutex pendingMu_;
  std::optional<PendingIngest> pending_;

  // Last, so it is joined before anything above goes.
  QThreadPool pool_;
};

}  // namespace skeldrin::app
