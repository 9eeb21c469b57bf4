#include "SkeldrinCore/github/catalog.h"

#include <QCollator>
#include <QCollatorSortKey>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <cmath>

#include "SkeldrinCore/github/setuptoken.h"

namespace skeldrin::app {
namespace {

QCollator catalogCollator() {
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  return collator;
}

// The query's blanks at both ends (spaces and tabs, not line breaks) go.
QString catalogSearchKey(const QString& query) {
  return trimmedOfBlanks(query).toLower();
}

// An organisation's login as GitHub writes one, without blanks around it.
bool isLogin(const QString& login) {
  return login == login.trimmed() && isValidGitHubTarget(QStringLiteral("org:") + login);
}

// A row is the repository it names: its owner's login, "/" and its name, each a name GitHub
// allows (a user's login may hold "_", which no organisation's does). Anything else would become
// another target than the one shown (a full name "org:x" an organisation).
bool namesItself(const GitHubRepo& repo) {
  const QString& owner = repo.owner.login;
  return owner == owner.trimmed() && repo.fullName == owner + u'/' + repo.name() &&
         isValidGitHubTarget(repo.fullName);
}

}  // namespace

std::vector<GitHubRepo> GitHubCatalog::ordered(std::vector<GitHubRepo> repos) {
  const QCollator collator = catalogCollator();
  struct Sortable {
    std::size_t index;
    std::optional<qint64> activity;  // milliseconds since the epoch
    QCollatorSortKey name;
  };
  std::vector<Sortable> sortable;
  sortable.reserve(repos.size());
  for (std::size_t i = 0; i < repos.size(); ++i) {
    const auto activity = repos[i].lastActivity();
    sortable.push_back({i, activity ? std::optional(activity->toMSecsSinceEpoch()) : std::nullopt,
                        collator.sortKey(repos[i].fullName)});
  }
  std::stable_sort(sortable.begin(), sortable.end(), [](const Sortable& a, const Sortable& b) {
    if (a.activity && b.activity && *a.activity != *b.activity) return *a.activity > *b.activity;
    if (a.activity && !b.activity) return true;
    if (!a.activity && b.activity) return false;
    return a.name.compare(b.name) < 0;
  });
  std::vector<GitHubRepo> sorted;
  sorted.reserve(repos.size());
  for (const Sortable& s : sortable)
    sorted.push_back(std::move(repos[s.index]));
  return sorted;
}

GitHubCatalog::GitHubCatalog(const std::vector<GitHubRepo>& repos, const QStringList& orgs) {
  // Pages that shift while they are read list a repository twice; its first listing stays.
  std::vector<GitHubRepo> kept;
  QSet<qint64> seen;
  for (const auto& repo : repos) {
    if (repo.canAdminister() && namesItself(repo) && !seen.contains(repo.id)) {
      seen.insert(repo.id);
      kept.push_back(repo);
    }
  }
  repos_ = ordered(std::move(kept));

  // Every listed repository counts for its owner's activity, administered or not.
  QHash<QString, QDateTime> newest;
  for (const auto& repo : repos) {
    const auto activity = repo.lastActivity();
    if (!activity) continue;
    QDateTime& slot = newest[repo.owner.login.toLower()];
    if (!slot.isValid() || *activity > slot) slot = *activity;
  }
  const QCollator collator = catalogCollator();
  struct Org {
    QString login;
    QDateTime newest;  // invalid: the distant past
    QCollatorSortKey key;
  };
  std::vector<Org> sortable;
  sortable.reserve(orgs.size());
  for (const QString& login : orgs) {
    if (isLogin(login))
      sortable.push_back({login, newest.value(login.toLower()), collator.sortKey(login)});
  }
  std::stable_sort(sortable.begin(), sortable.end(), [](const Org& a, const Org& b) {
    if (a.newest != b.newest) {
      if (!b.newest.isValid()) return true;
      if (!a.newest.isValid()) return false;
      return a.newest > b.newest;
    }
    return a.key.compare(b.key) < 0;
  });
  for (auto& org : sortable)
    orgs_.push_back(std::move(org.login));

  repoKeys_.reserve(repos_.size());
  for (const auto& repo : repos_)
    repoKeys_.push_back(repo.fullName.toLower());
  for (const QString& login : orgs_)
    orgKeys_.push_back(login.toLower());
}

GitHubCatalog::Matches GitHubCatalog::matching(const QString& query) const {
  const QString key = catalogSearchKey(query);
  if (key.isEmpty()) return {repos_, orgs_};
  Matches matches;
  for (std::size_t i = 0; i < repos_.size(); ++i) {
    if (repoKeys_[i].contains(key)) matches.repos.push_back(repos_[i]);
  }
  static const QString prefix = QStringLiteral("org:");
  for (qsizetype i = 0; i < orgs_.size(); ++i) {
    const QString& login = orgKeys_[i];
    if (login.contains(key) || (prefix + login).contains(key)) matches.orgs.push_back(orgs_[i]);
  }
  return matches;
}

std::vector<GitHubTarget> GitHubCatalog::visibleRows(const QString& query) const {
  Matches matches = matching(query);
  std::vector<GitHubTarget> rows;
  rows.reserve(matches.repos.size() + static_cast<std::size_t>(matches.orgs.size()));
  for (GitHubRepo& repo : matches.repos)
    rows.push_back(GitHubTarget::repository(std::move(repo)));
  for (const QString& login : std::as_const(matches.orgs))
    rows.push_back(GitHubTarget::organization(login));
  return rows;
}

std::optional<GitHubRepo> GitHubCatalog::defaultRepo() const {
  for (const auto& repo : repos_) {
    if (repo.isPrivate) return repo;
  }
  return std::nullopt;
}

std::optional<GitHubTarget> GitHubTarget::parse(const QString& text, const GitHubCatalog* catalog) {
  const QString trimmed = text.trimmed();
  if (!isValidGitHubTarget(trimmed)) return std::nullopt;
  if (trimmed.startsWith(QStringLiteral("org:"))) return organization(trimmed.mid(4));
  if (catalog) {
    if (auto listed = catalog->find(trimmed)) return listed;
  }
  const QString owner = trimmed.section(u'/', 0, 0);
  return repository(GitHubRepo::make(0, trimmed, true, QStringLiteral("main"), owner,
                                     QStringLiteral("User"), true));
}

std::optional<GitHubTarget> GitHubCatalog::find(const QString& text) const {
  const QString trimmed = text.trimmed();
  if (trimmed.startsWith(QStringLiteral("org:"))) {
    const QString login = trimmed.mid(4);
    for (const QString& org : orgs_) {
      if (org.compare(login, Qt::CaseInsensitive) == 0) return GitHubTarget::organization(org);
    }
    return std::nullopt;
  }
  for (const GitHubRepo& repo : repos_) {
    if (repo.fullName.compare(trimmed, Qt::CaseInsensitive) == 0)
      return GitHubTarget::repository(repo);
  }
  return std::nullopt;
}

QString GitHubTarget::target() const {
  return repo_ ? repo_->fullName : QStringLiteral("org:") + org_;
}

QString GitHubTarget::key() const {
  return target().toLower();
}

size_t qHash(const GitHubTarget& target, size_t seed) {
  return target.repo() ? qHashMulti(seed, 0, *target.repo()) : qHashMulti(seed, 1, target.org());
}

namespace RelativeAge {

QString shortAge(const QDateTime& since, const QDateTime& now) {
  const double e = double(since.msecsTo(now)) / 1000.0;
  if (!(e >= 60)) return QStringLiteral("just now");
  const auto whole = [e](double unit) { return QString::number(qint64(std::trunc(e / unit))); };
  if (e < 3600) return whole(60) + QStringLiteral("m ago");
  if (e < 86400) return whole(3600) + QStringLiteral("h ago");
  if (e < 2592000) return whole(86400) + QStringLiteral("d ago");
  if (e < 31536000) return whole(2592000) + QStringLiteral("mo ago");
  return whole(31536000) + QStringLiteral("y ago");
}

std::optional<QString> pushed(const GitHubRepo& repo, const QDateTime& now) {
  if (repo.pushedAt) return QStringLiteral("pushed ") + shortAge(*repo.pushedAt, now);
  if (repo.updatedAt) return QStringLiteral("updated ") + shortAge(*repo.updatedAt, now);
  return std::nullopt;
}

}  // namespace RelativeAge
}  // namespace skeldrin::app
