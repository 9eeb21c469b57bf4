#include "SkeldrinCore/status/transport.h"

#include <qcoro/qcoronetworkreply.h>
#include <QNetworkRequest>
#include <QTimer>

#include "internal/base/httpstatus.h"

namespace skeldrin::app {
namespace {

// Qt objects that a coroutine lets go of while one of their signals may still be on the stack
// go through the event loop.
struct DeleteLater {
  void operator()(QObject* o) const { o->deleteLater(); }
};

// Codes below 200 are the transport's own; higher ones come from an HTTP status or the protocol.
bool isTransportError(QNetworkReply::NetworkError code) {
  return code != QNetworkReply::NoError && code < QNetworkReply::ContentAccessDenied;
}

}  // namespace

Session makeEphemeralSession() {
  auto* manager = new QNetworkAccessManager;
  // Qt keeps no disk cache unless given one, and its cookie jar and credentials live in memory
  // with the manager.
  manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  return Session(manager, DeleteLater{});
}

QCoro::Task<std::expected<HTTPAnswer, URLError>> perform(Session session, HTTPRequest request) {
  QNetworkRequest req(request.url);
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  for (const auto& [name, value] : request.headers)
    req.setRawHeader(name, value);
  QNetworkReply* raw = nullptr;
  if (request.method == "GET") {
    raw = session->get(req);
  } else {
    // Qt's own post() adds a Content-Type to a URL with a query; a custom request with an
    // explicit length sends only the type the caller set.
    req.setHeader(QNetworkRequest::ContentLengthHeader, request.body.size());
    raw = session->sendCustomRequest(req, request.method, request.body);
  }
  std::unique_ptr<QNetworkReply, DeleteLater> reply(raw);

  // A total deadline: an answer that trickles in keeps a transfer time-out from ever firing.
  // The abort is queued so that the reply does not finish inside the timer's own signal.
  bool timedOut = false;
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.setTimerType(Qt::PreciseTimer);  // never early
  QObject::connect(&deadline, &QTimer::timeout, raw, [&timedOut, raw] {
    timedOut = true;
    QMetaObject::invokeMethod(raw, &QNetworkReply::abort, Qt::QueuedConnection);
  });
  deadline.start(request.deadline);
  co_await raw;
  deadline.stop();

  const QNetworkReply::NetworkError error = raw->error();
  if (timedOut && error == QNetworkReply::OperationCanceledError) {
    co_return std::unexpected(
        URLError{QNetworkReply::TimeoutError, QStringLiteral("timed out"), request.deadline});
  }
  if (isTransportError(error)) {
    co_return std::unexpected(URLError{error, raw->errorString(), request.deadline});
  }
  const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid()) co_return HTTPAnswer{status.toInt(), raw->readAll(), raw->rawHeaderPairs()};
  if (error != QNetworkReply::NoError) {
    co_return std::unexpected(URLError{error, raw->errorString(), request.deadline});
  }
  co_return std::unexpected(URLError{QNetworkReply::ProtocolUnknownError,
                                     QStringLiteral("not an HTTP response"), request.deadline});
}

QString httpReasonPhrase(int code) {
  const std::string_view known = base::HTTPStatusText(code);
  if (!known.empty()) return QString::fromUtf8(known.data(), static_cast<qsizetype>(known.size()));
  switch (code / 100) {
    case 1:
      return QStringLiteral("Informational");
    case 2:
      return QStringLiteral("Success");
    case 3:
      return QStringLiteral("Redirection");
    case 4:
      return QStringLiteral("Client Error");
    case 5:
      return QStringLiteral("Server Error");
  }
  return QStringLiteral("Unknown Status");
}

}  // namespace skeldrin::app
