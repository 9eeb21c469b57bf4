/*
 * Signs a user in to GitHub with the OAuth device flow: one POST obtains a device code and a user
 * code, then repeated POSTs exchange the device code for an access token. requestCode comes first,
 * and its GitHubDeviceCode goes to waitForToken, which sleeps and polls in turn until a token, a
 * failure, a cancel or expiry ends the loop. Requests all pass through post, which turns transport
 * and status failures into errors but leaves OAuth errors in the body for its callers to decode.
 * The public coroutines forward to static ones that hold their own copy of the flow, so a running
 * sign-in doesn't need the caller's object to stay alive.
 */
#include "SkeldrinCore/github/deviceflow.h"

#include <qcoro/qcorosignal.h>
#include <QTimer>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "SkeldrinCore/process/json.h"
#include "SkeldrinCore/status/transport.h"

#ifndef SKELDRIN_GITHUB_CLIENT_ID
#define SKELDRIN_GITHUB_CLIENT_ID ""
#endif

namespace skeldrin::app {
namespace {

using json = nlohmann::json;

// The end of one wait: its timer ran out or the sign-in was called off. (Awaiting the timer's own
// signal would bind its private argument.)
class SleepEnd : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  // Carries no reason, so the sleeper has to ask the cancel object which of the two events ended
  // the wait.
  void ended();
};

// GitHub's answer as an OAuth error: any object with a string "error".
struct OAuthError {
  QString error;
  std::optional<QString> description;
  // In seconds; pollOf passes it on with a slow_down answer and nothing else reads it.
  std::optional<qint64> interval;
};

// Broken JSON and valid JSON that isn't an object, such as [], both give nullopt, so callers can
// use find without a type check.
std::optional<json> parseObject(const QByteArray& body) {
  auto doc = readJSON(body, {.maxBytes = base::JSONBytes(HTTPRequest::defaultMaxBodyBytes)});
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// An optional field: missing or null is absent; another type fails the record.
template <class T>
bool optionalField(const json& obj, const char* key, std::optional<T>& out) {
  auto it = obj.find(key);
  // True with out left untouched: the caller's empty optional is what says the field was absent.
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, QString>) {
    if (!it->is_string()) return false;
    out = QString::fromStdString(it->get<std::string>());
  } else {
    // A number written as 5.0 parses as floating point and fails here; only 5 passes.
    if (!it->is_number_integer()) return false;
    out = it->get<qint64>();
  }
  return true;
}

// Strict about the optional fields too: {"error":"slow_down","interval":"5"} gives nullopt, so the
// caller treats the body as no OAuth error at all.
std::optional<OAuthError> decodeOAuthError(const QByteArray& body) {
  const auto doc = parseObject(body);
  if (!doc) return std::nullopt;
  auto it = doc->find("error");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  OAuthError e{QString::fromStdString(it->get<std::string>()), {}, {}};
  if (!optionalField(*doc, "error_description", e.description) ||
      !optionalField(*doc, "interval", e.interval)) {
    return std::nullopt;
  }
  return e;
}

// The failure an OAuth error code means, for the codes that end a sign-in.
GitHubDeviceFlowError failureOf(const OAuthError& e) {
  // authorization_pending and slow_down must be handled before this call, as pollOf does; here
  // they would end the sign-in as rejected.
  if (e.error == u"expired_token") return GitHubDeviceFlowError::expired();
  if (e.error == u"access_denied") return GitHubDeviceFlowError::denied();
  return GitHubDeviceFlowError::rejected(e.description.value_or(e.error));
}

QString jsonType(const json& v) {
  if (v.is_string()) return QStringLiteral("a string");
  if (v.is_number()) return QStringLiteral("a number");
  if (v.is_boolean()) return QStringLiteral("a Boolean");
  if (v.is_array()) return QStringLiteral("an array");
  if (v.is_object()) return QStringLiteral("an object");
  return QStringLiteral("null");
}

// GitHub's user codes: capital letters and digits in groups joined by hyphens ("WDJB-MJHT").
bool isUserCodeText(const QString& code) {
  // Checks length and characters, not the grouping. Lower case fails, so "wdjb-mjht" is refused.
  if (code.isEmpty() || code.size() > 32) return false;
  return std::all_of(code.begin(), code.end(), [](QChar c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-';
  });
}

// The wait between polls, whatever GitHub sends: never below what it asks of well-behaved
// clients, never so long that a sign-in seems stuck, and always a valid timer.
qint64 boundedInterval(qint64 seconds) {
  // Zero and negative values come out as minInterval. std::clamp needs minInterval to be no
  // greater than maxInterval.
  return std::clamp<qint64>(seconds, GitHubDeviceFlow::minInterval.count(),
                            GitHubDeviceFlow::maxInterval.count());
}

// The base URL with a relative path after one "/".
QUrl webEndpoint(const QUrl& baseURL, const QString& path) {
  // Keeps a path the base already has: "/x" with "login/device/code" becomes
  // "/x/login/device/code". The path is read fully encoded and set in tolerant mode so that
  // existing percent escapes aren't encoded a second time.
  QUrl url = baseURL;
  QString base = url.path(QUrl::FullyEncoded);
  if (!base.endsWith(u'/')) base += u'/';
  url.setPath(base + path, QUrl::TolerantMode);
  return url;
}

QMap<QString, QString> codeForm(const QString& clientID, const QStringList& scopes) {
  return {{QStringLiteral("client_id"), clientID}, {QStringLiteral("scope"), scopes.join(u' ')}};
}

// Sends the device code, not the user code, which the user types in on the web page.
QMap<QString, QString> tokenForm(const QString& clientID, const GitHubDeviceCode& code) {
  return {{QStringLiteral("client_id"), clientID},
          {QStringLiteral("device_code"), code.deviceCode},
          {QStringLiteral("grant_type"), GitHubDeviceFlow::grantType}};
}

// The Accept header matters: GitHub's OAuth endpoints answer form-encoded by default, and the
// decoders here read only JSON.
HTTPRequest formRequest(QUrl url, const QMap<QString, QString>& form) {
  return HTTPRequest{
      std::move(url),
      "POST",
      {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}},
      GitHubDeviceFlow::timeout,
      GitHubDeviceFlow::formEncode(form)};
}

GitHubDeviceFlowError transportFailure(const URLError& e) {
  return GitHubDeviceFlowError::network(e.code == QNetworkReply::TimeoutError
                                            ? QStringLiteral("The request timed out.")
                                            : e.localizedDescription);
}

GitHubDeviceFlowError statusFailure(int status) {
  return GitHubDeviceFlowError::rejected(QStringLiteral("HTTP %1").arg(status));
}

GitHubDeviceFlowError noToken() {
  return GitHubDeviceFlowError::decode(QStringLiteral("no access token in the response"));
}

}  // namespace

namespace GitHubOAuth {

// An empty id is reported as nullopt, so callers test the optional and not the text.
std::optional<QString> clientID() {
  static const QString id = QStringLiteral(SKELDRIN_GITHUB_CLIENT_ID);
  if (id.isEmpty()) return std::nullopt;
  return id;
}

const QStringList& scopes() {
  static const QStringList list{QStringLiteral("repo"), QStringLiteral("read:org"),
                                QStringLiteral("user:email")};
  return list;
}

const QStringList& orgScopes() {
  // Built from scopes(), so a change to the base list carries over.
  static const QStringList list = scopes() + QStringList{orgScope};
  return list;
}

}  // namespace GitHubOAuth

std::expected<GitHubDeviceCode, QString> GitHubDeviceCode::decode(const QByteArray& body) {
  auto read = readJSON(body, {.maxBytes = base::JSONBytes(HTTPRequest::defaultMaxBodyBytes)});
  if (!read) return std::unexpected(QStringLiteral("the answer is not valid JSON"));
  const json doc = std::move(*read);
  if (!doc.is_object()) {
    return std::unexpected(QStringLiteral("expected an object but found %1").arg(jsonType(doc)));
  }
  // Holds the first failure only. Later reads then return at once with empty values, which lets
  // the fields be read in a row and checked once: if user_code and interval are both missing, the
  // message names user_code.
  std::optional<QString> failure;
  auto field = [&](const char* key, bool integer) -> const json* {
    if (failure) return nullptr;
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) {
      failure = QStringLiteral("no value for key \"%1\"").arg(QLatin1String(key));
      return nullptr;
    }
    if (integer ? !it->is_number_integer() : !it->is_string()) {
      failure = QStringLiteral("expected %1 for key \"%2\" but found %3")
                    .arg(integer ? QStringLiteral("an integer") : QStringLiteral("a string"),
                         QLatin1String(key), jsonType(*it));
      return nullptr;
    }
    // Points into doc, so it is valid only while doc lives unchanged.
    return &*it;
  };
  auto text = [&](const char* key) {
    const json* v = field(key, false);
    return v ? QString::fromStdString(v->get<std::string>()) : QString();
  };
  auto number = [&](const char* key) {
    const json* v = field(key, true);
    return v ? v->get<qint64>() : qint64{0};
  };
  GitHubDeviceCode code;
  code.deviceCode = text("device_code");
  code.userCode = text("user_code");
  const QString uri = text("verification_uri");
  code.expiresIn = number("expires_in");
  code.interval = number("interval");
  // Must come before the values are used, since a failed read leaves an empty string or a zero
  // behind.
  if (failure) return std::unexpected(*failure);
  // Strict mode rejects a malformed address where the default mode would try to repair it.
  code.verificationURI = QUrl(uri, QUrl::StrictMode);
  if (uri.isEmpty() || !code.verificationURI.isValid()) {
    return std::unexpected(QStringLiteral("\"verification_uri\" is not a valid URL"));
  }
  // The address is handed to the desktop's opener: a file or a script must never get there.
  if (!isSecureWebURL(code.verificationURI)) {
    return std::unexpected(QStringLiteral("\"verification_uri\" is not an https URL"));
  }
  // The code is shown large and copied for the user: nothing a terminal or a text view reads as
  // a command.
  if (!isUserCodeText(code.userCode)) {
    return std::unexpected(
        QStringLiteral("\"user_code\" is not a short code of capital letters, digits and hyphens"));
  }
  return code;
}

// Lists the scopes but leaves out the access token, so the text can be printed without exposing
// it.
QString GitHubOAuthToken::description() const {
  QStringList quoted;
  for (const QString& s : scopes)
    quoted.push_back(u'"' + s + u'"');
  return QStringLiteral("GitHubOAuthToken(scopes: [%1])").arg(quoted.join(QStringLiteral(", ")));
}

QString GitHubDeviceFlowError::description() const {
  switch (kind) {
    case Kind::network:
      return QStringLiteral("Couldn't reach GitHub: ") + message;
    case Kind::rejected:
      return QStringLiteral("GitHub refused the sign-in: ") + message;
    case Kind::decode:
      return QStringLiteral("Unexpected answer from GitHub: ") + message;
    case Kind::expired:
      return QStringLiteral("The code expired. Get a new one and try again.");
    case Kind::denied:
      return QStringLiteral("Sign-in was canceled on GitHub.");
    case Kind::cancelled:
      return QStringLiteral("Sign-in was stopped.");
  }
  return {};
}

QUrl GitHubDeviceFlow::defaultBaseURL() {
  // The environment is read once, on the first call; later changes to the variable have no effect.
  // A blank value counts as unset.
  static const QUrl url = [] {
    const QString env = qEnvironmentVariable("SKELDRIN_GITHUB_WEB").trimmed();
    return QUrl(env.isEmpty() ? QStringLiteral("https://github.com") : env);
  }();
  return url;
}

// The returned Sleep yields true after a full wait and false after a cancel. Its capture lives in
// the closure, not in the coroutine frame, so the Sleep must outlive the task it starts; waitOf
// keeps it in its own frame for that reason.
GitHubDeviceFlow::Sleep GitHubDeviceFlow::timerSleep(std::shared_ptr<SignInCancel> cancel) {
  return [cancel](std::chrono::seconds duration) -> QCoro::Task<bool> {
    // A cancel emitted before the connection below would never reach it, and the wait would run
    // its full length.
    if (cancel && cancel->isCancelled()) co_return false;
    SleepEnd end;
    QTimer timer;
    timer.setSingleShot(true);
    // Qt's coarse timers may be off by up to 5%, and polling early can earn a slow_down.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &end, &SleepEnd::ended);
    if (cancel) QObject::connect(cancel.get(), &SignInCancel::cancelled, &end, &SleepEnd::ended);
    timer.start(duration);
    co_await qCoro(&end, &SleepEnd::ended);
    // If the timer and a cancel coincide, the cancel wins.
    co_return !(cancel && cancel->isCancelled());
  };
}

GitHubDeviceFlow::GitHubDeviceFlow(QString clientID, QUrl baseURL, Session session)
    : clientID_(std::move(clientID)),
      baseURL_(std::move(baseURL)),
      session_(session ? std::move(session) : makeEphemeralSession()) {}

// Only values are percent-encoded, so keys must be plain form names. For example, scope "repo
// read:org" becomes scope=repo%20read%3Aorg.
QByteArray GitHubDeviceFlow::formEncode(const QMap<QString, QString>& form) {
  QByteArrayList pairs;
  // QMap iterates its keys in ascending order.
  for (auto it = form.begin(); it != form.end(); ++it)
    pairs.push_back(it.key().toUtf8() + '=' + QUrl::toPercentEncoding(it.value()));
  return pairs.join('&');
}

// Accepts commas, spaces or a mix: "repo,read:org repo" gives repo and read:org. Absent text gives
// an empty set.
std::set<QString> GitHubDeviceFlow::parseScopes(const std::optional<QString>& text) {
  std::set<QString> scopes;
  if (!text) return scopes;
  QString spaced = *text;
  spaced.replace(u',', u' ');
  for (const QString& piece : spaced.split(u' ', Qt::SkipEmptyParts))
    scopes.insert(piece);
  return scopes;
}

QCoro::Task<GitHubDeviceFlow::Result<GitHubDeviceFlow::Body>> GitHubDeviceFlow::post(
    GitHubDeviceFlow flow, QString path, QMap<QString, QString> form) {
  const auto answer =
      co_await perform(flow.session_, formRequest(webEndpoint(flow.baseURL_, path), form));
  if (!answer) co_return std::unexpected(transportFailure(answer.error()));
  // A 2xx body can still hold an OAuth error, so callers must run decodeOAuthError before reading
  // it as a success.
  if (answer->status >= 200 && answer->status <= 299) co_return Body{answer->body};
  // GitHub sends some OAuth errors with a 4xx status; those read like a 200 answer.
  if (decodeOAuthError(answer->body)) co_return Body{answer->body};
  co_return std::unexpected(statusFailure(answer->status));
}

QCoro::Task<GitHubDeviceFlow::Result<GitHubDeviceCode>> GitHubDeviceFlow::requestCode(
    QStringList scopes) const {
  return requestCodeOf(*this, std::move(scopes));
}

QCoro::Task<GitHubDeviceFlow::Result<GitHubDeviceCode>> GitHubDeviceFlow::requestCodeOf(
    GitHubDeviceFlow flow, QStringList scopes) {
  const auto body =
      co_await post(flow, QStringLiteral("login/device/code"), codeForm(flow.clientID_, scopes));
  if (!body) co_return std::unexpected(body.error());
  // Checked before decoding, or a refusal sent with status 200 would be reported as a missing
  // device_code.
  if (auto oauth = decodeOAuthError(body->bytes)) co_return std::unexpected(failureOf(*oauth));
  auto code = GitHubDeviceCode::decode(body->bytes);
  if (!code) co_return std::unexpected(GitHubDeviceFlowError::decode(code.error()));
  co_return *code;
}

QCoro::Task<GitHubDeviceFlow::Result<GitHubDevicePoll>> GitHubDeviceFlow::poll(
    GitHubDeviceCode code) const {
  return pollOf(*this, std::move(code));
}

QCoro::Task<GitHubDeviceFlow::Result<GitHubDevicePoll>> GitHubDeviceFlow::pollOf(
    GitHubDeviceFlow flow, GitHubDeviceCode code) {
  const auto body = co_await post(flow, QStringLiteral("login/oauth/access_token"),
                                  tokenForm(flow.clientID_, code));
  if (!body) co_return std::unexpected(body.error());
  if (auto oauth = decodeOAuthError(body->bytes)) {
    // A default GitHubDevicePoll stands for "still pending"; waitOf recognises it by its being
    // neither Authorized nor SlowDown.
    if (oauth->error == u"authorization_pending") co_return GitHubDevicePoll{};
    if (oauth->error == u"slow_down") {
      co_return GitHubDevicePoll{GitHubDevicePoll::SlowDown{oauth->interval}};
    }
    co_return std::unexpected(failureOf(*oauth));
  }
  if (const auto doc = parseObject(body->bytes)) {
    auto token = doc->find("access_token");
    std::optional<QString> scope;
    // A missing scope is accepted and gives an empty set, but a scope of another type, like a
    // missing or empty token, ends in the decode error below.
    if (token != doc->end() && token->is_string() && optionalField(*doc, "scope", scope)) {
      QString access = QString::fromStdString(token->get<std::string>());
      if (!access.isEmpty()) {
        co_return GitHubDevicePoll{
            GitHubDevicePoll::Authorized{{std::move(access), parseScopes(scope)}}};
      }
    }
  }
  co_return std::unexpected(noToken());
}

QCoro::Task<GitHubDeviceFlow::Result<GitHubOAuthToken>> GitHubDeviceFlow::waitForToken(
    GitHubDeviceCode code, Sleep sleep) const {
  return waitOf(*this, std::move(code), std::move(sleep));
}

QCoro::Task<GitHubDeviceFlow::Result<GitHubOAuthToken>> GitHubDeviceFlow::waitOf(
    GitHubDeviceFlow flow, GitHubDeviceCode code, Sleep sleep) {
  if (!sleep) sleep = timerSleep();
  qint64 interval = boundedInterval(code.interval);
  qint64 elapsed = 0;
  while (true) {
    // Waits before the first poll as well. A cancel is noticed only here, so one that arrives
    // during a poll lets that request finish, and a token it brings is still returned.
    if (!co_await sleep(std::chrono::seconds(interval))) {
      co_return std::unexpected(GitHubDeviceFlowError::cancelled());
    }
    // Counts time slept, not time spent in requests, and must use the interval just waited, before
    // a slow_down raises it.
    elapsed += interval;
    auto outcome = co_await pollOf(flow, code);
    // Any failed poll ends the sign-in, network errors included; there is no retry.
    if (!outcome) co_return std::unexpected(outcome.error());
    if (auto* done = std::get_if<GitHubDevicePoll::Authorized>(&outcome->value)) {
      co_return done->token;
    }
    if (auto* slow = std::get_if<GitHubDevicePoll::SlowDown>(&outcome->value)) {
      // The longer wait lasts for all later rounds. From 5, a slow_down without an interval gives
      // 10 and one asking for 20 gives 20, each then held within the bounds.
      interval = boundedInterval(std::max(interval + 5, slow->interval.value_or(0)));
    }
    // Tested after the poll, so an approval in the last interval still counts. With expiresIn 12
    // and a steady interval of 5, polls follow at 5, 10 and 15 seconds slept, and the third is the
    // last. Zero or less still allows one poll.
    if (elapsed >= code.expiresIn) co_return std::unexpected(GitHubDeviceFlowError::expired());
  }
}

}  // namespace skeldrin::app

#include "deviceflow.moc"
