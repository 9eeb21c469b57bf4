#pragma once

// What the GitHub REST API tells the app about the signed-in user, the repositories and the
// organisation memberships, and the one error of the app's GitHub requests. Records are only
// ever read from GitHub's JSON: keys match exactly, unknown keys are ignored, an optional field
// that is missing or null is absent, and a required field that is missing, null or of the wrong
// type fails the record and the whole document that holds it.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QNetworkReply>
#include <QString>
#include <QUrl>
#include <expected>
#include <optional>
#include <set>
#include <vector>

namespace skeldrin::app {

// An answer's header fields as received.
using GitHubHeaders = QList<QNetworkReply::RawHeaderPair>;
// The first value of a header, its name matched without regard to case.
std::optional<QByteArray> headerValue(const GitHubHeaders& headers, QByteArrayView name);

// The text without blanks at its ends: spaces, tabs and the other space separators, never line
// breaks.
QString trimmedOfBlanks(const QString& text);

struct GitHubUser {
  QString login{};
  std::optional<QString> name{};
  std::optional<QUrl> avatarURL{};

  // The first user-perceived character of the login, upper-cased; shown in place of an avatar.
  QString initial() const;
  // The name without blanks at its ends when anything is left, else the login.
  QString displayName() const;
  // The avatar at that many pixels: every "s" item of the query replaced by one at the end.
  std::optional<QUrl> avatarURLFor(int size) const;

  friend bool operator==(const GitHubUser&, const GitHubUser&) = default;
};

struct GitHubAccount {
  GitHubUser user{};
  // The OAuth scopes of a classic token; absent when GitHub named none.
  std::optional<std::set<QString>> scopes{};

  // The scopes GitHub lists in "X-OAuth-Scopes" (split at commas and spaces); none is absent.
  static std::optional<std::set<QString>> scopesFrom(const GitHubHeaders& headers);
  // Only a classic token without "admin:org" lacks it.
  bool lacksOrgAdmin() const;

  friend bool operator==(const GitHubAccount&, const GitHubAccount&) = default;
};

struct GitHubRepo {
  struct Owner {
    QString login{};
    std::optional<QString> type{};
    friend bool operator==(const Owner&, const Owner&) = default;
  };
  struct Permissions {
    bool admin = false;
    friend bool operator==(const Permissions&, const Permissions&) = default;
  };

  qint64 id = 0;
  QString fullName{};
  bool isPrivate = false;
  QString defaultBranch = QStringLiteral("main");
  Owner owner{};
  std::optional<Permissions> permissions{};
  std::optional<QDateTime> pushedAt{};
  std::optional<QDateTime> updatedAt{};

  // A repository known only from setup text: the permissions always say whether it is
  // administered.
  static GitHubRepo make(qint64 id, QString fullName, bool isPrivate, QString defaultBranch,
                         QString owner, std::optional<QString> ownerType, bool admin,
                         std::optional<QDateTime> pushedAt = std::nullopt,
                         std::optional<QDateTime> updatedAt = std::nullopt);

  // The last non-empty piece of the full name between slashes.
  QString name() const;
  std::optional<QDateTime> lastActivity() const { return pushedAt ? pushedAt : updatedAt; }
  bool canAdminister() const { return permissions && permissions->admin; }

  friend bool operator==(const GitHubRepo&, const GitHubRepo&) = default;
};

// Over all eight fields.
size_t qHash(const GitHubRepo& repo, size_t seed = 0);

struct GitHubOrgMembership {
  QString role{};
  QString state{};
  QString organizationLogin{};

  friend bool operator==(const GitHubOrgMembership&, const GitHubOrgMembership&) = default;
};

// The one failure of the GitHub REST client; description() is the text the user sees.
struct GitHubAPIError {
  // notOneWord: the token holds white space or a control character; nothing was sent.
  enum class Kind { forbidden, network, server, decode, badToken, rateLimited, notOneWord };
  Kind kind = Kind::network;
  QString message{};  // forbidden, network, decode
  int status = 0;     // server

  static GitHubAPIError forbidden(QString m) { return {Kind::forbidden, std::move(m)}; }
  static GitHubAPIError network(QString m) { return {Kind::network, std::move(m)}; }
  static GitHubAPIError server(int status) { return {Kind::server, {}, status}; }
  static GitHubAPIError decode(QString m) { return {Kind::decode, std::move(m)}; }
  static GitHubAPIError badToken() { return {Kind::badToken}; }
  static GitHubAPIError rateLimited() { return {Kind::rateLimited}; }
  static GitHubAPIError notOneWord() { return {Kind::notOneWord}; }

  QString description() const;

  friend bool operator==(const GitHubAPIError&, const GitHubAPIError&) = default;
};

// Decoding GitHub's documents; a failure is the text that goes into GitHubAPIError::decode.
namespace githubjson {
[[nodiscard]] std::expected<GitHubUser, QString> decodeUser(const QByteArray& body);
[[nodiscard]] std::expected<std::vector<GitHubRepo>, QString> decodeRepos(const QByteArray& body);
// One repository's document, as GET /repos/{owner}/{repo} answers.
[[nodiscard]] std::expected<GitHubRepo, QString> decodeRepo(const QByteArray& body);
[[nodiscard]] std::expected<std::vector<GitHubOrgMembership>, QString> decodeMemberships(
    const QByteArray& body);
// The "message" of an error body, an empty one included; absent when there is none.
std::optional<QString> errorMessage(const QByteArray& body);
// A date-time such as 2024-05-01T12:00:00Z or with a +hh:mm offset; no fraction.
std::optional<QDateTime> parseDate(const QString& text);
}  // namespace githubjson

}  // namespace skeldrin::app
