#pragma once

// The app's client of the daemon's control operations: drain, resume, recycle one slot, and
// reading the run mode, the snapshot, the busy count and the version. One request per call,
// never retried. Every request says it comes from the app and carries the admin token when one
// is stored for the daemon.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <expected>
#include <optional>

#include "SkeldrinCore/status/records.h"
#include "SkeldrinCore/status/statusclient.h"
#include "SkeldrinCore/status/transport.h"

namespace skeldrin::app {

struct DaemonClientError {
  enum class Kind {
    unreachable,   // no HTTP answer
    conflict,      // 409
    notFound,      // 404
    unauthorized,  // 401 or 403
    http,          // any other status outside 2xx; code holds it
    decode,        // a 2xx body that is not what the operation expects
  };
  Kind kind = Kind::unreachable;
  QString message{};
  int code = 0;

  static DaemonClientError unreachable(QString m) { return {Kind::unreachable, m}; }
  static DaemonClientError conflict(QString m) { return {Kind::conflict, m}; }
  static DaemonClientError notFound(QString m) { return {Kind::notFound, m}; }
  static DaemonClientError unauthorized(QString m) { return {Kind::unauthorized, m}; }
  static DaemonClientError http(int code, QString m) { return {Kind::http, m, code}; }
  static DaemonClientError decode(QString m) { return {Kind::decode, m}; }

  QString description() const;

  friend bool operator==(const DaemonClientError&, const DaemonClientError&) = default;
};

// An immutable value; copies share the session, and operations may run at the same time.
class DaemonClient {
 public:
  static inline const QByteArray csrfHeader = "X-Skeldrin-Request";

  // An empty token counts as none. Without a session the client makes an ephemeral one of its
  // own. The deadline is for tests.
  explicit DaemonClient(QUrl baseURL, std::optional<QString> adminToken = std::nullopt,
                        Session session = nullptr,
                        std::chrono::milliseconds deadline = StatusClient::timeout);

  const QUrl& baseURL() const { return baseURL_; }
  const std::optional<QString>& adminToken() const { return adminToken_; }
  const Session& session() const { return session_; }
  std::chrono::milliseconds deadline() const { return deadline_; }

  // POST api/drain: the mode the daemon reports, which it must name.
  [[nodiscard]] QCoro::Task<std::expected<DaemonMode, DaemonClientError>> requestDrain() const;
  // POST api/resume: succeeds when the daemon reports active (or no mode at all).
  [[nodiscard]] QCoro::Task<std::expected<void, DaemonClientError>> requestResume() const;
  // GET api/status, reading only its mode; no mode means active.
  [[nodiscard]] QCoro::Task<std::expected<DaemonMode, DaemonClientError>> fetchMode() const;
  [[nodiscard]] QCoro::Task<std::expected<Status, DaemonClientError>> fetchStatus() const;
  // The larger of the busy slots counted and the summary's busy figure.
  [[nodiscard]] QCoro::Task<std::expected<qint64, DaemonClientError>> fetchBusyCount() const;
  [[nodiscard]] QCoro::Task<std::expected<QString, DaemonClientError>> fetchVersion() const;
  // POST api/slots/<name>/recycle, with ?force=1 when forced; the answer's body is ignored.
  [[nodiscard]] QCoro::Task<std::expected<void, DaemonClientError>> recycle(
      QString slot, bool force = false) const;

  // The base URL's text with one "/" after it, the path, and "?force=1" when forced; none when
  // that does not parse.
  std::optional<QUrl> url(const QString& path, bool force = false) const;
  // "api/slots/<name>/recycle" with the name percent-encoded as a path allows.
  static QString recyclePath(const QString& slot);
  // The message of a failed answer: its JSON "error" text as it stands, else its first 500
  // bytes as UTF-8, trimmed.
  static QString errorMessage(const QByteArray& body);
  // The run mode a body names under "mode". Missing, null or empty is active unless required.
  [[nodiscard]] static std::expected<DaemonMode, DaemonClientError> decodeMode(
      const QByteArray& body, bool required);
  // The same rule for the text of "mode" alone (empty for missing or null).
  [[nodiscard]] static std::expected<DaemonMode, DaemonClientError> runMode(const QString& text,
                                                                            bool required);

 private:
  QUrl baseURL_;
  std::optional<QString> adminToken_;
  Session session_;
  std::chrono::milliseconds deadline_;
};

}  // namespace skeldrin::app
