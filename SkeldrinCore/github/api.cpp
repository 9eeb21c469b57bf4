/*
 * Answers questions about a GitHub token by sending GET requests and decoding the JSON that comes
 * back. Each public operation hands a copy of the client to a static coroutine, and those
 * coroutines reach the network only through get. There the token is checked, the request is made
 * conditional when the cache has an entry, the rate limit is recorded and a bad status becomes an
 * error. Listings call get once for each page and take the next address from the Link header, as
 * long as it stays on the base URL's origin.
 */
#include "SkeldrinCore/github/api.h"

#include <QLoggingCategory>
#include <algorithm>

#include "SkeldrinCore/github/setuptoken.h"

namespace skeldrin::app {

Q_LOGGING_CATEGORY(lcGitHubAPI, "com.skeldrin.app.github")

namespace {

// A 403 has two meanings: with no requests remaining it is the rate limit, otherwise a refusal, so
// a remaining count of 12 gives forbidden. A 404 counts as forbidden too, because GitHub also
// answers 404 for things a token may not see; organizationsOf relies on both sharing that kind.
GitHubAPIError githubStatusError(int status, const GitHubHeaders& headers, const QByteArray& body) {
  // A lambda, so the body is parsed only for the statuses whose error carries a message.
  const auto message = [&] {
    return githubjson::errorMessage(body).value_or(QStringLiteral("HTTP %1").arg(status));
  };
  switch (status) {
    case 401:
      return GitHubAPIError::badToken();
    case 403:
      if (headerValue(headers, "x-ratelimit-remaining") == QByteArray("0"))
        return GitHubAPIError::rateLimited();
      return GitHubAPIError::forbidden(message());
    case 404:
      return GitHubAPIError::forbidden(message());
    case 429:
      return GitHubAPIError::rateLimited();
  }
  return GitHubAPIError::server(status);
}

QString describeGitHubTransport(const URLError& error) {
  if (error.code == QNetworkReply::TimeoutError) return QStringLiteral("The request timed out.");
  return error.localizedDescription;
}

// Serves as the fallback for QUrl::port, so that an https URL without a port and one with :443
// compare as the same origin.
int schemeDefaultPort(const QUrl& url) {
  return url.scheme().compare(u"https", Qt::CaseInsensitive) == 0 ? 443 : 80;
}

// The base URL with a relative path after one "/".
QUrl apiEndpoint(const QUrl& baseURL, const QString& path) {
  QUrl url = baseURL;
  QString base = url.path(QUrl::FullyEncoded);
  if (!base.endsWith(u'/')) base += u'/';
  // The path is already percent-encoded. The default DecodedMode would encode each % again and
  // turn %20 into %2520; TolerantMode keeps the escapes.
  url.setPath(base + path, QUrl::TolerantMode);
  return url;
}

}  // namespace

QUrl GitHubAPI::defaultBaseURL() {
  static const QUrl url = [] {
    const QString env = qEnvironmentVariable("SKELDRIN_GITHUB_API").trimmed();
    return QUrl(env.isEmpty() ? QStringLiteral("https://api.github.com") : env);
  }();
  return url;
}

// A missing session is replaced here, so get uses session_ without a check. A missing cache stays
// null, and get tests for it each time.
GitHubAPI::GitHubAPI(const QString& token, QUrl baseURL, Session session,
                     std::shared_ptr<GitHubHTTPCache> cache)
    : token_(token.trimmed()),
      baseURL_(std::move(baseURL)),
      session_(session ? std::move(session) : makeEphemeralSession()),
      cache_(std::move(cache)) {}

GitHubAPI GitHubAPI::withBodyCap(qint64 bytes) const {
  GitHubAPI capped = *this;
  capped.maxBodyBytes_ = bytes;
  return capped;
}

// A refused page looks to the callers like the end of the listing: they return what they have read
// so far, without an error, and only the log tells of it.
std::optional<QUrl> GitHubAPI::followable(std::optional<QUrl> next) const {
  if (next && !sameOrigin(*next)) {
    qCWarning(lcGitHubAPI, "Not following a next page on another host: %s",
              qUtf8Printable(next->host()));
    return std::nullopt;
  }
  return next;
}

bool GitHubAPI::sameOrigin(const QUrl& url) const {
  return url.scheme().compare(baseURL_.scheme(), Qt::CaseInsensitive) == 0 &&
         url.host().compare(baseURL_.host(), Qt::CaseInsensitive) == 0 &&
         url.port(schemeDefaultPort(url)) == baseURL_.port(schemeDefaultPort(baseURL_));
}

QUrl GitHubAPI::reposURL(const QUrl& baseURL) {
  QUrl url = apiEndpoint(baseURL, QStringLiteral("user/repos"));
  url.setQuery(
      QStringLiteral("per_page=100&sort=pushed&direction=desc&affiliation=owner,collaborator,"
                     "organization_member"));
  return url;
}

// Cuts the header into link-values, then each value at its semicolons into a target and
// parameters. The first value with the exact parameter rel="next" decides: given a prev link and
// then a next link, the first is passed over and the second's target returned. Other spellings,
// such as rel=next without quotes, do not match. A matching value with an invalid target ends the
// search with none.
std::optional<QUrl> GitHubAPI::nextLink(const std::optional<QByteArray>& header) {
  if (!header) return std::nullopt;
  const QString text = QString::fromUtf8(*header);
  // Link-values end at commas outside angle brackets.
  QStringList values;
  QString current;
  bool inBrackets = false;
  for (QChar c : text) {
    if (c == u'<') inBrackets = true;
    if (c == u'>') inBrackets = false;
    if (c == u',' && !inBrackets) {
      values.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // No comma follows the last value, so it is added after the loop.
  values.push_back(current);
  for (const QString& value : values) {
    if (value.isEmpty()) continue;
    QStringList parts;
    for (const QString& part : value.split(u';', Qt::SkipEmptyParts))
      parts.push_back(trimmedOfBlanks(part));
    if (parts.size() < 2) continue;
    if (!std::any_of(parts.begin() + 1, parts.end(),
                     [](const QString& p) { return p == u"rel=\"next\""; })) {
      continue;
    }
    QString target = parts.first();
    while (target.startsWith(u'<') || target.startsWith(u'>'))
      target.remove(0, 1);
    while (target.endsWith(u'<') || target.endsWith(u'>'))
      target.chop(1);
    // StrictMode refuses malformed addresses that the default TolerantMode would try to repair.
    const QUrl url(target, QUrl::StrictMode);
    if (target.isEmpty() || !url.isValid()) return std::nullopt;
    return url;
  }
  return std::nullopt;
}

// The client and URL are taken by value because a coroutine keeps its parameters in its own frame.
// The caller's client may be gone before the answer arrives, and the request still has its token,
// session and cache.
QCoro::Task<std::expected<GitHubAPI::Response, GitHubAPIError>> GitHubAPI::get(GitHubAPI api,
                                                                               QUrl url) {
  // A line break would end the header and start another one of the token's choosing.
  if (!isOneWordToken(api.token_)) co_return std::unexpected(GitHubAPIError::notOneWord());
  HTTPRequest request{url,
                      "GET",
                      {{"Authorization", "Bearer " + api.token_.toUtf8()},
                       {"Accept", "application/vnd.github+json"},
                       {"X-GitHub-Api-Version", "2022-11-28"}},
                      timeout};
  request.maxBodyBytes = api.maxBodyBytes_;
  // The key is made from the token as well as the URL, so one token is not served an answer that
  // another received.
  const QString key = GitHubHTTPCache::key(api.token_, url);
  std::optional<GitHubHTTPCache::Entry> sent;
  if (api.cache_) {
    // A copy of the entry is held across the await, so a 304 can still be answered if another
    // operation changes the cache in the meantime.
    sent = api.cache_->entry(key);
    if (sent) request.headers.push_back({"If-None-Match", sent->etag});
  }
  const auto answer = co_await perform(api.session_, std::move(request));
  if (!answer)
    co_return std::unexpected(GitHubAPIError::network(describeGitHubTransport(answer.error())));
  // Recorded before the status is looked at, so that a 304 and a failed answer update the reading
  // too.
  if (api.cache_) api.cache_->record(GitHubRateLimit::from(answer->headers));
  // The stored headers go back with the stored body, since callers read Link and the token's
  // scopes from them. A 304 to a request that was not conditional has nothing to stand on and
  // falls through to the status error.
  if (answer->status == 304 && sent) {
    api.cache_->countNotModified();
    co_return Response{sent->data, sent->headers};
  }
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(githubStatusError(answer->status, answer->headers, answer->body));
  // Only a 2xx answer gets this far, so a failure leaves the older entry in place. Without an ETag
  // there is nothing to ask with next time, and the answer is not stored.
  if (api.cache_) {
    if (auto etag = headerValue(answer->headers, "ETag"))
      api.cache_->store(key, {*etag, answer->body, answer->headers});
  }
  co_return Response{answer->body, answer->headers};
}

QCoro::Task<std::expected<GitHubAccount, GitHubAPIError>> GitHubAPI::account() const {
  return accountOf(*this);
}

QCoro::Task<std::expected<GitHubAccount, GitHubAPIError>> GitHubAPI::accountOf(GitHubAPI api) {
  const auto response = co_await get(api, apiEndpoint(api.baseURL_, QStringLiteral("user")));
  if (!response) co_return std::unexpected(response.error());
  auto user = githubjson::decodeUser(response->body);
  if (!user) co_return std::unexpected(GitHubAPIError::decode(user.error()));
  co_return GitHubAccount{std::move(*user), GitHubAccount::scopesFrom(response->headers)};
}

QCoro::Task<std::expected<GitHubUser, GitHubAPIError>> GitHubAPI::user() const {
  // Unlike its neighbours this member is a coroutine itself and holds only a pointer to the
  // client, so it makes its copy before the first co_await.
  const GitHubAPI api = *this;
  auto account = co_await accountOf(api);
  if (!account) co_return std::unexpected(account.error());
  co_return std::move(account->user);
}

QCoro::Task<std::expected<std::vector<GitHubRepo>, GitHubAPIError>> GitHubAPI::repos(
    int maxPages) const {
  return reposOf(*this, maxPages);
}

// All or nothing on errors: a page that fails to load or decode discards the pages before it.
// Reaching the page limit is no error and returns what was read. A limit of zero or less sends no
// request and gives an empty list.
QCoro::Task<std::expected<std::vector<GitHubRepo>, GitHubAPIError>> GitHubAPI::reposOf(
    GitHubAPI api, int maxPages) {
  std::optional<QUrl> next = reposURL(api.baseURL_);
  int pagesLeft = std::max(maxPages, 0);
  std::vector<GitHubRepo> result;
  while (next && pagesLeft > 0) {
    const auto response = co_await get(api, *next);
    if (!response) co_return std::unexpected(response.error());
    auto page = githubjson::decodeRepos(response->body);
    if (!page) co_return std::unexpected(GitHubAPIError::decode(page.error()));
    result.insert(result.end(), std::make_move_iterator(page->begin()),
                  std::make_move_iterator(page->end()));
    next = api.followable(nextLink(headerValue(response->headers, "Link")));
    --pagesLeft;
  }
  co_return result;
}

QCoro::Task<std::expected<GitHubRepo, GitHubAPIError>> GitHubAPI::repo(
    const QString& fullName) const {
  return repoOf(*this, fullName);
}

QCoro::Task<std::expected<GitHubRepo, GitHubAPIError>> GitHubAPI::repoOf(GitHubAPI api,
                                                                         QString fullName) {
  // Each name part as one path segment: a name GitHub allows holds no slash of its own.
  const QString owner = fullName.section(u'/', 0, 0);
  // Takes everything after the first slash, so "a/b/c" gives the name "b/c", which the check below
  // refuses. "acme" alone gives an empty name. Neither sends a request.
  const QString name = fullName.section(u'/', 1);
  if (owner.isEmpty() || name.isEmpty() || name.contains(u'/'))
    co_return std::unexpected(
        GitHubAPIError::decode(QStringLiteral("not owner/repo: ") + fullName));
  // Both parts go into one arg call, which fills the two places at once. Chained calls would
  // search the encoded owner for places as well, and an encoded comma, %2C, contains a %2.
  const auto response = co_await get(
      api, apiEndpoint(api.baseURL_, QStringLiteral("repos/%1/%2")
                                         .arg(QString::fromUtf8(QUrl::toPercentEncoding(owner)),
                                              QString::fromUtf8(QUrl::toPercentEncoding(name)))));
  if (!response) co_return std::unexpected(response.error());
  auto repo = githubjson::decodeRepo(response->body);
  if (!repo) co_return std::unexpected(GitHubAPIError::decode(repo.error()));
  co_return std::move(*repo);
}

QCoro::Task<std::expected<QStringList, GitHubAPIError>> GitHubAPI::adminOrganizations() const {
  return organizationsOf(*this);
}

QCoro::Task<std::expected<QStringList, GitHubAPIError>> GitHubAPI::organizationsOf(GitHubAPI api) {
  std::optional<QUrl> next = apiEndpoint(api.baseURL_, QStringLiteral("user/memberships/orgs"));
  next->setQuery(QStringLiteral("state=active&per_page=100"));
  int pagesRead = 0;
  std::vector<GitHubOrgMembership> memberships;
  while (next && pagesRead < maxOrgPages) {
    const auto response = co_await get(api, *next);
    if (!response) {
      // Covers a 403 and a 404 on any page, and also drops memberships already read. A 403 for the
      // rate limit has another kind and is passed on as an error.
      if (response.error().kind == GitHubAPIError::Kind::forbidden) co_return QStringList();
      co_return std::unexpected(response.error());
    }
    auto page = githubjson::decodeMemberships(response->body);
    if (!page) co_return std::unexpected(GitHubAPIError::decode(page.error()));
    memberships.insert(memberships.end(), page->begin(), page->end());
    next = api.followable(nextLink(headerValue(response->headers, "Link")));
    ++pagesRead;
  }
  QStringList logins;
  for (const auto& m : memberships) {
    // The query asks for active memberships but does not narrow the role, so the role must be
    // checked here. The comparison is exact: "Admin" does not count.
    if (m.role == u"admin" && m.state == u"active") logins.push_back(m.organizationLogin);
  }
  std::sort(logins.begin(), logins.end());
  co_return logins;
}

}  // namespace skeldrin::app
