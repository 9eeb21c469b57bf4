#pragma once

// Loads the repository catalog of the current GitHub token in the background before the picker
// asks for it, keeps every catalog it loaded in memory by a hash of its token, and decides when
// not to ask GitHub at all: while a load runs, while the catalog is fresh, shortly after a
// failure, and until GitHub's rate limit resets. Lives on the GUI thread.

#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "SkeldrinCore/github/catalog.h"
#include "SkeldrinCore/github/httpcache.h"
#include "SkeldrinCore/github/records.h"
#include "SkeldrinCore/status/transport.h"

namespace skeldrin::app {

// One load: whether it was called off, and its end, which settle waits for.
class GitHubCatalogLoad : public QObject {
  Q_OBJECT
 public:
  bool cancelled = false;
  bool finished = false;

 Q_SIGNALS:
  void done();
};

class GitHubRepoPrefetcher : public QObject {
  Q_OBJECT
 public:
  using Outcome = std::expected<GitHubCatalog, GitHubAPIError>;
  // Loads the catalog of a token through the cache.
  using Fetch =
      std::function<QCoro::Task<Outcome>(QString token, std::shared_ptr<GitHubHTTPCache> cache)>;
  using Clock = std::function<QDateTime()>;

  static constexpr std::chrono::seconds ttl{600};
  static constexpr std::chrono::seconds errorBackoff{30};
  static constexpr std::chrono::seconds rateLimitBackoff{300};
  // GitHub's windows last an hour: a reset further out than that from the moment a block starts
  // is not believed, so that a bad header cannot block until the app restarts.
  static constexpr std::chrono::seconds maxBlock{3600};

  // The clock defaults to the system's.
  GitHubRepoPrefetcher(Fetch fetch, std::shared_ptr<GitHubHTTPCache> http, Clock now = {},
                       QObject* parent = nullptr);

  // The production loader: the repositories (GitHubAPI::maxPages pages) and the administered
  // organisations at once, over the given API and session.
  static Fetch live(QUrl baseURL, Session session);
  // The SHA-256 of the token in lower-case hex; the plain token is never a key.
  static QString identity(const QString& token);

  // The token whose catalog is wanted (trimmed); the same token or a blank text changes nothing.
  void prefetch(const QString& token);
  // Loads when the catalog is missing or old and nothing forbids it.
  void refreshIfStale();
  // Loads at once unless rate-limited (then the error says so).
  void retry();
  // Forgets the token and its catalog; a rate-limit block stays.
  void reset();
  // Shows a catalog as freshly loaded, without a token and without a request.
  void seed(GitHubCatalog catalog);
  // Returns once the load running now, if any, has been applied or discarded.
  QCoro::Task<> settle();

  const std::optional<GitHubCatalog>& catalog() const { return catalog_; }
  bool isLoading() const { return isLoading_; }
  const std::optional<GitHubAPIError>& error() const { return error_; }
  const std::optional<QDateTime>& fetchedAt() const { return fetchedAt_; }
  qint64 revision() const { return revision_; }
  const std::optional<QDateTime>& blockedUntil() const { return blockedUntil_; }
  const std::shared_ptr<GitHubHTTPCache>& http() const { return http_; }

 Q_SIGNALS:
  void catalogChanged();
  void isLoadingChanged();
  void errorChanged();
  void fetchedAtChanged();
  void revisionChanged();
  void blockedUntilChanged();

 private:
  struct Remembered {
    GitHubCatalog catalog;
    QDateTime at;
  };

  bool isBlocked() const;
  void show(GitHubCatalog catalog, QDateTime at);
  void cancel();
  void start();
  void finish(Outcome outcome, std::optional<GitHubRateLimit> rateLimit, const QString& token,
              quint64 generation, const GitHubCatalogLoad& load);
  static QCoro::Task<> run(QPointer<GitHubRepoPrefetcher> self, Fetch fetch, QString token,
                           std::shared_ptr<GitHubHTTPCache> http, quint64 generation,
                           std::shared_ptr<GitHubCatalogLoad> load);

  void setLoading(bool loading);
  void setError(std::optional<GitHubAPIError> error);
  void setBlockedUntil(QDateTime until);
  void bumpRevision();

  std::optional<GitHubCatalog> catalog_;
  bool isLoading_ = false;
  std::optional<GitHubAPIError> error_;
  std::optional<QDateTime> fetchedAt_;
  qint64 revision_ = 0;
  std::optional<QDateTime> blockedUntil_;

  std::optional<QString> token_;
  std::shared_ptr<GitHubCatalogLoad> task_;
  quint64 generation_ = 0;
  std::optional<QDateTime> lastAttempt_;
  QHash<QString, Remembered> byIdentity_;
  std::shared_ptr<GitHubHTTPCache> http_;
  Fetch fetch_;
  Clock now_;
};

}  // namespace skeldrin::app
