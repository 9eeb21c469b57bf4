/*
 * Keeps the repository catalog of one GitHub token loaded and announces each change by signal.
 * prefetch chooses the token and either shows a remembered catalog or calls start, which launches
 * the coroutine run; run awaits the fetch and hands its outcome to finish, which shows the catalog
 * or records the error. A generation number, raised by start and by cancel, tells a current
 * outcome from a late one. The rate-limit block belongs to no token and outlives reset.
 */
#include "SkeldrinCore/github/prefetcher.h"

#include <qcoro/qcorosignal.h>
#include <QCryptographicHash>
#include <QPointer>

#include "SkeldrinCore/github/api.h"

namespace skeldrin::app {
namespace {

QCoro::Task<GitHubRepoPrefetcher::Outcome> liveCatalogLoad(QUrl baseURL, Session session,
                                                           QString token,
                                                           std::shared_ptr<GitHubHTTPCache> cache) {
  const GitHubAPI api(token, std::move(baseURL), std::move(session), std::move(cache));
  // Both listings are on their way before either is awaited.
  auto reposTask = api.repos(GitHubAPI::maxPages);
  auto orgsTask = api.adminOrganizations();
  // A failed listing does not call the other off; its requests end within their deadline.
  auto repos = co_await reposTask;
  auto orgs = co_await orgsTask;
  // Errors are looked at only after both waits, so api, a local of this coroutine, outlives its
  // tasks. If both listings failed, the repositories' error is the one reported.
  if (!repos) co_return std::unexpected(repos.error());
  if (!orgs) co_return std::unexpected(orgs.error());
  co_return GitHubCatalog(*repos, *orgs);
}

}  // namespace

GitHubRepoPrefetcher::GitHubRepoPrefetcher(Fetch fetch, std::shared_ptr<GitHubHTTPCache> http,
                                           Clock now, QObject* parent)
    : QObject(parent),
      http_(std::move(http)),
      fetch_(std::move(fetch)),
      now_(now ? std::move(now) : Clock([] { return QDateTime::currentDateTimeUtc(); })) {}

GitHubRepoPrefetcher::Fetch GitHubRepoPrefetcher::live(QUrl baseURL, Session session) {
  return [baseURL = std::move(baseURL), session = std::move(session)](
             QString token, std::shared_ptr<GitHubHTTPCache> cache) {
    return liveCatalogLoad(baseURL, session, std::move(token), std::move(cache));
  };
}

QString GitHubRepoPrefetcher::identity(const QString& token) {
  return QString::fromLatin1(
      QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool GitHubRepoPrefetcher::isBlocked() const {
  // An expired block stays stored and merely stops counting; at the exact end a load is allowed
  // again.
  return blockedUntil_ && now_() < *blockedUntil_;
}

void GitHubRepoPrefetcher::setLoading(bool loading) {
  if (isLoading_ == loading) return;
  isLoading_ = loading;
  Q_EMIT isLoadingChanged();
}

void GitHubRepoPrefetcher::setError(std::optional<GitHubAPIError> error) {
  if (error_ == error) return;
  error_ = std::move(error);
  Q_EMIT errorChanged();
}

void GitHubRepoPrefetcher::setBlockedUntil(QDateTime until) {
  // The cap also replaces an invalid date. A reset 3601 s away becomes 3600 s, and a new value
  // replaces the old one even when it is earlier.
  const QDateTime latest = now_().addSecs(maxBlock.count());
  if (!until.isValid() || until > latest) until = latest;
  if (blockedUntil_ == until) return;
  blockedUntil_ = std::move(until);
  Q_EMIT blockedUntilChanged();
}

void GitHubRepoPrefetcher::bumpRevision() {
  ++revision_;
  Q_EMIT revisionChanged();
}

void GitHubRepoPrefetcher::show(GitHubCatalog catalog, QDateTime at) {
  catalog_ = std::move(catalog);
  Q_EMIT catalogChanged();
  fetchedAt_ = std::move(at);
  Q_EMIT fetchedAtChanged();
  // Comes last, so that listeners to revisionChanged find both the new catalog and its time in
  // place.
  bumpRevision();
}

void GitHubRepoPrefetcher::cancel() {
  if (task_) task_->cancelled = true;
  // run and settle hold their own references, so the load object lives on until its end has been
  // signalled.
  task_.reset();
  // Whatever the old load still delivers is discarded, even when its requests run on.
  ++generation_;
  setLoading(false);
}

void GitHubRepoPrefetcher::prefetch(const QString& token) {
  const QString trimmed = token.trimmed();
  if (trimmed.isEmpty() || trimmed == token_) return;
  // Needed even when the catalog comes from memory: a late outcome for the old token would
  // otherwise replace it.
  cancel();
  token_ = trimmed;
  setError(std::nullopt);
  const auto remembered = byIdentity_.constFind(identity(trimmed));
  // Fresh at 599 s, old at 600 s. The original load time is shown with the catalog, so coming back
  // to a token does not renew it.
  if (remembered != byIdentity_.cend() && now_() < remembered->at.addSecs(ttl.count())) {
    show(remembered->catalog, remembered->at);
    return;
  }
  const bool hadCatalog = catalog_.has_value();
  catalog_.reset();
  if (hadCatalog) Q_EMIT catalogChanged();
  if (fetchedAt_) {
    fetchedAt_.reset();
    Q_EMIT fetchedAtChanged();
  }
  bumpRevision();
  start();
}

void GitHubRepoPrefetcher::start() {
  if (!token_ || isBlocked()) return;
  const quint64 generation = ++generation_;
  lastAttempt_ = now_();
  auto load = std::make_shared<GitHubCatalogLoad>();
  // Set before run, which begins at once: a fetch that ends without suspending reaches finish
  // within this call and must find the load and the flag in place.
  task_ = load;
  setLoading(true);
  run(QPointer<GitHubRepoPrefetcher>(this), fetch_, *token_, http_, generation, std::move(load));
}

QCoro::Task<> GitHubRepoPrefetcher::run(QPointer<GitHubRepoPrefetcher> self, Fetch fetch,
                                        QString token, std::shared_ptr<GitHubHTTPCache> http,
                                        quint64 generation,
                                        std::shared_ptr<GitHubCatalogLoad> load) {
  Outcome outcome = co_await fetch(token, http);
  const std::optional<GitHubRateLimit> rateLimit = http->rateLimit();
  // A prefetcher that is gone drops the outcome.
  if (self) self->finish(std::move(outcome), rateLimit, token, generation, *load);
  // Marked and signalled after finish, and for a discarded load too, so whoever waits in settle
  // sees the result applied and is released either way.
  load->finished = true;
  Q_EMIT load->done();
}

void GitHubRepoPrefetcher::finish(Outcome outcome, std::optional<GitHubRateLimit> rateLimit,
                                  const QString& token, quint64 generation,
                                  const GitHubCatalogLoad& load) {
  // An exhausted limit blocks the next load even when this one is discarded.
  if (rateLimit && rateLimit->isExhausted()) setBlockedUntil(rateLimit->reset);
  if (generation != generation_ || load.cancelled) return;
  task_.reset();
  setLoading(false);
  if (outcome) {
    setError(std::nullopt);
    const QDateTime at = now_();
    byIdentity_.insert(identity(token), Remembered{*outcome, at});
    show(std::move(*outcome), at);
    return;
  }
  const bool rateLimited = outcome.error().kind == GitHubAPIError::Kind::rateLimited;
  setError(std::move(outcome.error()));
  // A block already in force stands. Otherwise the reading's reset counts, or 300 s from now when
  // there is no reading.
  if (rateLimited && !isBlocked()) {
    setBlockedUntil(rateLimit ? rateLimit->reset : now_().addSecs(rateLimitBackoff.count()));
  }
}

void GitHubRepoPrefetcher::refreshIfStale() {
  if (!token_ || task_ || isBlocked()) return;
  const QDateTime now = now_();
  // The 30 s run from the start of the failed load, not from its end. After them an error
  // outweighs a catalog that is still fresh.
  if (error_ && lastAttempt_ && now < lastAttempt_->addSecs(errorBackoff.count())) return;
  if (fetchedAt_ && now < fetchedAt_->addSecs(ttl.count()) && !error_) return;
  start();
}

void GitHubRepoPrefetcher::retry() {
  if (!token_ || task_) return;
  if (isBlocked()) {
    setError(GitHubAPIError::rateLimited());
    return;
  }
  start();
}

void GitHubRepoPrefetcher::reset() {
  // Must come before the token is dropped, since the key is derived from it. Catalogs of other
  // tokens stay remembered.
  if (token_) byIdentity_.remove(identity(*token_));
  cancel();
  token_.reset();
  if (catalog_) {
    catalog_.reset();
    Q_EMIT catalogChanged();
  }
  setError(std::nullopt);
  if (fetchedAt_) {
    fetchedAt_.reset();
    Q_EMIT fetchedAtChanged();
  }
  lastAttempt_.reset();
  bumpRevision();
}

void GitHubRepoPrefetcher::seed(GitHubCatalog catalog) {
  reset();
  show(std::move(catalog), now_());
}

QCoro::Task<> GitHubRepoPrefetcher::settle() {
  // The local copy keeps the load alive across the wait, because finish and cancel clear task_
  // before the end is signalled.
  const std::shared_ptr<GitHubCatalogLoad> load = task_;
  if (!load || load->finished) co_return;
  co_await qCoro(load.get(), &GitHubCatalogLoad::done);
}

}  // namespace skeldrin::app
