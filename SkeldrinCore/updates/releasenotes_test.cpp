/*
 * Checks how release notes get from an update item to the screen. One test picks text, format and
 * link out of an item, two read inline Markdown into runs, and the last renders notes by their
 * format. Runs are compared whole, so a wrong flag, a lost link or text split into one run too
 * many fails a case. The tests share no state beyond the item builder.
 */
#include "SkeldrinCore/updates/releasenotes.h"

#include <gtest/gtest.h>

namespace skeldrin::app {

// Lets a failed comparison print a readable run instead of raw bytes. GoogleTest finds it by
// argument-dependent lookup, so it must sit in the namespace of TextRun and not in the unnamed one
// below.
void PrintTo(const TextRun& r, std::ostream* os) {
  *os << '{' << r.text.toStdString() << (r.strong ? " strong" : "") << (r.emphasis ? " em" : "")
      << (r.code ? " code" : "") << (r.link ? " -> " + r.link->toString().toStdString() : "")
      << '}';
}

namespace {

// An argument left out stays nullopt, which differs from an empty string: the item then has no
// such field at all.
UpdateItem item(std::optional<QString> description, std::optional<QString> format = {},
                std::optional<QUrl> notes = {}, std::optional<QUrl> full = {}) {
  UpdateItem i;
  i.displayVersion = u"2.0"_qs;
  i.description = description;
  i.descriptionFormat = format;
  i.releaseNotesLink = notes;
  i.fullReleaseNotesLink = full;
  return i;
}

TEST(ReleaseNotesTest, FromItem) {
  const QUrl short_(u"https://example.test/notes"_qs), full(u"https://example.test/full"_qs);
  // Notes of white space alone count as none. The markdown format goes with them, so the result is
  // empty plain text that carries only the link.
  EXPECT_EQ(ReleaseNotes::from(item(u" \n\t "_qs, u"markdown"_qs, short_)),
            (ReleaseNotes{QString(), ReleaseNotes::Format::plain, short_}));
  // With both links present the full release notes win.
  EXPECT_EQ(ReleaseNotes::from(item({}, {}, short_, full))->url, full);
  EXPECT_EQ(ReleaseNotes::from(item({})), std::nullopt);
  // Blank text without a link is the same as no notes, so no empty notes are shown.
  EXPECT_EQ(ReleaseNotes::from(item(u" \n"_qs)), std::nullopt);
  // Format names match in any letter case. An unknown name such as "text" and a missing name both
  // read as HTML.
  struct Case {
    std::optional<QString> name;
    ReleaseNotes::Format format;
  } cases[] = {{u"MarkDown"_qs, ReleaseNotes::Format::markdown},
               {u"PLAIN-TEXT"_qs, ReleaseNotes::Format::plain},
               {u"text"_qs, ReleaseNotes::Format::html},
               {std::nullopt, ReleaseNotes::Format::html}};
  for (const auto& c : cases) {
    const auto notes = ReleaseNotes::from(item(u"\n  Fixed it. \n"_qs, c.name));
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->format, c.format) << c.name.value_or(u"none"_qs).toStdString();
    // White space is cut at both ends only; the space inside the text stays.
    EXPECT_EQ(notes->text, u"Fixed it."_qs);
  }
}

TEST(ReleaseNotesTest, InlineMarkdown) {
  using R = TextRun;
  // Returns an optional because the link field is one, so the cases can set it directly.
  const auto link = [](const char* url) {
    return std::optional<QUrl>(QUrl(QString::fromUtf8(url)));
  };
  // Neighbouring text of one style must come back as a single run. The refused javascript and file
  // links show it: both lose their address, and their labels join with the space between them to
  // "click file". Marks with spaces around them and underscores inside a word stay text, while an
  // escaped star only loses its backslash.
  struct Case {
    QString markdown;
    QList<TextRun> runs;
  } cases[] = {
      {u"Now **faster** drains"_qs,
       {R{u"Now "_qs}, R{.text = u"faster"_qs, .strong = true}, R{u" drains"_qs}}},
      {u"# Heading\n- item"_qs, {R{u"# Heading\n- item"_qs}}},
      {u"*one* and _two_"_qs,
       {R{.text = u"one"_qs, .emphasis = true}, R{u" and "_qs},
        R{.text = u"two"_qs, .emphasis = true}}},
      {u"__**both**__"_qs, {R{.text = u"both"_qs, .strong = true}}},
      {u"run `skeldrin *status*`"_qs,
       {R{u"run "_qs}, R{.text = u"skeldrin *status*"_qs, .code = true}}},
      {u"see [the notes](https://example.test/n) now"_qs,
       {R{u"see "_qs}, R{.text = u"the notes"_qs, .link = link("https://example.test/n")},
        R{u" now"_qs}}},
      {u"[**bold** link](http://example.test)"_qs,
       {R{.text = u"bold"_qs, .strong = true, .link = link("http://example.test")},
        R{.text = u" link"_qs, .link = link("http://example.test")}}},
      // Links open only on the web.
      {u"[click](javascript:alert(1)) [file](file:///etc/passwd)"_qs, {R{u"click file"_qs}}},
      {u"2 * 3 * 4, snake_case_name, \\*literal\\*, a ** b"_qs,
       {R{u"2 * 3 * 4, snake_case_name, *literal*, a ** b"_qs}}},
      {u"unclosed **bold and `code"_qs, {R{u"unclosed **bold and `code"_qs}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseInlineMarkdown(c.markdown).runs, c.runs) << c.markdown.toStdString();

  // Escaping covers the link address too: its & becomes &amp; just as in the text.
  EXPECT_EQ(parseInlineMarkdown(u"a <b> & **c**\nd [l](https://x.test/?a=1&b=2)"_qs).html(),
            u"a &lt;b&gt; &amp; <b>c</b><br>d <a href=\"https://x.test/?a=1&amp;b=2\">l</a>"_qs);
}

TEST(ReleaseNotesTest, LargeHostileMarkdownReadsAsText) {
  auto times = [](const QString& piece, int n) {
    QString out;
    out.reserve(piece.size() * n);
    for (int i = 0; i < n; ++i)
      out += piece;
    return out;
  };
  // Runs of 400, 399 and so on down to 1 backtick, parted by a letter. No two have the same
  // length, so none can close another.
  QString shrinkingTicks;
  for (int n = 400; n > 0; --n)
    shrinkingTicks += QString(n, u'`') + u'a';
  // None of these closes anything, so each reads as its own text. Each took minutes or more
  // when every opening mark looked ahead to the end.
  const QString unclosed[] = {
      times(u"*a "_qs, 40000), times(u"**a "_qs, 30000),  times(u"_a "_qs, 40000),
      times(u"["_qs, 120000),  times(u"[a](x"_qs, 30000), times(u"[a](("_qs, 30000),
      shrinkingTicks,
  };
  for (const QString& text : unclosed) {
    const StyledText styled = parseInlineMarkdown(text);
    // Stops here on a wrong count, since the next line reads the first run.
    ASSERT_EQ(styled.runs.size(), 1) << text.left(20).toStdString();
    EXPECT_EQ(styled.runs[0], TextRun{text}) << text.left(20).toStdString();
  }

  // As many marks that do close still pair up one by one.
  const StyledText paired = parseInlineMarkdown(times(u"**b** `c` [d](https://x.test) "_qs, 10000));
  // Each piece gives six runs: b, space, c, space, d, space. 10000 pieces make 60000, and index
  // 59999 is the last space.
  ASSERT_EQ(paired.runs.size(), 60000);
  EXPECT_EQ(paired.runs[0], (TextRun{.text = u"b"_qs, .strong = true}));
  EXPECT_EQ(paired.runs[2], (TextRun{.text = u"c"_qs, .code = true}));
  EXPECT_EQ(paired.runs[4], (TextRun{.text = u"d"_qs, .link = QUrl(u"https://x.test"_qs)}));
  EXPECT_EQ(paired.runs[59999], TextRun{u" "_qs});
}

TEST(ReleaseNotesTest, RenderByFormat) {
  using F = ReleaseNotes::Format;
  EXPECT_EQ(ReleaseNotes({u"<p>Hello</p>"_qs, F::html}).attributed()->plainText(), u"Hello"_qs);
  // Block ends and br become line breaks, entities are decoded, and the script's content is
  // dropped with its tag.
  EXPECT_EQ(ReleaseNotes({u"<h1>2.0</h1><ul><li>One &amp; <b>two</b></li><li>Three</li></ul>"
                          u"<script>x()</script><p>Bye&#33;<br>Now</p>"_qs,
                          F::html})
                .attributed()
                ->plainText(),
            u"2.0\nOne & two\nThree\nBye!\nNow"_qs);
  // Half of a surrogate pair has no UTF-8 form, so rendering reports an error instead of text.
  const QString lone = u"bad "_qs + QChar(0xD800);
  EXPECT_EQ(ReleaseNotes({lone, F::html}).attributed().error().message,
            u"Release notes are not UTF-8"_qs);
  const auto plain = ReleaseNotes({u"line one\n**not bold**"_qs, F::plain}).attributed();
  ASSERT_EQ(plain->runs.size(), 1);
  EXPECT_EQ(plain->runs[0], TextRun{u"line one\n**not bold**"_qs});
}

}  // namespace
}  // namespace skeldrin::app
