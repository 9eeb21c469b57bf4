#include "SkeldrinCore/status/transport.h"

#include <qcoro/qcoronetworkreply.h>
#include <QNetworkRequest>
#include <QTimer>
#include <algorithm>

#include "SkeldrinCore/status/loopback.h"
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

// "4 MiB" for a whole number of MiB, else the bytes.
QString byteSize(qint64 bytes) {
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0)
    return QStringLiteral("%1 MiB").arg(bytes >> 20);
  return QStringLiteral("%1 bytes").arg(bytes);
}

}  // namespace

bool isSecureWebURL(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == u"https") return true;
  return scheme == u"http" && loopbackHTTPAllowed() && isLoopbackURL(url);
}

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

  // The body is taken in as it arrives, so nothing but this buffer grows, and the transfer ends
  // once it passes the cap. An announced length past the cap ends it before the body comes.
  QByteArray body;
  bool tooLarge = false;
  const qint64 cap = std::max<qint64>(request.maxBodyBytes, 0);
  auto refuse = [&tooLarge, raw] {
    if (tooLarge) return;
    tooLarge = true;
    QMetaObject::invokeMethod(raw, &QNetworkReply::abort, Qt::QueuedConnection);
  };
  const QMetaObject::Connection announced =
      QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, cap, refuse, &body] {
        const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
        if (!length.isValid()) return;
        const qint64 bytes = length.toLongLong();
        if (bytes > cap) {
          refuse();
        } else if (bytes > body.capacity()) {
          body.reserve(bytes);  // the body in one allocation
        }
      });
  const QMetaObject::Connection arrived =
      QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, cap, refuse, &body, &tooLarge] {
        if (tooLarge) {
          raw->skip(raw->bytesAvailable());
          return;
        }
        // Only what has arrived, read in place: read(n) would size a buffer of n first.
        const qint64 wanted = std::min(raw->bytesAvailable(), cap + 1 - body.size());
        if (wanted <= 0) return;
        const qsizetype had = body.size();
        body.resize(had + wanted);
        const qint64 got = raw->read(body.data() + had, wanted);
        body.resize(had + std::max<qint64>(got, 0));
        if (body.size() > cap) {
          body.clear();
          refuse();
        }
      });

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
  // The reply outlives this frame until the event loop deletes it.
  QObject::disconnect(announced);
  QObject::disconnect(arrived);

  const URLError passedTheCap{QNetworkReply::UnknownContentError,
                              QStringLiteral("the answer is larger than %1").arg(byteSize(cap)),
                              request.deadline};
  const QNetworkReply::NetworkError error = raw->error();
  if (tooLarge) co_return std::unexpected(passedTheCap);
  if (timedOut && error == QNetworkReply::OperationCanceledError) {
    co_return std::unexpected(
        URLError{QNetworkReply::TimeoutError, QStringLiteral("timed out"), request.deadline});
  }
  if (isTransportError(error)) {
    co_return std::unexpected(URLError{error, raw->errorString(), request.deadline});
  }
  const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid()) {
    body += raw->readAll();
    if (body.size() > cap) co_return std::unexpected(passedTheCap);
    co_return HTTPAnswer{status.toInt(), std::move(body), raw->rawHeaderPairs()};
  }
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
