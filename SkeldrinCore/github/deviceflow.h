#pragma once

// Signing in to GitHub without a password: the OAuth device authorization grant against the
// GitHub web host. The app asks for a pair of codes, the user types the short one on GitHub's
// page, and the app polls until GitHub hands out a token or the codes run out. The flow is a
// value that keeps nothing between calls.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include "SkeldrinCore/process/cancel.h"
#include "SkeldrinCore/status/transport.h"

namespace skeldrin::app {

namespace GitHubOAuth {
// The identifier of the app's OAuth application, built in (CMake SKELDRIN_GITHUB_CLIENT_ID);
// absent in a build made without one, which then cannot sign in this way.
std::optional<QString> clientID();
// What the connect step asks for.
const QStringList& scopes();
inline const QString orgScope = QStringLiteral("admin:org");
// scopes() followed by orgScope.
const QStringList& orgScopes();
}  // namespace GitHubOAuth

struct GitHubDeviceCode {
  QString deviceCode{};
  QString userCode{};
  QUrl verificationURI{};
  qint64 expiresIn = 0;  // seconds
  qint64 interval = 0;   // seconds

  // All five keys are required, each of its own type; the verification address is https (or
  // http on loopback in a test build) and the user code holds capital letters, digits and
  // hyphens only.
  static std::expected<GitHubDeviceCode, QString> decode(const QByteArray& body);

  friend bool operator==(const GitHubDeviceCode&, const GitHubDeviceCode&) = default;
};

struct GitHubOAuthToken {
  QString accessToken{};
  std::set<QString> scopes{};

  // The scopes only, never the token: GitHubOAuthToken(scopes: ["read:org", "repo"]).
  QString description() const;

  friend bool operator==(const GitHubOAuthToken&, const GitHubOAuthToken&) = default;
};

// The outcome of one poll.
struct GitHubDevicePoll {
  struct SlowDown {
    std::optional<qint64> interval{};  // seconds, as GitHub sent it
    friend bool operator==(const SlowDown&, const SlowDown&) = default;
  };
  struct Authorized {
    GitHubOAuthToken token{};
    friend bool operator==(const Authorized&, const Authorized&) = default;
  };
  struct Pending {
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  std::variant<SlowDown, Authorized, Pending> value{Pending{}};

  friend bool operator==(const GitHubDevicePoll&, const GitHubDevicePoll&) = default;
};

struct GitHubDeviceFlowError {
  enum class Kind { network, rejected, decode, expired, denied, cancelled };
  Kind kind = Kind::network;
  QString message{};  // network, rejected, decode

  static GitHubDeviceFlowError network(QString m) { return {Kind::network, std::move(m)}; }
  static GitHubDeviceFlowError rejected(QString m) { return {Kind::rejected, std::move(m)}; }
  static GitHubDeviceFlowError decode(QString m) { return {Kind::decode, std::move(m)}; }
  static GitHubDeviceFlowError expired() { return {Kind::expired}; }
  static GitHubDeviceFlowError denied() { return {Kind::denied}; }
  static GitHubDeviceFlowError cancelled() { return {Kind::cancelled}; }

  QString errorDescription() const;

  friend bool operator==(const GitHubDeviceFlowError&, const GitHubDeviceFlowError&) = default;
};

// Set once, when whoever runs a sign-in calls it off; waits end at once.
using SignInCancel = CancelToken;

class GitHubDeviceFlow {
 public:
  template <class T>
  using Result = std::expected<T, GitHubDeviceFlowError>;
  // Waits that long; false when the wait was called off.
  using Sleep = std::function<QCoro::Task<bool>(std::chrono::seconds)>;

  static constexpr std::chrono::seconds timeout{20};
  // Every wait between polls lies within these bounds.
  static constexpr std::chrono::seconds minInterval{5};
  static constexpr std::chrono::seconds maxInterval{900};
  static inline const QString grantType =
      QStringLiteral("urn:ietf:params:oauth:grant-type:device_code");

  // "https://github.com", or SKELDRIN_GITHUB_WEB when set; read once.
  static QUrl defaultBaseURL();
  // A timer that ends early, returning false, when cancel fires; without one it only waits.
  static Sleep timerSleep(std::shared_ptr<SignInCancel> cancel = nullptr);

  // Without a session the flow makes an ephemeral one.
  GitHubDeviceFlow(QString clientID, QUrl baseURL, Session session = nullptr);

  const QString& clientID() const { return clientID_; }
  const QUrl& baseURL() const { return baseURL_; }

  QCoro::Task<Result<GitHubDeviceCode>> requestCode(QStringList scopes) const;
  // Exactly one request.
  QCoro::Task<Result<GitHubDevicePoll>> poll(GitHubDeviceCode code) const;
  // Polls one interval after the call and then every interval, slowed down when GitHub asks,
  // until a token comes or the slept time reaches the code's lifetime. The interval is kept
  // between minInterval and maxInterval.
  QCoro::Task<Result<GitHubOAuthToken>> waitForToken(GitHubDeviceCode code, Sleep sleep) const;

  // Keys in ascending order, unencoded; values with every byte outside the unreserved set
  // (letters, digits, "-", ".", "_", "~") percent-encoded.
  static QByteArray formEncode(const QMap<QString, QString>& form);
  // Split at commas and blanks, empty pieces dropped.
  static std::set<QString> parseScopes(const std::optional<QString>& text);

 private:
  // A bare QByteArray in an expected trips the compiler's coroutine support.
  struct Body {
    QByteArray bytes;
  };
  static QCoro::Task<Result<Body>> post(GitHubDeviceFlow flow, QString path,
                                        QMap<QString, QString> form);
  static QCoro::Task<Result<GitHubDeviceCode>> requestCodeOf(GitHubDeviceFlow flow,
                                                             QStringList scopes);
  static QCoro::Task<Result<GitHubDevicePoll>> pollOf(GitHubDeviceFlow flow, GitHubDeviceCode code);
  static QCoro::Task<Result<GitHubOAuthToken>> waitOf(GitHubDeviceFlow flow, GitHubDeviceCode code,
                                                      Sleep sleep);

  QString clientID_;
  QUrl baseURL_;
  Session session_;
};

}  // namespace skeldrin::app
