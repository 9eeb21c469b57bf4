#pragma once

// The app's read-only client of the daemon's status API (GET api/status), the rules that turn
// a typed daemon address into a base URL, and the short texts for transport and decoding
// failures that the control client shares.

#include <qcoro/qcorotask.h>
#include <QFuture>
#include <QString>
#include <QUrl>
#include <chrono>
#include <expected>

#include "SkeldrinCore/status/decode_error.h"
#include "SkeldrinCore/status/records.h"
#include "SkeldrinCore/status/transport.h"

namespace skeldrin::app {

struct StatusClientError {
  enum class Kind {
    invalidURL,   // text: the rejected address, trimmed
    unreachable,  // text: what went wrong on the way
    httpStatus,   // code: the HTTP status
    decode,       // text: why the body was not readable
  };
  Kind kind = Kind::unreachable;
  QString text{};
  int code = 0;

  static StatusClientError invalidURL(QString address) { return {Kind::invalidURL, address}; }
  static StatusClientError unreachable(QString why) { return {Kind::unreachable, why}; }
  static StatusClientError httpStatus(int code) { return {Kind::httpStatus, {}, code}; }
  static StatusClientError decode(QString why) { return {Kind::decode, why}; }

  QString description() const;

  friend bool operator==(const StatusClientError&, const StatusClientError&) = default;
};

// Status::decode on a pool thread, for the caller to await: a large snapshot never holds up the
// GUI thread.
QFuture<std::expected<Status, DecodeError>> decodeStatusOffThread(const QByteArray& body);

// An immutable value; copies share the session, and any number of fetches may run at once.
class StatusClient {
 public:
  // The daemon's default address (config::DefaultLocalURL).
  static const QString defaultBaseURL;
  // Every request's total deadline.
  static constexpr std::chrono::seconds timeout{5};
  // The largest status answer taken in; a daemon's snapshot is far smaller.
  static constexpr qint64 maxBodyBytes = HTTPRequest::defaultMaxBodyBytes;

  // Without a session the client makes an ephemeral one of its own. The deadline is for tests.
  explicit StatusClient(QUrl baseURL, Session session = nullptr,
                        std::chrono::milliseconds deadline = timeout);

  const QUrl& baseURL() const { return baseURL_; }
  const Session& session() const { return session_; }
  // The base URL's path with "api/status" added after exactly one "/"; query kept.
  QUrl statusURL() const;

  // A typed address as a base URL: trimmed, http or https (any letter case), with a host and
  // without a query or fragment; otherwise invalidURL with the trimmed text.
  [[nodiscard]] static std::expected<QUrl, StatusClientError> parseBaseURL(const QString& text);

  // One GET of the status snapshot, decoded.
  [[nodiscard]] QCoro::Task<std::expected<Status, StatusClientError>> fetchStatus() const;

  static QString describe(const URLError& error);
  static QString describe(const DecodeError& error);

 private:
  QUrl baseURL_;
  Session session_;
  std::chrono::milliseconds deadline_;
};

}  // namespace skeldrin::app
