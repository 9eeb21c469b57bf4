/*
 * Turns calls on the daemon's HTTP API into typed results, with every failure carried as a
 * DaemonClientError. The public methods copy the client into coroutines in the unnamed namespace,
 * and these all go through send, which builds the request and sorts the answer by status code.
 * Successful bodies are then decoded, either as a whole Status or for their mode alone. The static
 * helpers for paths, error texts and modes need no client state.
 */
#include "SkeldrinCore/status/daemonclient.h"

#include <qcoro/qcorofuture.h>

#include <algorithm>

#include "SkeldrinCore/status/json_reader.h"

namespace skeldrin::app {
namespace {

// The body of a 2xx answer, in a struct of its own (GCC 12: process/pool.h).
struct Success {
  QByteArray body;
};
using Body = std::expected<Success, DaemonClientError>;

QString quoted(const QString& text) {
  return u'"' + text + u'"';
}

// One request; the body of a 2xx answer, else the failure.
QCoro::Task<Body> send(DaemonClient client, QByteArray method, QString path, bool force = false) {
  // A base URL that cannot form a valid address is reported as unreachable before any request goes
  // out.
  const std::optional<QUrl> url = client.url(path, force);
  if (!url) co_return std::unexpected(DaemonClientError::unreachable("invalid URL for " + path));
  HTTPRequest request{*url, method, {}, client.deadline()};
  request.headers.emplaceBack("Accept", "application/json");
  // Sent with every request, reads included. On loopback the daemon accepts this header in place
  // of an admin token.
  request.headers.emplaceBack(DaemonClient::csrfHeader, "app");
  if (client.adminToken()) {
    request.headers.emplaceBack("Authorization", "Bearer " + client.adminToken()->toUtf8());
  }

  const auto answer = co_await perform(client.session(), std::move(request));
  // No answer means there is no status code to sort by, so the transport failure becomes
  // unreachable.
  if (!answer) {
    co_return std::unexpected(
        DaemonClientError::unreachable(StatusClient::describe(answer.error())));
  }
  const int code = answer->status;
  if (code >= 200 && code <= 299) co_return Success{answer->body};
  const QString message = DaemonClient::errorMessage(answer->body);
  // Only codes on which callers may act get a kind of their own. The rest, such as 500 or a
  // redirect that arrives here, keep their number in the http kind.
  switch (code) {
    case 401:
    case 403:
      co_return std::unexpected(DaemonClientError::unauthorized(message));
    case 404:
      co_return std::unexpected(DaemonClientError::notFound(message));
    case 409:
      co_return std::unexpected(DaemonClientError::conflict(message));
  }
  co_return std::unexpected(DaemonClientError::http(code, message));
}

QCoro::Task<std::expected<Status, DaemonClientError>> status(DaemonClient client) {
  const Body body = co_await send(std::move(client), "GET", QStringLiteral("api/status"));
  if (!body) co_return std::unexpected(body.error());
  auto decoded = co_await decodeStatusOffThread(body->body);
  // The daemon did answer here, so a body that does not parse is a decode failure and not
  // unreachable.
  if (!decoded) {
    co_return std::unexpected(DaemonClientError::decode(StatusClient::describe(decoded.error())));
  }
  co_return std::move(*decoded);
}

// The mode is required in this answer. A missing one would otherwise be read as active, the
// opposite of what was asked for.
QCoro::Task<std::expected<DaemonMode, DaemonClientError>> drain(DaemonClient client) {
  const Body body = co_await send(std::move(client), "POST", QStringLiteral("api/drain"));
  if (!body) co_return std::unexpected(body.error());
  co_return DaemonClient::decodeMode(body->body, true);
}

// A 2xx answer is not enough: the mode it reports must be active. An answer without a mode passes,
// because decodeMode reads that as active, while one that still says draining fails.
QCoro::Task<std::expected<void, DaemonClientError>> resume(DaemonClient client) {
  const Body body = co_await send(std::move(client), "POST", QStringLiteral("api/resume"));
  if (!body) co_return std::unexpected(body.error());
  const auto mode = DaemonClient::decodeMode(body->body, false);
  if (!mode) co_return std::unexpected(mode.error());
  if (*mode != DaemonMode::active) {
    co_return std::unexpected(
        DaemonClientError::decode(QStringLiteral("resume reported mode %1, expected \"active\"")
                                      .arg(quoted(rawValue(*mode)))));
  }
  co_return {};
}

// Reads the same document as status but looks only at its mode, so a malformed slot or event
// elsewhere in it does not fail this call.
QCoro::Task<std::expected<DaemonMode, DaemonClientError>> mode(DaemonClient client) {
  const Body body = co_await send(std::move(client), "GET", QStringLiteral("api/status"));
  if (!body) co_return std::unexpected(body.error());
  co_return DaemonClient::decodeMode(body->body, false);
}

QCoro::Task<std::expected<qint64, DaemonClientError>> busyCount(DaemonClient client) {
  const auto st = co_await status(std::move(client));
  if (!st) co_return std::unexpected(st.error());
  // Slots in the busy state and busyRunners can differ. With 1 busy slot and a runner count of 2,
  // the result is 2.
  const qint64 busySlots = std::ranges::count_if(
      st->slots, [](const Slot& slot) { return slot.state == SlotState::busy; });
  // An update waits while either count says a job runs, not only the count the views show.
  co_return std::max(busySlots, busyRunners(*st));
}

// Needs the whole status document to decode, unlike mode, so a bad field elsewhere hides the
// version too.
QCoro::Task<std::expected<QString, DaemonClientError>> version(DaemonClient client) {
  const auto st = co_await status(std::move(client));
  if (!st) co_return std::unexpected(st.error());
  co_return st->version;
}

QCoro::Task<std::expected<void, DaemonClientError>> recycleSlot(DaemonClient client, QString slot,
                                                                bool force) {
  const Body body =
      co_await send(std::move(client), "POST", DaemonClient::recyclePath(slot), force);
  if (!body) co_return std::unexpected(body.error());
  co_return {};
}

}  // namespace

// The decode kind leaves the switch and shares the final return, which also gives the function a
// result for a value outside the enumeration.
QString DaemonClientError::description() const {
  switch (kind) {
    case Kind::unreachable:
      return QStringLiteral("Daemon unreachable: ") + message;
    case Kind::conflict:
      return QStringLiteral("Conflict: ") + message;
    case Kind::notFound:
      return QStringLiteral("Not found: ") + message;
    case Kind::unauthorized:
      return QStringLiteral("Not allowed: ") + message;
    case Kind::http:
      if (message.isEmpty()) {
        return QStringLiteral("Daemon returned HTTP %1 (%2)").arg(code).arg(httpReasonPhrase(code));
      }
      // The code is filled in before the message, so a percent sign followed by a digit in the
      // daemon's text is not taken for a placeholder.
      return QStringLiteral("Daemon returned HTTP %1: %2").arg(code).arg(message);
    case Kind::decode:
      break;
  }
  return QStringLiteral("Unexpected response from daemon: ") + message;
}

// An empty token is stored as none, which keeps send from adding a Bearer header with nothing
// after it. A null session is replaced by a new ephemeral one.
DaemonClient::DaemonClient(QUrl baseURL, std::optional<QString> adminToken, Session session,
                           std::chrono::milliseconds deadline)
    : baseURL_(std::move(baseURL)),
      adminToken_(adminToken && !adminToken->isEmpty() ? std::move(adminToken) : std::nullopt),
      session_(session ? std::move(session) : makeEphemeralSession()),
      deadline_(deadline) {}

// This and the calls below pass a copy of the client. The coroutine keeps it in its own frame, so
// the DaemonClient may be destroyed while the task is still suspended.
QCoro::Task<std::expected<DaemonMode, DaemonClientError>> DaemonClient::requestDrain() const {
  return drain(*this);
}

QCoro::Task<std::expected<void, DaemonClientError>> DaemonClient::requestResume() const {
  return resume(*this);
}

QCoro::Task<std::expected<DaemonMode, DaemonClientError>> DaemonClient::fetchMode() const {
  return mode(*this);
}

QCoro::Task<std::expected<Status, DaemonClientError>> DaemonClient::fetchStatus() const {
  return status(*this);
}

QCoro::Task<std::expected<qint64, DaemonClientError>> DaemonClient::fetchBusyCount() const {
  return busyCount(*this);
}

QCoro::Task<std::expected<QString, DaemonClientError>> DaemonClient::fetchVersion() const {
  return version(*this);
}

QCoro::Task<std::expected<void, DaemonClientError>> DaemonClient::recycle(QString slot,
                                                                          bool force) const {
  return recycleSlot(*this, std::move(slot), force);
}

// The address is joined as text, so a path in the base URL is kept: a base ending in /x leads to
// /x/api/status, with the slash added if it is missing. The path must already be percent-encoded,
// because strict mode rejects malformed text instead of repairing it.
std::optional<QUrl> DaemonClient::url(const QString& path, bool force) const {
  if (!baseURL_.isValid()) return std::nullopt;
  QString text = baseURL_.toString(QUrl::FullyEncoded);
  if (!text.endsWith(u'/')) text += u'/';
  text += path;
  if (force) text += QStringLiteral("?force=1");
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

// A question mark in a slot name must be encoded, or it would start the query and cut off
// /recycle: "no such slot?" becomes no%20such%20slot%3F.
QString DaemonClient::recyclePath(const QString& slot) {
  // What RFC 3986 allows in a path stays, "/" included; everything else is percent-encoded as
  // UTF-8.
  const QByteArray encoded = QUrl::toPercentEncoding(slot, "!$&'()*+,;=:@/");
  return QStringLiteral("api/slots/") + QString::fromLatin1(encoded) + QStringLiteral("/recycle");
}

// Prefers the string under "error" in a JSON object. For any other body, including one whose
// "error" is not a string, it shows the first 500 bytes as trimmed text, so a long page does not
// flood the message. An empty body gives an empty message.
QString DaemonClient::errorMessage(const QByteArray& body) {
  if (const auto object = statusjson::parseObject(body)) {
    const auto error = object->find("error");
    if (error != object->end() && error->is_string()) {
      return QString::fromStdString(error->get<std::string>());
    }
  }
  return QString::fromUtf8(body.left(500)).trimmed();
}

std::expected<DaemonMode, DaemonClientError> DaemonClient::decodeMode(const QByteArray& body,
                                                                      bool required) {
  const auto fail = [](const DecodeError& e) {
    return std::unexpected(DaemonClientError::decode(StatusClient::describe(e)));
  };
  const auto object = statusjson::parseObject(body);
  if (!object) return fail(object.error());
  statusjson::Reader reader;
  QString text;  // missing and null leave it empty
  reader.text(*object, "mode", text);
  // The reader records a wrong type instead of returning it, so the error has to be checked before
  // the text is used; otherwise a numeric mode would pass as a missing one.
  if (reader.error) return fail(*reader.error);
  return runMode(text, required);
}

// An empty text means active unless the caller requires a mode. A name that daemonModeFrom does
// not know is an error, never a default.
std::expected<DaemonMode, DaemonClientError> DaemonClient::runMode(const QString& text,
                                                                   bool required) {
  if (text.isEmpty()) {
    if (required)
      return std::unexpected(DaemonClientError::decode(QStringLiteral("missing \"mode\"")));
    return DaemonMode::active;
  }
  if (const auto mode = daemonModeFrom(text)) return *mode;
  return std::unexpected(DaemonClientError::decode("unknown mode " + quoted(text)));
}

}  // namespace skeldrin::app
