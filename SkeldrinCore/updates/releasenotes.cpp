#include "SkeldrinCore/updates/releasenotes.h"

#include <QRegularExpression>
#include <QStringView>
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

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

// What one pass over the whole text knows, so that parsing never scans ahead more than once:
// where each code span ends, where each emphasis mark can close, and where each link's text and
// address end. Parsing a part of the text looks these up and only takes what ends inside it.
class InlineIndex {
 public:
  // The emphasis marks: *, **, _ and __.
  enum Mark { star, starStar, underscore, underscoreUnderscore, markCount };

  explicit InlineIndex(const QString& s) : s_(s) {
    const qsizetype n = s.size();
    spanEnd_.assign(static_cast<size_t>(n), -1);
    plain_.assign(static_cast<size_t>(n), false);
    findSpans();
    for (auto& next : closer_)
      next.assign(static_cast<size_t>(n) + 1, -1);
    findClosers();
    textEnd_.assign(static_cast<size_t>(n) + 1, -1);
    for (qsizetype i = n - 1; i >= 0; --i)
      textEnd_[static_cast<size_t>(i)] =
          (s_[i] == u']' || s_[i] == u'\n') ? i : textEnd_[static_cast<size_t>(i) + 1];
    addressEnd_.assign(static_cast<size_t>(n), -2);
  }

  static Mark markOf(QChar c, bool twice) {
    if (c == u'*') return twice ? starStar : star;
    return twice ? underscoreUnderscore : underscore;
  }

  // The code span that starts with the backtick run at i: its end after the closing run, or -1
  // when no run of the same length follows.
  qsizetype spanEnd(qsizetype i) const { return spanEnd_[static_cast<size_t>(i)]; }

  // The closing mark for an opening one whose content starts at from, or -1: the first place
  // after from where the mark closes (not after white space, not inside a code span or an
  // escape, and for a single mark not part of a longer run), ending by end.
  qsizetype closing(Mark mark, qsizetype from, qsizetype end) const {
    const qsizetype at = closer_[mark][static_cast<size_t>(std::min(from + 1, s_.size()))];
    const qsizetype length = (mark == starStar || mark == underscoreUnderscore) ? 2 : 1;
    return at >= 0 && at + length <= end ? at : -1;
  }

  // For "[" at i: the end of "[text](address)" and where the text ends, or none. The text has
  // no "]" or line break; the address is as a Markdown inline link writes it.
  std::optional<std::pair<qsizetype, qsizetype>> link(qsizetype i, qsizetype end) {
    const qsizetype close = textEnd_[static_cast<size_t>(i) + 1];
    if (close < 0 || close >= end || close == i + 1 || s_[close] != u']') return std::nullopt;
    qsizetype& after = addressEnd_[static_cast<size_t>(close)];
    if (after == -2) after = address(close + 1);
    if (after < 0 || after > end) return std::nullopt;
    return std::pair{after, close};
  }

  // The address of a link found by link(), without its blanks and angle brackets.
  QUrl addressAt(qsizetype close, qsizetype after) const {
    QStringView inside = QStringView(s_).mid(close + 2, after - close - 3);
    while (!inside.isEmpty() && isBlank(inside.front()))
      inside = inside.mid(1);
    while (!inside.isEmpty() && isBlank(inside.back()))
      inside.chop(1);
    if (inside.startsWith(u'<')) inside = inside.mid(1);
    if (inside.endsWith(u'>')) inside.chop(1);
    return QUrl(inside.toString(), QUrl::StrictMode);
  }

 private:
  static bool isBlank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == u'\v';
  }

  // The address written from i on, "(", an optional "<", characters or balanced "(...)"
  // groups without blanks, an optional ">", then ")": where it ends, or -1.
  qsizetype address(qsizetype i) const {
    const qsizetype n = s_.size();
    if (i >= n || s_[i] != u'(') return -1;
    ++i;
    while (i < n && isBlank(s_[i]))
      ++i;
    if (i < n && s_[i] == u'<') ++i;
    while (i < n) {
      const QChar c = s_[i];
      if (c == u'(') {
        qsizetype j = i + 1;
        while (j < n && s_[j] != u'(' && s_[j] != u')' && !isBlank(s_[j]))
          ++j;
        if (j >= n || s_[j] != u')') break;
        i = j + 1;
      } else if (c == u')' || c == u'<' || c == u'>' || isBlank(c)) {
        break;
      } else {
        ++i;
      }
    }
    if (i < n && s_[i] == u'>') ++i;
    while (i < n && isBlank(s_[i]))
      ++i;
    return i < n && s_[i] == u')' ? i + 1 : -1;
  }

  // One pass that marks escapes, code spans and plain characters. A span closes at the first
  // later run of at least as many backticks; the runs of each length are walked once.
  void findSpans() {
    const qsizetype n = s_.size();
    std::vector<std::vector<qsizetype>> runsOfAtLeast(1);
    for (qsizetype i = 0; i < n;) {
      if (s_[i] != u'`') {
        ++i;
        continue;
      }
      qsizetype j = i;
      while (j < n && s_[j] == u'`')
        ++j;
      const auto length = static_cast<size_t>(j - i);
      if (runsOfAtLeast.size() <= length) runsOfAtLeast.resize(length + 1);
      for (size_t k = 1; k <= length; ++k)
        runsOfAtLeast[k].push_back(i);
      i = j;
    }
    std::vector<size_t> cursor(runsOfAtLeast.size(), 0);
    for (qsizetype i = 0; i < n;) {
      if (s_[i] == u'\\' && i + 1 < n) {
        i += 2;
        continue;
      }
      if (s_[i] != u'`') {
        plain_[static_cast<size_t>(i)] = true;
        ++i;
        continue;
      }
      qsizetype run = 0;
      while (i + run < n && s_[i + run] == u'`')
        ++run;
      const auto& later = runsOfAtLeast[static_cast<size_t>(run)];
      size_t& k = cursor[static_cast<size_t>(run)];
      while (k < later.size() && later[k] < i + run)
        ++k;
      if (k < later.size()) {
        spanEnd_[static_cast<size_t>(i)] = later[k] + run;
        i = later[k] + run;
      } else {
        i += run;
      }
    }
  }

  // Right to left, the next closing place of each mark from every position.
  void findClosers() {
    const qsizetype n = s_.size();
    auto spaceBefore = [&](qsizetype i) { return i == 0 || s_[i - 1].isSpace(); };
    for (qsizetype i = n - 1; i >= 0; --i) {
      for (auto& next : closer_)
        next[static_cast<size_t>(i)] = next[static_cast<size_t>(i) + 1];
      const QChar c = s_[i];
      if (!plain_[static_cast<size_t>(i)] || (c != u'*' && c != u'_')) continue;
      const bool twiceHere = i + 1 < n && s_[i + 1] == c;
      if (twiceHere && !spaceBefore(i)) closer_[markOf(c, true)][static_cast<size_t>(i)] = i;
      // A single mark closes only at the end of its run, when the run's marks pair up before
      // it: they are read two at a time from the first one not after white space.
      if (twiceHere) continue;
      qsizetype first = i;
      while (first > 0 && s_[first - 1] == c && plain_[static_cast<size_t>(first) - 1])
        --first;
      const qsizetype counted = i - first + 1 - (spaceBefore(first) ? 1 : 0);
      if (counted % 2 == 1) closer_[markOf(c, false)][static_cast<size_t>(i)] = i;
    }
  }

  const QString& s_;
  std::vector<qsizetype> spanEnd_;
  std::vector<bool> plain_;
  std::array<std::vector<qsizetype>, markCount> closer_;
  std::vector<qsizetype> textEnd_;
  std::vector<qsizetype> addressEnd_;  // by the "]" before it; -2 until looked at
};

// The runs of s from begin to end. Every position is read at one depth only, and each lookup
// is constant, so the whole parse is linear in the text.
void parse(const QString& s, InlineIndex& index, qsizetype begin, qsizetype end, const Style& style,
           QList<TextRun>& runs) {
  QString pending;
  auto flush = [&] {
    append(runs, pending, style);
    pending.clear();
  };
  for (qsizetype i = begin; i < end;) {
    const QChar c = s[i];
    if (c == u'\\' && i + 1 < end && isPunctuation(s[i + 1])) {
      pending += s[i + 1];
      i += 2;
      continue;
    }
    if (c == u'`') {
      qsizetype n = 0;
      while (i + n < end && s[i + n] == u'`')
        ++n;
      const qsizetype spanEnd = index.spanEnd(i);
      if (spanEnd < 0 || spanEnd > end) {
        pending += QString(n, u'`');
        i += n;
        continue;
      }
      flush();
      QString code = s.mid(i + n, spanEnd - i - 2 * n);
      if (code.size() > 2 && code.startsWith(u' ') && code.endsWith(u' ') &&
          !code.trimmed().isEmpty())
        code = code.mid(1, code.size() - 2);
      append(runs, code, style, true);
      i = spanEnd;
      continue;
    }
    if (c == u'*' || c == u'_') {
      const bool twice = i + 1 < end && s[i + 1] == c;
      const qsizetype length = twice ? 2 : 1;
      const qsizetype start = i + length;
      // An opening run is followed by a non-space; an underscore inside a word is a letter.
      const bool inWord = c == u'_' && i > begin && s[i - 1].isLetterOrNumber();
      const qsizetype close = (!inWord && start < end && !s[start].isSpace())
                                  ? index.closing(InlineIndex::markOf(c, twice), start, end)
                                  : -1;
      if (close >= 0) {
        flush();
        Style inner = style;
        (twice ? inner.strong : inner.emphasis) = true;
        parse(s, index, start, close, inner, runs);
        i = close + length;
        continue;
      }
      pending += QString(length, c);
      i += length;
      continue;
    }
    if (c == u'[') {
      if (const auto link = index.link(i, end)) {
        const auto [after, close] = *link;
        flush();
        Style inner = style;
        const QUrl url = index.addressAt(close, after);
        if (isWebURL(url)) inner.link = url;
        parse(s, index, i + 1, close, inner, runs);
        i = after;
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

bool isWebURL(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && !url.host().isEmpty() && (scheme == u"http"_qs || scheme == u"https"_qs);
}

StyledText parseInlineMarkdown(const QString& text) {
  StyledText styled;
  InlineIndex index(text);
  parse(text, index, 0, text.size(), Style{}, styled.runs);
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
