#pragma once

// The app's archive of the daemon's fleet events and of its own update outcomes, in SQLite. It
// keeps far more events than the daemon does, so the history page can search, count and export
// activity long after the daemon dropped it. Confined to the thread that made it.

#include <QObject>
#include <QString>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <vector>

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

  QString errorDescription() const;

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

  // Archives the status's events not held yet, then trims the archive to its cap. Returns how
  // many were archived.
  HistoryResult<qint64> ingest(const Status& status);
  // Drops the oldest events above the cap.
  HistoryResult<void> prune();
  HistoryResult<void> addUpdateRecord(const QString& version, const std::optional<QString>& notes,
                                      const QString& outcome, HistoryDate date);
  HistoryResult<void> deleteAll();
  // Deletes the fixtures' events; returns how many.
  HistoryResult<qint64> purgeFixtureEvents();

  HistoryResult<qint64> eventCount() const;
  // Newest first, at most the query's limit.
  HistoryResult<std::vector<ArchivedEvent>> events(const HistoryQuery& query) const;
  // Every match; the limit does not count.
  HistoryResult<qint64> count(const HistoryQuery& query) const;
  // Matches per kind, whatever kinds the query asks for.
  HistoryResult<std::map<QString, qint64>> kindCounts(const HistoryQuery& query) const;
  struct Facets {
    std::vector<QString> kinds;  // the empty kind too, when present
    std::vector<QString> slots;  // never the empty one
    friend bool operator==(const Facets&, const Facets&) = default;
  };
  HistoryResult<Facets> facets() const;
  // Newest first.
  HistoryResult<std::vector<UpdateRecord>> updates() const;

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

  HistoryResult<void> save(sqlite::Transaction& transaction);
  HistoryResult<sqlite::Statement> prepareRead(QStringView sql) const;

  sqlite::Database db_;
  qint64 maxEvents_;
  qint64 revision_ = 0;
  std::optional<HistoryStoreError> lastError_;
  bool rejectsFixtures_ = false;
};

}  // namespace skeldrin::app
