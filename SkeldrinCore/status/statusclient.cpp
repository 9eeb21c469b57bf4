/*
 * Fetches the daemon's status snapshot over HTTP and turns failures into StatusClientError values.
 * parseBaseURL vets a typed address, statusURL derives the request URL from the base, and
 * fetchStatus hands copies of the client's state to the file-local coroutine fetch. That coroutine
 * awaits the transport, then checks the HTTP status, and only then has the body decoded on a pool
 * thread. The describe overloads give the short failure texts, to which description() adds a
 * prefix for display.
 */
#include "SkeldrinCore/status/statusclient.h"

#include <qcoro/qcorofuture.h>
#include <QThreadPool>

#include "SkeldrinCore/process/pool.h"
#include "internal/base/format.h"
#include "internal/config/config.h"

namespace skeldrin::app {

const QString StatusClient::defaultBaseURL = QString::fromStdString(config::DefaultLocalURL());

namespace {

// The parameters are taken by value, so the coroutine frame owns the session and the URL, and a
// fetch under way does not need its StatusClient to stay alive.
QCoro::Task<std::expected<Status, StatusClientError>> fetch(Session session, QUrl url,
                                                            std::chrono::milliseconds deadline) {
  HTTPRequest request{url, "GET", {{"Accept", "application/json"}}, deadline};
  request.maxBodyBytes = StatusClient::maxBodyBytes;
  const auto answer = co_await perform(std::move(session), std::move(request));
  // Must come before the general error branch: this code marks an answer that came but was
  // refused, such as one past maxBodyBytes, so "unreachable" would be wrong.
  if (!answer && answer.error().code == QNetworkReply::UnknownContentError) {
    co_return std::unexpected(StatusClientError::decode(answer.error().localizedDescription));
  }
  if (!answer) {
    co_return std::unexpected(
        StatusClientError::unreachable(StatusClient::describe(answer.error())));
  }
  const int code = answer->status;
  // Redirects count as failures too: a 307 ends here and its body is not decoded.
  if (code < 200 || code > 299) co_return std::unexpected(StatusClientError::httpStatus(code));
  auto status = co_await decodeStatusOffThread(answer->body);
  if (!status) {
    co_return std::unexpected(StatusClientError::decode(StatusClient::describe(status.error())));
  }
  co_return std::move(*status);
}

}  // namespace

QFuture<std::expected<Status, DecodeError>> decodeStatusOffThread(const QByteArray& body) {
  // The lambda keeps its own copy of body, since the caller's reference may be gone before a pool
  // thread runs it.
  return runOnPool(*QThreadPool::globalInstance(), [body] { return Status::decode(body); });
}

QString StatusClientError::description() const {
  switch (kind) {
    case Kind::invalidURL:
      return QStringLiteral("Invalid daemon URL: ") + text;
    case Kind::unreachable:
      return QStringLiteral("Daemon unreachable: ") + text;
    case Kind::httpStatus:
      return QStringLiteral("Daemon returned HTTP %1 (%2)").arg(code).arg(httpReasonPhrase(code));
    case Kind::decode:
      break;
  }
  return QStringLiteral("Unexpected response from daemon: ") + text;
}

StatusClient::StatusClient(QUrl baseURL, Session session, std::chrono::milliseconds deadline)
    : baseURL_(std::move(baseURL)),
      session_(session ? std::move(session) : makeEphemeralSession()),
      deadline_(deadline) {}

QUrl StatusClient::statusURL() const {
  QUrl url = baseURL_;
  // Taken encoded and set back in TolerantMode, a path such as /a%20b keeps its escape;
  // DecodedMode would turn it into /a%2520b.
  QString path = url.path(QUrl::FullyEncoded);
  if (!path.endsWith(u'/')) path += u'/';
  url.setPath(path + QStringLiteral("api/status"), QUrl::TolerantMode);
  return url;
}

std::expected<QUrl, StatusClientError> StatusClient::parseBaseURL(const QString& text) {
  const QString trimmed = text.trimmed();
  const QUrl url(trimmed, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  // A query or fragment would end up inside every request path built on the base.
  if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty() ||
      url.hasQuery() || url.hasFragment()) {
    return std::unexpected(StatusClientError::invalidURL(trimmed));
  }
  return url;
}

QCoro::Task<std::expected<Status, StatusClientError>> StatusClient::fetchStatus() const {
  return fetch(session_, statusURL(), deadline_);
}

QString StatusClient::describe(const URLError& error) {
  switch (error.code) {
    // The text is built from the deadline carried in the error; localizedDescription serves only
    // the codes without a case here.
    case QNetworkReply::TimeoutError:
      return QStringLiteral("request timed out after ") +
             QString::fromStdString(base::FormatDuration(error.timeout));
    case QNetworkReply::ConnectionRefusedError:
      return QStringLiteral("connection refused (is the daemon running?)");
    case QNetworkReply::HostNotFoundError:
      return QStringLiteral("host not found");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
      return QStringLiteral("no network connection");
    default:
      return error.localizedDescription;
  }
}

QString StatusClient::describe(const DecodeError& error) {
  return error.description();
}

}  // namespace skeldrin::app
