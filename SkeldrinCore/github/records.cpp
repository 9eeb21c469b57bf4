/*
 * Turns GitHub REST bodies and headers into plain records, and answers small questions about them,
 * such as a display name, a sized avatar URL or the text for an error. A body is parsed, its outer
 * shape checked, then a read function pulls out fields through a GitHubReader made for that one
 * document. The reader holds the only shared state, the current path and the first error. After a
 * failure the read functions run on with empty defaults, so the decode templates must look at the
 * error before handing out a value.
 */
#include "SkeldrinCore/github/records.h"

#include <QStringList>
#include <QTextBoundaryFinder>
#include <QUrlQuery>
#include <limits>
#include <nlohmann/json.hpp>

#include "SkeldrinCore/process/json.h"
#include "SkeldrinCore/status/json_reader.h"
#include "SkeldrinCore/status/transport.h"

namespace skeldrin::app {
namespace {

using json = nlohmann::json;

// Reads required and optional fields of GitHub's records; the first failure stops every later
// read and names where it happened.
class GitHubReader {
 public:
  // Doubles as the stop flag: once set, the read methods return nothing and at() skips its
  // function.
  std::optional<QString> error;

  // Runs fn with step on the path, so failures inside it are reported with that step. Push and pop
  // must stay paired, or later messages would name the wrong place.
  template <class F>
  void at(const QString& step, F fn) {
    if (error) return;
    path_.push_back(step);
    fn();
    path_.pop_back();
  }

  // The value under key; none (with a failure) when it is missing or null.
  const json* required(const json& obj, const char* key) {
    // The returned pointer points into the parsed document, so it is usable only while that
    // document lives.
    if (error) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      fail(QStringLiteral("no value for key \"%1\"").arg(QLatin1String(key)));
      return nullptr;
    }
    return &*it;
  }

  // The value under key, or none when it is missing or null.
  const json* optional(const json& obj, const char* key) {
    if (error) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // A null v means an absent optional field or a failure already recorded, so it passes through
  // without a new error. That lets calls nest as text(required(...)) or text(optional(...)).
  std::optional<QString> text(const json* v, const char* key) {
    if (!v || error) return std::nullopt;
    if (!v->is_string()) {
      mismatch(*v, key, "a string");
      return std::nullopt;
    }
    return QString::fromStdString(v->get_ref<const std::string&>());
  }

  std::optional<bool> boolean(const json* v, const char* key) {
    if (!v || error) return std::nullopt;
    if (!v->is_boolean()) {
      mismatch(*v, key, "a boolean");
      return std::nullopt;
    }
    return v->get<bool>();
  }

  std::optional<qint64> integer(const json* v, const char* key) {
    if (!v || error) return std::nullopt;
    if (auto n = statusjson::int64Value(*v)) return n;
    mismatch(*v, key, "a 64-bit integer");
    return std::nullopt;
  }

  // True only for a non-null object, so callers may dereference v right after it.
  bool object(const json* v, const char* key) {
    if (!v || error) return false;
    if (!v->is_object()) {
      mismatch(*v, key, "an object");
      return false;
    }
    return true;
  }

  // Keeps the first message and appends the path as it stands now. A missing login in the fourth
  // repository's owner ends in "at [3].owner"; the key itself is in the message, not in the path.
  void fail(const QString& message) {
    if (error) return;
    error = path_.isEmpty() ? message : message + QStringLiteral(" at ") + path_.join(u'.');
  }

 private:
  // Adds the key to the path just for the message, so a login of the wrong type there ends in "at
  // [3].owner.login".
  void mismatch(const json& v, const char* key, const char* expected) {
    path_.push_back(QLatin1String(key));
    fail(QStringLiteral("expected %1 but found %2")
             .arg(QLatin1String(expected), statusjson::describeValue(v)));
    path_.pop_back();
  }

  // Steps from the document's root to the value being read; empty at the root, where messages
  // carry no "at" part.
  QStringList path_;
};

std::expected<json, QString> parseGitHubDocument(const QByteArray& body) {
  auto doc = readJSON(body, {.maxBytes = base::JSONBytes(HTTPRequest::defaultMaxBodyBytes)});
  if (!doc) {
    return std::unexpected(QStringLiteral("not valid JSON: ") +
                           QString::fromStdString(doc.error().Text()));
  }
  return std::move(*doc);
}

// The empty login from value_or is only a filler after a failure; decodeObject drops the whole
// user then.
GitHubUser readUser(GitHubReader& r, const json& obj) {
  GitHubUser user;
  user.login = r.text(r.required(obj, "login"), "login").value_or(QString());
  user.name = r.text(r.optional(obj, "name"), "name");
  if (auto avatar = r.text(r.optional(obj, "avatar_url"), "avatar_url")) {
    const QUrl url(*avatar, QUrl::StrictMode);
    // Unlike a date that does not parse, an empty or malformed URL fails the record.
    if (avatar->isEmpty() || !url.isValid()) {
      // fail() adds no key by itself, so at() supplies it for the path.
      r.at(QStringLiteral("avatar_url"), [&] { r.fail(QStringLiteral("not a valid URL")); });
    } else {
      user.avatarURL = url;
    }
  }
  return user;
}

// A date that does not parse is absent; a value that is no string fails the record.
std::optional<QDateTime> readDate(GitHubReader& r, const json& obj, const char* key) {
  const auto text = r.text(r.optional(obj, key), key);
  return text ? githubjson::parseDate(*text) : std::nullopt;
}

GitHubRepo readRepo(GitHubReader& r, const json& obj) {
  GitHubRepo repo;
  repo.id = r.integer(r.required(obj, "id"), "id").value_or(0);
  repo.fullName = r.text(r.required(obj, "full_name"), "full_name").value_or(QString());
  repo.isPrivate = r.boolean(r.required(obj, "private"), "private").value_or(false);
  repo.defaultBranch =
      r.text(r.optional(obj, "default_branch"), "default_branch").value_or(QStringLiteral("main"));
  // object() also covers the null that required() returns, so the lambda can dereference owner.
  if (const json* owner = r.required(obj, "owner"); r.object(owner, "owner")) {
    r.at(QStringLiteral("owner"), [&] {
      repo.owner.login = r.text(r.required(*owner, "login"), "login").value_or(QString());
      repo.owner.type = r.text(r.optional(*owner, "type"), "type");
    });
  }
  // Permissions may be absent, and canAdminister() is then false; but once the object is there,
  // its admin flag is required.
  if (const json* perms = r.optional(obj, "permissions"); r.object(perms, "permissions")) {
    r.at(QStringLiteral("permissions"), [&] {
      if (auto admin = r.boolean(r.required(*perms, "admin"), "admin"))
        repo.permissions = GitHubRepo::Permissions{*admin};
    });
  }
  repo.pushedAt = readDate(r, obj, "pushed_at");
  repo.updatedAt = readDate(r, obj, "updated_at");
  return repo;
}

GitHubOrgMembership readMembership(GitHubReader& r, const json& obj) {
  GitHubOrgMembership m;
  m.role = r.text(r.required(obj, "role"), "role").value_or(QString());
  m.state = r.text(r.required(obj, "state"), "state").value_or(QString());
  if (const json* org = r.required(obj, "organization"); r.object(org, "organization")) {
    r.at(QStringLiteral("organization"), [&] {
      m.organizationLogin = r.text(r.required(*org, "login"), "login").value_or(QString());
    });
  }
  return m;
}

// Checks the outer type first because the read functions expect an object. The error check after
// read is what keeps half-filled values from reaching the caller.
template <class T, class Read>
std::expected<T, QString> decodeObject(const QByteArray& body, Read read) {
  auto doc = parseGitHubDocument(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object())
    return std::unexpected(QStringLiteral("expected an object but found ") +
                           statusjson::describeValue(*doc));
  GitHubReader r;
  T value = read(r, *doc);
  if (r.error) return std::unexpected(*r.error);
  return value;
}

// All or nothing: one bad element fails the whole list, while an empty array gives an empty
// vector.
template <class T, class Read>
std::expected<std::vector<T>, QString> decodeList(const QByteArray& body, Read read) {
  auto doc = parseGitHubDocument(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_array())
    return std::unexpected(QStringLiteral("expected an array but found ") +
                           statusjson::describeValue(*doc));
  GitHubReader r;
  std::vector<T> out;
  out.reserve(doc->size());
  // Stops at the first failure, since reading further elements could not change the result.
  for (std::size_t i = 0; i < doc->size() && !r.error; ++i) {
    r.at(QStringLiteral("[%1]").arg(i), [&] {
      const json& element = (*doc)[i];
      if (!element.is_object()) {
        r.fail(QStringLiteral("expected an object but found ") +
               statusjson::describeValue(element));
        return;
      }
      T value = read(r, element);
      // The error check keeps a record with filler values out of the list.
      if (!r.error) out.push_back(std::move(value));
    });
  }
  if (r.error) return std::unexpected(*r.error);
  return out;
}

// Two decimal digits at text[at], or -1.
int dateTwoDigits(const QString& text, qsizetype at) {
  if (at + 2 > text.size() || !text[at].isDigit() || !text[at + 1].isDigit()) return -1;
  // isDigit() also accepts decimal digits of other scripts, which lie above '9' and would break
  // the subtraction below.
  if (text[at].unicode() > u'9' || text[at + 1].unicode() > u'9') return -1;
  return (text[at].unicode() - u'0') * 10 + (text[at + 1].unicode() - u'0');
}

}  // namespace

std::optional<QByteArray> headerValue(const GitHubHeaders& headers, QByteArrayView name) {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return std::nullopt;
}

QString trimmedOfBlanks(const QString& text) {
  // A tab is a control character, not a space separator, so it is named separately. A no-break
  // space counts as blank.
  const auto blank = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
  qsizetype begin = 0;
  qsizetype end = text.size();
  // For a text of blanks only, begin reaches end, the second loop does nothing and the result is
  // empty.
  while (begin < end && blank(text[begin]))
    ++begin;
  while (end > begin && blank(text[end - 1]))
    --end;
  return text.mid(begin, end - begin);
}

QString GitHubUser::initial() const {
  if (login.isEmpty()) return {};
  // Cutting at a grapheme boundary keeps a letter together with its combining marks, or both
  // halves of a surrogate pair.
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, login);
  const qsizetype end = graphemes.toNextBoundary();
  return login.left(end > 0 ? end : 1).toUpper();
}

QString GitHubUser::displayName() const {
  if (name) {
    QString trimmed = trimmedOfBlanks(*name);
    if (!trimmed.isEmpty()) return trimmed;
  }
  return login;
}

std::optional<QUrl> GitHubUser::avatarURLFor(int size) const {
  if (!avatarURL || !avatarURL->isValid()) return std::nullopt;
  QUrl url = *avatarURL;
  // Other query items keep their order: "?s=40&v=4" with size 64 becomes "?v=4&s=64".
  QUrlQuery query(url);
  query.removeAllQueryItems(QStringLiteral("s"));
  query.addQueryItem(QStringLiteral("s"), QString::number(size));
  url.setQuery(query);
  return url;
}

std::optional<std::set<QString>> GitHubAccount::scopesFrom(const GitHubHeaders& headers) {
  const QString text = QString::fromUtf8(headerValue(headers, "X-OAuth-Scopes").value_or(""));
  std::set<QString> scopes;
  // "repo, admin:org" splits into "repo" and " admin:org"; the inner split drops the blank. A
  // missing or empty header leaves the set empty, and so gives no value.
  for (const QString& comma : text.split(u',')) {
    for (const QString& piece : comma.split(u' ', Qt::SkipEmptyParts))
      scopes.insert(piece);
  }
  if (scopes.empty()) return std::nullopt;
  return scopes;
}

bool GitHubAccount::lacksOrgAdmin() const {
  // Unknown scopes give false, so a token whose scopes GitHub did not list is not reported as
  // lacking anything.
  return scopes && !scopes->contains(QStringLiteral("admin:org"));
}

GitHubRepo GitHubRepo::make(qint64 id, QString fullName, bool isPrivate, QString defaultBranch,
                            QString owner, std::optional<QString> ownerType, bool admin,
                            std::optional<QDateTime> pushedAt, std::optional<QDateTime> updatedAt) {
  // The values are matched by position, so their order must follow the field declarations in
  // GitHubRepo.
  return GitHubRepo{id,
                    std::move(fullName),
                    isPrivate,
                    std::move(defaultBranch),
                    Owner{std::move(owner), std::move(ownerType)},
                    Permissions{admin},
                    std::move(pushedAt),
                    std::move(updatedAt)};
}

// Must agree with operator==: dates are hashed as instants, because equal QDateTime values may
// carry different offsets. Absent values get their own marks: has_value() separates no type from
// an empty one, and permissions give -1, 0 or 1.
size_t qHash(const GitHubRepo& repo, size_t seed) {
  const auto date = [](const std::optional<QDateTime>& d) {
    return d ? d->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
  };
  return qHashMulti(seed, repo.id, repo.fullName, repo.isPrivate, repo.defaultBranch,
                    repo.owner.login, repo.owner.type.value_or(QString()),
                    repo.owner.type.has_value(),
                    repo.permissions ? int(repo.permissions->admin) : -1, date(repo.pushedAt),
                    date(repo.updatedAt));
}

QString GitHubRepo::name() const {
  if (!fullName.contains(u'/')) return fullName;
  // Skipping empty parts makes "octo/site/" give "site", and "/" alone give an empty name.
  const QStringList pieces = fullName.split(u'/', Qt::SkipEmptyParts);
  return pieces.isEmpty() ? QString() : pieces.last();
}

QString GitHubAPIError::description() const {
  switch (kind) {
    case Kind::forbidden:
      return QStringLiteral("GitHub refused the request: ") + message;
    case Kind::network:
      return QStringLiteral("Couldn't reach GitHub: ") + message;
    case Kind::server:
      return QStringLiteral("GitHub had a problem (HTTP %1). Try again in a minute.").arg(status);
    case Kind::decode:
      return QStringLiteral("Unexpected answer from GitHub: ") + message;
    case Kind::badToken:
      return QStringLiteral(
          "GitHub didn't accept this token. Check that it's complete and not expired.");
    case Kind::notOneWord:
      return QStringLiteral(
          "This token has a space or a line break inside it. Paste the token alone, on one line.");
    case Kind::rateLimited:
      // Leaves the switch for the return below it, which also ends the function for a value
      // outside the enumerators.
      break;
  }
  return QStringLiteral("GitHub's rate limit was reached. Try again in a few minutes.");
}

namespace githubjson {

std::expected<GitHubUser, QString> decodeUser(const QByteArray& body) {
  return decodeObject<GitHubUser>(body, readUser);
}

std::expected<std::vector<GitHubRepo>, QString> decodeRepos(const QByteArray& body) {
  return decodeList<GitHubRepo>(body, readRepo);
}

std::expected<GitHubRepo, QString> decodeRepo(const QByteArray& body) {
  return decodeObject<GitHubRepo>(body, readRepo);
}

std::expected<std::vector<GitHubOrgMembership>, QString> decodeMemberships(const QByteArray& body) {
  return decodeList<GitHubOrgMembership>(body, readMembership);
}

// Works without a GitHubReader because a body that is no JSON, or a message that is no string, is
// simply absent here, not an error.
std::optional<QString> errorMessage(const QByteArray& body) {
  auto doc = readJSON(body, {.maxBytes = base::JSONBytes(HTTPRequest::defaultMaxBodyBytes)});
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("message");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get_ref<const std::string&>());
}

std::optional<QDateTime> parseDate(const QString& text) {
  // yyyy-MM-ddTHH:mm:ss then Z or ±hh:mm.
  if (text.size() < 20 || text[4] != u'-' || text[7] != u'-' || text[10] != u'T' ||
      text[13] != u':' || text[16] != u':') {
    return std::nullopt;
  }
  // The year is read as two pairs so that one helper serves every field: 20 and 24 give 20 * 100 +
  // 24 = 2024.
  const int century = dateTwoDigits(text, 0);
  const int year2 = dateTwoDigits(text, 2);
  const int month = dateTwoDigits(text, 5);
  const int day = dateTwoDigits(text, 8);
  const int hour = dateTwoDigits(text, 11);
  const int minute = dateTwoDigits(text, 14);
  const int second = dateTwoDigits(text, 17);
  if (century < 0 || year2 < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
    return std::nullopt;
  int offset = 0;
  // Everything after the seconds must be the zone, so a fraction such as ".5Z" is rejected below.
  const QStringView zone = QStringView(text).mid(19);
  if (zone != u"Z") {
    // Read before the zone's length is checked; dateTwoDigits gives -1 past the end, which the
    // test below rejects.
    const int oh = dateTwoDigits(text, 20);
    const int om = dateTwoDigits(text, 23);
    if (zone.size() != 6 || (zone[0] != u'+' && zone[0] != u'-') || zone[3] != u':' || oh < 0 ||
        om < 0 || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Seconds east of UTC: +05:30 gives (5 * 60 + 30) * 60 = 19800, and -02:00 gives -7200.
    offset = (oh * 60 + om) * 60 * (zone[0] == u'-' ? -1 : 1);
  }
  const QDate date(century * 100 + year2, month, day);
  const QTime time(hour, minute, second);
  // The digit checks let through values such as 30 February, hour 24 or second 60; they are
  // refused here.
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  // Normalised to UTC, so 12:00:00+02:00 comes back as 10:00:00Z.
  return QDateTime(date, time, Qt::OffsetFromUTC, offset).toUTC();
}

}  // namespace githubjson
}  // namespace skeldrin::app
