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

// The rule of a valid target, which every way a target enters the app goes through: the daemon's
// own (fleet::ParseTarget): "owner/repo", or "org:name" for an organisation, blanks around it
// aside, with only names GitHub allows (an organisation of ASCII letters, digits and single inner
// hyphens; an owner of those and single inner underscores; either at most 39 characters; a
// repository of ASCII letters, digits, ".", "-" and "_", not "." or "..", at most 100 characters).
// Letter case is kept.
bool isValidGitHubTarget(const QString& target);

// A GitHub token is one word, by the daemon's rule (secrets::CheckOneWord): no white space,
// control character, format character or Hangul filler in it, so that no line of a paste reaches
// a request as a header of its own. Blanks around it are the caller's to trim.
bool isOneWordToken(const QString& token);

// What a fine-grained token needs, in the daemon's own words, for the step where one is pasted:
// "Administration: read & write and Actions: read (for an organization: Self-hosted runners:
// read & write)".
QString tokenPermissionsText();

}  // namespace skeldrin::app
