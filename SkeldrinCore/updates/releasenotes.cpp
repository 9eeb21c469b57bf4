#include "SkeldrinCore/updates/releasenotes.h"

#include <QRegularExpression>

namespace skeldrin::app {

namespace {

struct Style {
  bool strong = false;
  bool emphasis = false;
  std::optional<QUrl> link{};
};

void append(QList<TextRun>& runs, const QString& text, const Style& style, bool code = false) {
  if (text.isEmpty()) return;
  TextRun run{text, style.strong, style.emphasis, code, style.link};
  if (!runs.isEmpty()) {
    TextRun& last = runs.last();
    if (last.strong == run.strong && last.emphasis == run.emphasis && last.code == run.code &&
        last.link == run.link) {
      last.text += text;
      return;
    }
  }
  runs.append(run);
}

bool isPunctuation(QChar c) {
  return c.unicode() < 128 && c.isPunct();
}

// The position of the closing delimiter for an opening one at open, or -1. A closing run is
// not preceded by white space; the content is not empty.
qsizetype findClosing(const QString& s, qsizetype from, const QString& delim) {
  for (qsizetype i = from; i < s.size(); ++i) {
    if (s[i] == u'\\') {
      ++i;
      continue;
    }
    if (s[i] == u'`') {  // code spans bind tighter than emphasis
      qsizetype n = 0;
      while (i + n < s.size() && s[i + n] == u'`')
        ++n;
      const qsizetype close = s.indexOf(QString(n, u'`'), i + n);
      if (close >= 0) {
        i = close + n - 1;
        continue;
      }
    }
    if (s.mid(i, delim.size()) == delim && i > from && !s[i - 1].isSpace()) {
      // Not the start of a longer run of the same mark (** when closing *).
      if (delim.size() == 1 && i + 1 < s.size() && s[i + 1] == delim[0]) {
        ++i;
        continue;
      }
      return i;
    }
  }
  return -1;
}

bool isWebURL(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && !url.host().isEmpty() && (scheme == u"http"_qs || scheme == u"https"_qs);
}

void parse(const QString& s, const Style& style, QList<TextRun>& runs) {
  QString pending;
  auto flush = [&] {
    append(runs, pending, style);
    pending.clear();
  };
  for (qsizetype i = 0; i < s.size();) {
    const QChar c = s[i];
    if (c == u'\\' && i + 1 < s.size() && isPunctuation(s[i + 1])) {
      pending += s[i + 1];
      i += 2;
      continue;
    }
    if (c == u'`') {
      qsizetype n = 0;
      while (i + n < s.size() && s[i + n] == u'`')
        ++n;
      const qsizetype close = s.indexOf(QString(n, u'`'), i + n);
      if (close < 0) {
        pending += QString(n, u'`');
        i += n;
        continue;
      }
      flush();
      QString code = s.mid(i + n, close - i - n);
      if (code.size() > 2 && code.startsWith(u' ') && code.endsWith(u' ') &&
          !code.trimmed().isEmpty())
        code = code.mid(1, code.size() - 2);
      append(runs, code, style, true);
      i = close + n;
      continue;
    }
    if (c == u'*' || c == u'_') {
      const bool twice = i + 1 < s.size() && s[i + 1] == c;
      const QString delim = twice ? QString(2, c) : QString(c);
      const qsizetype start = i + delim.size();
      // An opening run is followed by a non-space; an underscore inside a word is a letter.
      const bool inWord = c == u'_' && i > 0 && s[i - 1].isLetterOrNumber();
      const qsizetype close =
          (!inWord && start < s.size() && !s[start].isSpace()) ? findClosing(s, start, delim) : -1;
      if (close >= 0) {
        flush();
        Style inner = style;
        (twice ? inner.strong : inner.emphasis) = true;
        parse(s.mid(start, close - start), inner, runs);
        i = close + delim.size();
        continue;
      }
      pending += delim;
      i += delim.size();
      continue;
    }
    if (c == u'[') {
      static const QRegularExpression link(
          QStringLiteral(R"(\[([^\]\n]*)\]\(\s*<?((?:[^()\s<>]|\([^()\s]*\))*)>?\s*\))"));
      const auto m = link.match(s, i, QRegularExpression::NormalMatch,
                                QRegularExpression::AnchorAtOffsetMatchOption);
      if (m.hasMatch() && !m.captured(1).isEmpty()) {
        flush();
        Style inner = style;
        const QUrl url(m.captured(2), QUrl::StrictMode);
        if (isWebURL(url)) inner.link = url;
        parse(m.captured(1), inner, runs);
        i = m.capturedEnd(0);
        continue;
      }
    }
    pending += c;
    ++i;
  }
  flush();
}

QString decodeEntity(const QString& name) {
  if (name.startsWith(u"#x"_qs, Qt::CaseInsensitive)) {
    bool ok = false;
    const uint code = name.mid(2).toUInt(&ok, 16);
    if (ok && code > 0 && code <= 0x10FFFF)
      return QString::fromUcs4(reinterpret_cast<const char32_t*>(&code), 1);
    return {};
  }
  if (name.startsWith(u'#')) {
    bool ok = false;
    const uint code = name.mid(1).toUInt(&ok, 10);
    if (ok && code > 0 && code <= 0x10FFFF)
      return QString::fromUcs4(reinterpret_cast<const char32_t*>(&code), 1);
    return {};
  }
  static const QHash<QString, QString> named{
      {u"amp"_qs, u"&"_qs},
      {u"lt"_qs, u"<"_qs},
      {u"gt"_qs, u">"_qs},
      {u"quot"_qs, u"\""_qs},
      {u"apos"_qs, u"'"_qs},
      {u"nbsp"_qs, QString(QChar(0xA0))},
      {u"hellip"_qs, QString(QChar(0x2026))},
      {u"mdash"_qs, QString(QChar(0x2014))},
      {u"ndash"_qs, QString(QChar(0x2013))},
      {u"copy"_qs, QString(QChar(0xA9))},
  };
  return named.value(name);
}

// The characters of an HTML document, as a reader would lay them out without styles: tags
// dropped, script and style left out, white space collapsed, breaks and block ends as new lines.
QString htmlText(const QString& html) {
  static const QRegularExpression token(
      QStringLiteral(
          R"(<!--.*?-->|<(script|style)\b[^>]*>.*?</\1\s*>|<(/?)([A-Za-z][A-Za-z0-9]*)\b[^>]*>|<!?[^>]*>|&(#?[A-Za-z0-9]+);)"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
  static const QSet<QString> blocks{
      u"p"_qs,   u"div"_qs,        u"li"_qs,    u"ul"_qs,      u"ol"_qs,     u"h1"_qs,
      u"h2"_qs,  u"h3"_qs,         u"h4"_qs,    u"h5"_qs,      u"h6"_qs,     u"tr"_qs,
      u"pre"_qs, u"blockquote"_qs, u"table"_qs, u"section"_qs, u"article"_qs};
  QString out;
  bool space = false;
  auto text = [&](const QString& t) {
    for (QChar c : t) {
      if (c.isSpace() && c != QChar(0xA0)) {
        space = true;
        continue;
      }
      if (space && !out.isEmpty() && !out.endsWith(u'\n')) out += u' ';
      space = false;
      out += c;
    }
  };
  auto newline = [&] {
    space = false;
    if (!out.isEmpty() && !out.endsWith(u'\n')) out += u'\n';
  };
  qsizetype at = 0;
  auto it = token.globalMatch(html);
  while (it.hasNext()) {
    const auto m = it.next();
    text(html.mid(at, m.capturedStart(0) - at));
    at = m.capturedEnd(0);
    if (!m.captured(4).isEmpty()) {
      const QString decoded = decodeEntity(m.captured(4));
      text(decoded.isEmpty() ? m.captured(0) : decoded);
    } else if (!m.captured(3).isEmpty()) {
      const QString tag = m.captured(3).toLower();
      if (tag == u"br"_qs) {
        space = false;
        out += u'\n';
      } else if (blocks.contains(tag)) {
        newline();
      }
    }
  }
  text(html.mid(at));
  return out;
}

// A lone surrogate has no UTF-8 form.
bool hasOnlyPairedSurrogates(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      ++i;
      continue;
    }
    if (text[i].isSurrogate()) return false;
  }
  return true;
}

}  // namespace

QString StyledText::plainText() const {
  QString out;
  for (const auto& r : runs)
    out += r.text;
  return out;
}

QString StyledText::html() const {
  QString out;
  for (const auto& r : runs) {
    QString piece = r.text.toHtmlEscaped().replace(u'\n', u"<br>"_qs);
    if (r.code) piece = u"<code>"_qs + piece + u"</code>"_qs;
    if (r.emphasis) piece = u"<i>"_qs + piece + u"</i>"_qs;
    if (r.strong) piece = u"<b>"_qs + piece + u"</b>"_qs;
    if (r.link) {
      piece = u"<a href=\""_qs + r.link->toString(QUrl::FullyEncoded).toHtmlEscaped() + u"\">"_qs +
              piece + u"</a>"_qs;
    }
    out += piece;
  }
  return out;
}

StyledText parseInlineMarkdown(const QString& text) {
  StyledText styled;
  parse(text, Style{}, styled.runs);
  return styled;
}

std::optional<ReleaseNotes> ReleaseNotes::from(const UpdateItem& item) {
  const std::optional<QUrl> link =
      item.fullReleaseNotesLink ? item.fullReleaseNotesLink : item.releaseNotesLink;
  if (item.description) {
    const QString trimmed = item.description->trimmed();
    if (!trimmed.isEmpty()) {
      const QString name = item.descriptionFormat.value_or(QString()).toLower();
      const Format format = name == u"markdown"_qs     ? Format::markdown
                            : name == u"plain-text"_qs ? Format::plain
                                                       : Format::html;
      return ReleaseNotes{trimmed, format, link};
    }
  }
  if (link) return ReleaseNotes{QString(), Format::plain, link};
  return std::nullopt;
}

std::expected<StyledText, ReleaseNotes::NotesError> ReleaseNotes::attributed() const {
  switch (format) {
    case Format::markdown:
      return parseInlineMarkdown(text);
    case Format::plain:
      return StyledText{{TextRun{text}}};
    case Format::html: {
      if (!hasOnlyPairedSurrogates(text))
        return std::unexpected(NotesError{u"Release notes are not UTF-8"_qs});
      const QString plain = htmlText(text).trimmed();
      return StyledText{{TextRun{plain}}};
    }
  }
  return StyledText{};
}

}  // namespace skeldrin::app
