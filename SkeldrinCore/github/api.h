#pragma once

// The app's read-only client of the GitHub REST API: whose token it is, which repositories the
// user reaches and which organisations the user administers. Every request is a GET with a
// total deadline; redirects are never followed, and a next-page link that leaves the API's
// origin is not followed either, so the token never travels to another host.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "SkeldrinCore/github/httpcache.h"
#include "SkeldrinCore/github/records.h"
#include "SkeldrinCore/status/transport.h"

namespace skeldrin::app {

// A small copyable value; copies share the session and the cache. Operations may run at the
// same time on the session's thread.
class GitHubAPI {
 public:
  // "https://api.github.com", or SKELDRIN_GITHUB_API when set; read once.
  static QUrl defaultBaseURL();
  static constexpr int maxPages = 5;
  static constexpr int maxOrgPages = 3;
  static constexpr std::chrono::seconds timeout{20};

  // The token is trimmed of white space and line breaks; one with either left inside fails every
  // request with notOneWord before anything is sent. Without a session the client makes an
  // ephemeral one; without a cache requests are never conditional.
  GitHubAPI(const QString& token, QUrl baseURL, Session session = nullptr,
            std::shared_ptr<GitHubHTTPCache> cache = nullptr);

  const QString& token() const { return token_; }
  const QUrl& baseURL() const { return baseURL_; }
  const Session& session() const { return session_; }
  const std::shared_ptr<GitHubHTTPCache>& cache() const { return cache_; }
  // A copy whose answers are capped at bytes rather than HTTPRequest::defaultMaxBodyBytes.
  GitHubAPI withBodyCap(qint64 bytes) const;

  [[nodiscard]] QCoro::Task<std::expected<GitHubAccount, GitHubAPIError>> account() const;
  [[nodiscard]] QCoro::Task<std::expected<GitHubUser, GitHubAPIError>> user() const;
  // Up to maxPages pages of 100, newest push first, as GitHub lists them (nothing merged).
  [[nodiscard]] QCoro::Task<std::expected<std::vector<GitHubRepo>, GitHubAPIError>> repos(
      int maxPages) const;
  // One repository by its full name ("owner/repo"), as the token sees it.
  [[nodiscard]] QCoro::Task<std::expected<GitHubRepo, GitHubAPIError>> repo(
      const QString& fullName) const;
  // The logins of the organisations with an active admin membership, in code-unit order. A
  // token that may not list memberships has none.
  [[nodiscard]] QCoro::Task<std::expected<QStringList, GitHubAPIError>> adminOrganizations() const;

  // The first page of the repositories listing.
  static QUrl reposURL(const QUrl& baseURL);
  // The rel="next" target of a Link header; commas inside <...> belong to the URL.
  static std::optional<QUrl> nextLink(const std::optional<QByteArray>& header);
  // Whether a URL has the base URL's scheme, host and port.
  bool sameOrigin(const QUrl& url) const;

  struct Response {
    QByteArray body{};
    GitHubHeaders headers{};
  };

 private:
  // One GET through the cache, the status table applied.
  [[nodiscard]] static QCoro::Task<std::expected<Response, GitHubAPIError>> get(GitHubAPI api,
                                                                                QUrl url);
  [[nodiscard]] static QCoro::Task<std::expected<GitHubAccount, GitHubAPIError>> accountOf(
      GitHubAPI api);
  [[nodiscard]] static QCoro::Task<std::expected<std::vector<GitHubRepo>, GitHubAPIError>> reposOf(
      GitHubAPI api, int maxPages);
  [[nodiscard]] static QCoro::Task<std::expected<GitHubRepo, GitHubAPIError>> repoOf(
      GitHubAPI api, QString fullName);
  [[nodiscard]] static QCoro::Task<std::expected<QStringList, GitHubAPIError>> organizationsOf(
      GitHubAPI api);
  // The next page when it is on the API's origin; the token goes nowhere else.
  std::optional<QUrl> followable(std::optional<QUrl> next) const;

  QString token_;
  QUrl baseURL_;
  Session session_;
  std::shared_ptr<GitHubHTTPCache> cache_;
  qint64 maxBodyBytes_ = HTTPRequest::defaultMaxBodyBytes;
};

}  // namespace skeldrin::app
