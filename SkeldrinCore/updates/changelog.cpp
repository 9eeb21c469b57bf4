/*
 * Reads a Markdown changelog into one entry per version, and an entry's body into headings,
 * paragraphs and bullets. loadChangelog reads and decodes the file and hands the text to parse,
 * which cuts it at the "## " lines. A body is split into blocks only when asked for. The helpers
 * pass views into the text they are given, so that text must outlive them.
 */
#include "SkeldrinCore/updates/changelog.h"

#include <QFile>
#include <QStringDecoder>
#include <QStringView>
#include <utility>

namespace skeldrin::app {
namespace {

// Every line end on its own: "\r\n" is two, with an empty line between them.
bool isLineEnd(QChar c) {
  switch (c.unicode()) {
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case 0x0085:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// Text after the last line end is a line too, even when empty: "a\n" gives "a" and "", and an
// empty text gives one empty line.
QList<QStringView> lines(QStringView text) {
  QList<QStringView> out;
  qsizetype start = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (isLineEnd(text[i])) {
      out.append(text.sliced(start, i - start));
      start = i + 1;
    }
  }
  out.append(text.sliced(start));
  return out;
}

// Spaces and tabs: the tab and every space separator, no line ends.
bool isBlank(QChar c) {
  return c == u'\t' || c.category() == QChar::Separator_Space;
}

QStringView trimBlanks(QStringView text) {
  qsizetype begin = 0, end = text.size();
  while (begin < end && isBlank(text[begin]))
    ++begin;
  while (end > begin && isBlank(text[end - 1]))
    --end;
  return text.sliced(begin, end - begin);
}

// "[v1.2.0]" becomes "1.2.0": the brackets go first, so that the v is at the start. Anything after
// the closing bracket is dropped. The v goes only before a number, so "vNext" stays whole.
QString cleanVersion(QStringView text) {
  QStringView version = trimBlanks(text);
  if (version.startsWith(u'[')) {
    if (const qsizetype close = version.indexOf(u']'); close >= 0)
      version = version.sliced(1, close - 1);
  }
  if (version.size() >= 2 && (version[0] == u'v' || version[0] == u'V') && version[1].isNumber())
    version = version.sliced(1);
  return version.toString();
}

std::pair<QString, std::optional<QString>> parseHeading(QStringView heading) {
  const QStringView text = trimBlanks(heading);
  QStringView version = text;
  QStringView date;
  bool split = false;
  // The blanks belong to the separator, so "1.0-beta - 2024-05-01" splits after "beta". The
  // separators are tried in this order, not by their place in the text.
  for (const QStringView separator : {u" - ", u" \u2013 ", u" \u2014 "}) {
    if (const qsizetype at = text.indexOf(separator); at >= 0) {
      version = text.first(at);
      date = trimBlanks(text.sliced(at + separator.size()));
      split = true;
      break;
    }
  }
  if (!split) {
    const qsizetype open = text.lastIndexOf(u'(');
    if (open >= 0 && text.endsWith(u')')) {
      version = text.first(open);
      // Leaves out both parentheses: in "1.2 (x)" the size is 7 and open is 4, so one character is
      // taken. The date is kept as written, not checked.
      date = text.sliced(open + 1, text.size() - open - 2);
    }
  }
  std::optional<QString> written;
  if (!date.isEmpty()) written = date.toString();
  return {cleanVersion(version), written};
}

}  // namespace

QList<ChangelogBlock> ChangelogEntry::blocks() const {
  return ChangelogParser::blocks(body);
}

QList<ChangelogEntry> ChangelogParser::parse(const QString& text) {
  QList<ChangelogEntry> entries;
  std::optional<std::pair<QString, std::optional<QString>>> heading;
  QStringList body;
  // Ends the entry under way, if there is one, and empties the body for the next.
  const auto close = [&] {
    if (!heading) return;
    entries.append({heading->first, heading->second, body.join(u'\n').trimmed()});
    body.clear();
  };
  for (const QStringView line : lines(text)) {
    // "### " does not match, so subheadings stay in the body. Lines before the first version
    // heading are dropped.
    if (line.startsWith(u"## ")) {
      close();
      heading = parseHeading(line.sliced(3));
    } else if (heading) {
      body.append(line.toString());
    }
  }
  // No heading follows the last entry, so it is closed here.
  close();
  return entries;
}

QList<ChangelogBlock> ChangelogParser::blocks(const QString& body) {
  using Kind = ChangelogBlock::Kind;
  QList<ChangelogBlock> out;
  QStringList paragraph;
  // Joins the collected lines with spaces; called before another block is added, so that blocks
  // keep their order.
  const auto endParagraph = [&] {
    if (paragraph.isEmpty()) return;
    out.append({Kind::paragraph, paragraph.join(u' ')});
    paragraph.clear();
  };
  for (const QStringView line : lines(body)) {
    const QStringView trimmed = trimBlanks(line);
    if (trimmed.isEmpty()) {
      endParagraph();
    } else if (trimmed.startsWith(u'#')) {
      endParagraph();
      qsizetype marks = 0;
      while (marks < trimmed.size() && trimmed[marks] == u'#')
        ++marks;
      // The number of marks is not kept: "# Fixed" and "### Fixed" give the same block.
      out.append({Kind::heading, trimBlanks(trimmed.sliced(marks)).toString()});
    } else if (trimmed.startsWith(u"- ") || trimmed.startsWith(u"* ") ||
               trimmed.startsWith(u"+ ")) {
      endParagraph();
      out.append({Kind::bullet, trimmed.sliced(2).toString()});
    } else if (!out.isEmpty() && out.back().kind == Kind::bullet && paragraph.isEmpty() &&
               line.startsWith(u"  ")) {
      // An indented line continues the bullet: "- Faster" and "  start" give "Faster start". The
      // indent is tested on the untrimmed line. A blank line between them does not prevent this.
      out.back().text += u' ' + trimmed.toString();
    } else {
      paragraph.append(trimmed.toString());
    }
  }
  endParagraph();
  return out;
}

std::optional<ChangelogEntry> ChangelogParser::entry(const QString& version,
                                                     const QList<ChangelogEntry>& entries) {
  // The match is exact, so the version must be in its cleaned form, "1.2.0" and not "v1.2.0". Of
  // duplicates the first wins.
  for (const ChangelogEntry& e : entries) {
    if (e.version == version) return e;
  }
  return std::nullopt;
}

QString ChangelogLoadError::description() const {
  switch (kind) {
    case Kind::empty:
      return QStringLiteral("The bundled changelog has no version sections (%1).").arg(path);
    case Kind::unreadable:
      // Both values go in with one arg() call, so a "%2" within the path is not replaced.
      return QStringLiteral("Could not read the changelog at %1: %2").arg(path, reason);
    case Kind::missing:
      break;
  }
  return QStringLiteral("No changelog is bundled with this build.");
}

std::expected<QList<ChangelogEntry>, ChangelogLoadError> loadChangelog(const QString& path) {
  using Kind = ChangelogLoadError::Kind;
  QFile file(path);
  if (!file.exists()) return std::unexpected(ChangelogLoadError{Kind::missing});
  if (!file.open(QIODevice::ReadOnly))
    return std::unexpected(ChangelogLoadError{Kind::unreadable, path, file.errorString()});
  const QByteArray bytes = file.readAll();
  // readAll() does not report a failure itself; without this check a partial read would pass for
  // the whole file.
  if (file.error() != QFileDevice::NoError)
    return std::unexpected(ChangelogLoadError{Kind::unreadable, path, file.errorString()});
  // Stateless makes a sequence cut off at the end an error, instead of holding it for more input.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoder works only on conversion to QString, so this must come before hasError().
  const QString text = utf8(bytes);
  if (utf8.hasError()) {
    return std::unexpected(
        ChangelogLoadError{Kind::unreadable, path, QStringLiteral("the file is not UTF-8 text")});
  }
  QList<ChangelogEntry> entries = ChangelogParser::parse(text);
  // A list that is returned therefore has at least one entry.
  if (entries.isEmpty()) return std::unexpected(ChangelogLoadError{Kind::empty, path});
  return entries;
}

}  // namespace skeldrin::app
