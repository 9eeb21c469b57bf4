#pragma once

// The one way the app's daemon clients talk HTTP: a request with a total deadline, redirects
// never followed (a bearer token never travels to another host), and the answer as a status and
// a body, or the transport's failure.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QString>
#include <QUrl>
#include <chrono>
#include <expected>
#include <memory>
#include <utility>

#include "SkeldrinCore/status/testhooks.h"

namespace skeldrin::app {

// The connections, cookies and credentials that a client's requests share. Copies of one client
// share one session. It is destroyed on the event loop after its last user lets go, never from
// inside one of its own replies' signals.
using Session = std::shared_ptr<QNetworkAccessManager>;

// A session that keeps nothing: no disk cache, cookies and credentials in memory only, for this
// session alone.
Session makeEphemeralSession();

// Why a request got no HTTP answer: the transport's error code and its own text. Our deadline
// counts as QNetworkReply::TimeoutError; a reply that is no HTTP response (another scheme) as
// QNetworkReply::ProtocolUnknownError with the text "not an HTTP response"; a body past the
// request's cap as QNetworkReply::UnknownContentError.
struct URLError {
  QNetworkReply::NetworkError code = QNetworkReply::UnknownNetworkError;
  QString localizedDescription{};
  std::chrono::milliseconds timeout{0};  // the request's total deadline

  friend bool operator==(const URLError&, const URLError&) = default;
};

struct HTTPAnswer {
  int status = 0;
  QByteArray body{};
  QList<QNetworkReply::RawHeaderPair> headers{};  // as received
};

struct HTTPRequest {
  QUrl url{};
  QByteArray method = "GET";
  // Set in this order, after nothing else of ours; a Content-Type only when the caller sets one.
  QList<std::pair<QByteArray, QByteArray>> headers{};
  // The whole exchange, connecting included; the reply is aborted when it passes.
  std::chrono::milliseconds deadline{5000};
  // Sent as it is with any method but GET; empty sends no body.
  QByteArray body{};
  // The most body bytes taken in: a longer answer (or one that announces a longer length) is
  // aborted as it arrives, so a hostile server cannot fill the memory.
  qint64 maxBodyBytes = defaultMaxBodyBytes;

  static constexpr qint64 defaultMaxBodyBytes = qint64{8} << 20;
};

// Sends one request on the session and waits for its end. A redirect is the answer, not
// followed. Must run on the session's thread.
[[nodiscard]] QCoro::Task<std::expected<HTTPAnswer, URLError>> perform(Session session,
                                                                       HTTPRequest request);

// Whether what travels to an address is safe from being read or changed on the way: https, or
// http to this computer in a build with the test hooks (testhooks.h).
bool isSecureWebURL(const QUrl& url);

// The standard reason phrase of an HTTP status code ("Not Found"); for a code without one, the
// name of its class ("Server Error").
QString httpReasonPhrase(int code);

}  // namespace skeldrin::app
