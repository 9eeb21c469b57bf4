#pragma once

// The notes of an update as the feed gives them (Markdown, plain text or HTML, and links to a
// release-notes page), and their rendering into styled text runs that the views lay out. Markdown
// is read for its inline syntax only (code, emphasis, strong, links); a line that starts with a
// heading mark stays as it is, and line breaks are kept. A link is a link only with http or https.

#include <QList>
#include <QString>
#include <QUrl>
#include <expected>
#include <optional>

#include "SkeldrinCore/updates/item.h"

namespace skeldrin::app {

struct TextRun {
  QString text;
  bool strong = false;
  bool emphasis = false;
  bool code = false;
  std::optional<QUrl> link{};

  friend bool operator==(const TextRun&, const TextRun&) = default;
};

struct StyledText {
  QList<TextRun> runs;

  QString plainText() const;
  // Rich text for a text view: escaped, line breaks as <br>, runs as b, i, code and a.
  QString html() const;

  friend bool operator==(const StyledText&, const StyledText&) = default;
};

// An http or https address with a host: the only links the notes open.
bool isWebURL(const QUrl& url);

// Inline Markdown into runs: `code`, *emphasis* or _emphasis_, **strong** or __strong__,
// [text](url), and backslash escapes. Unmatched marks stay as text.
StyledText parseInlineMarkdown(const QString& text);

struct ReleaseNotes {
  enum class Format { markdown, html, plain };

  struct NotesError {
    QString message;
    QString description() const { return message; }
    friend bool operator==(const NotesError&, const NotesError&) = default;
  };

  QString text;
  Format format = Format::plain;
  std::optional<QUrl> url{};

  // None when the item has neither notes nor a link.
  static std::optional<ReleaseNotes> from(const UpdateItem& item);

  [[nodiscard]] std::expected<StyledText, NotesError> attributed() const;

  friend bool operator==(const ReleaseNotes&, const ReleaseNotes&) = default;
};

}  // namespace skeldrin::app
