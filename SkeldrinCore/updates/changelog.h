#pragma once

// The app's change history (a Markdown file shipped with it) as version entries, and an entry's
// body as display blocks. Only the small part of Markdown such a file uses is understood:
// "## " version headings, "#" headings, "- ", "* " and "+ " bullets with indented continuation
// lines, and paragraphs; anything else is paragraph text. Nothing here fails.

#include <QList>
#include <QString>
#include <expected>
#include <optional>

namespace skeldrin::app {

struct ChangelogBlock {
  enum class Kind { heading, bullet, paragraph };
  Kind kind = Kind::paragraph;
  QString text;

  friend bool operator==(const ChangelogBlock&, const ChangelogBlock&) = default;
};

struct ChangelogEntry {
  QString version;
  std::optional<QString> date;  // as written; absent when the heading has none
  QString body;                 // the entry's lines, trimmed at both ends

  const QString& id() const { return version; }
  QList<ChangelogBlock> blocks() const;

  friend bool operator==(const ChangelogEntry&, const ChangelogEntry&) = default;
};

struct ChangelogParser {
  ChangelogParser() = delete;

  // The entries in the file's order; lines before the first "## " heading are dropped.
  static QList<ChangelogEntry> parse(const QString& text);
  static QList<ChangelogBlock> blocks(const QString& body);
  // The first entry whose version is exactly this one.
  static std::optional<ChangelogEntry> entry(const QString& version,
                                             const QList<ChangelogEntry>& entries);
};

// Why the changelog file gave no releases.
struct ChangelogLoadError {
  enum class Kind { empty, unreadable, missing };
  Kind kind = Kind::missing;
  QString path{};    // empty for missing
  QString reason{};  // why reading failed (unreadable only)

  QString description() const;
  friend bool operator==(const ChangelogLoadError&, const ChangelogLoadError&) = default;
};

// The releases of the changelog file at path (a file, or a resource of the app), read as UTF-8.
std::expected<QList<ChangelogEntry>, ChangelogLoadError> loadChangelog(const QString& path);

}  // namespace skeldrin::app
