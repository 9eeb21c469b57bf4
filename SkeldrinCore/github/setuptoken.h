#pragma once

// What the daemon's setup is handed from the GitHub side: where it takes the token from, and
// which targets GitHub can name.

#include <QString>
#include <variant>

namespace skeldrin::app {

// Where the daemon's setup takes the GitHub token from.
struct TokenSource {
  struct Paste {
    QString token;
    friend bool operator==(const Paste&, const Paste&) = default;
  };
  struct GitHubCLI {
    friend bool operator==(const GitHubCLI&, const GitHubCLI&) = default;
  };
  struct Existing {
    friend bool operator==(const Existing&, const Existing&) = default;
  };
  std::variant<Paste, GitHubCLI, Existing> value{Existing{}};

  static TokenSource paste(QString token) { return {Paste{std::move(token)}}; }
  static TokenSource githubCLI() { return {GitHubCLI{}}; }
  static TokenSource existing() { return {Existing{}}; }

  friend bool operator==(const TokenSource&, const TokenSource&) = default;
};

// A target the daemon can run jobs for: "owner/repo", or "org:name" for an organisation, blanks
// around it aside.
bool isValidGitHubTarget(const QString& target);

}  // namespace skeldrin::app
