#pragma once

// What the signed-in user can turn into runner targets: the administered repositories and the
// organisations with an active admin membership, each in a fixed order and filterable by the
// picker's search text; one chosen target; and the short age texts beside each repository.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "SkeldrinCore/github/records.h"

namespace skeldrin::app {

class GitHubTarget;

class GitHubCatalog {
 public:
  struct Matches {
    std::vector<GitHubRepo> repos{};
    QStringList orgs{};
  };

  GitHubCatalog() = default;
  // Keeps the administered repositories (each id once, its first listing), newest activity
  // first; orders the organisations by the newest activity of any listed repository they own.
  // A repository whose full name is not its owner's login, "/" and its name, or an organisation
  // login GitHub cannot hold, is dropped (see isValidGitHubTarget).
  GitHubCatalog(const std::vector<GitHubRepo>& repos, const QStringList& orgs);

  // Newest activity first, undated last, ties by full name (locale-aware, ignoring case);
  // stable.
  static std::vector<GitHubRepo> ordered(std::vector<GitHubRepo> repos);

  const std::vector<GitHubRepo>& repos() const { return repos_; }
  const QStringList& orgs() const { return orgs_; }
  bool isEmpty() const { return repos_.empty() && orgs_.empty(); }

  // The entries whose lower-cased name holds the trimmed, lower-cased query, in catalog order.
  Matches matching(const QString& query) const;
  // The picker's rows for a search text: the matching repositories, then the matching
  // organisations, each in catalog order.
  std::vector<GitHubTarget> visibleRows(const QString& query) const;
  // The first private repository.
  std::optional<GitHubRepo> defaultRepo() const;
  // The entry a target text ("owner/repo" or "org:name", white space around it) names, found
  // without regard to case; none when the catalog does not list it.
  std::optional<GitHubTarget> find(const QString& text) const;

  friend bool operator==(const GitHubCatalog& a, const GitHubCatalog& b) {
    return a.repos_ == b.repos_ && a.orgs_ == b.orgs_;
  }

 private:
  std::vector<GitHubRepo> repos_;
  QStringList orgs_;
  // Lower-cased search texts, made once: the filter runs on every keystroke.
  std::vector<QString> repoKeys_;
  QStringList orgKeys_;
};

class GitHubTarget {
 public:
  enum class Kind { repo, org };

  static GitHubTarget repository(GitHubRepo repo) { return GitHubTarget(std::move(repo)); }
  static GitHubTarget organization(QString login) { return GitHubTarget(std::move(login)); }
  // "owner/repo" or "org:name" with white space around it; a repository the catalog lists
  // becomes that entry (found without regard to case), any other a private stand-alone one.
  static std::optional<GitHubTarget> parse(const QString& text,
                                           const GitHubCatalog* catalog = nullptr);

  Kind kind() const { return kind_; }
  // Set for a repository target only.
  const std::optional<GitHubRepo>& repo() const { return repo_; }
  // The organisation's login, for an organisation target only.
  const QString& org() const { return org_; }

  // The full name as stored, or "org:" and the login.
  QString target() const;
  // The target text lower-cased.
  QString key() const;
  bool isPublicRepo() const { return repo_ && !repo_->isPrivate; }

  friend bool operator==(const GitHubTarget&, const GitHubTarget&) = default;

 private:
  explicit GitHubTarget(GitHubRepo repo) : kind_(Kind::repo), repo_(std::move(repo)) {}
  explicit GitHubTarget(QString login) : kind_(Kind::org), org_(std::move(login)) {}

  Kind kind_;
  std::optional<GitHubRepo> repo_;
  QString org_;
};

// The case, 0 for a repository and 1 for an organisation, then the payload.
size_t qHash(const GitHubTarget& target, size_t seed = 0);

namespace RelativeAge {
// "just now", "5m ago", "3h ago", "2d ago", "4mo ago", "1y ago".
QString shortAge(const QDateTime& since, const QDateTime& now);
// "pushed " or "updated " and the age of that date; absent without either date.
std::optional<QString> pushed(const GitHubRepo& repo, const QDateTime& now);
}  // namespace RelativeAge

}  // namespace skeldrin::app
