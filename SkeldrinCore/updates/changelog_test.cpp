/*
 * Pins down how changelog text becomes version entries, how an entry's body becomes display
 * blocks, and how loading a file succeeds or fails. Most tests walk a table of inputs with their
 * expected results and print the input or a label when a row fails. Parsing is tested on strings
 * in memory; only the last test writes files, in a temporary directory, and passes their paths to
 * loadChangelog. The two printers at the top make a failed comparison readable.
 */
#include "SkeldrinCore/updates/changelog.h"

#include <gtest/gtest.h>

#include <QFile>
#include <filesystem>

#include "tests/support/temp/temp.h"

namespace skeldrin::app {

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the
// namespace of the types they print, outside the unnamed one below.
void PrintTo(const ChangelogEntry& e, std::ostream* os) {
  *os << '{' << e.version.toStdString() << " | "
      << (e.date ? e.date->toStdString() : std::string("(no date)")) << " | "
      << e.body.toStdString() << '}';
}

void PrintTo(const ChangelogBlock& b, std::ostream* os) {
  // Indexed by the enum's value, so the names must keep the order of ChangelogBlock::Kind: heading
  // is 0, bullet 1, paragraph 2.
  static const char* const kinds[] = {"heading", "bullet", "paragraph"};
  *os << kinds[static_cast<int>(b.kind)] << '(' << b.text.toStdString() << ')';
}

namespace {

using Kind = ChangelogBlock::Kind;

TEST(ChangelogTest, TheTitleGoesAndEachVersionHeadingOpensAnEntry) {
  // The title and intro come before any "## " and are dropped. In "### Fixed" the third character
  // is "#" and not a space, so the line stays in the body of 1.1.0. The blank lines around the
  // first body are trimmed, while its inner line ends stay.
  const auto entries = ChangelogParser::parse(
      u"# Changelog\nIntro text.\n## 1.2.0 - 2025-03-01\n\n- one\n- two\nthree\n\n"
      "## 1.1.0\n### Fixed\n#### not a version\n"_qs);
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0], (ChangelogEntry{u"1.2.0"_qs, u"2025-03-01"_qs, u"- one\n- two\nthree"_qs}));
  EXPECT_EQ(entries[0].id(), u"1.2.0"_qs);
  EXPECT_EQ(entries[1],
            (ChangelogEntry{u"1.1.0"_qs, std::nullopt, u"### Fixed\n#### not a version"_qs}));
  // Text without a version heading gives an empty list and no error; loadChangelog is what turns
  // that into Kind::empty.
  EXPECT_TRUE(ChangelogParser::parse(u"# Title\nno versions\n"_qs).isEmpty());
  EXPECT_TRUE(ChangelogParser::parse(QString()).isEmpty());
  // Only "## " at the very start of a line is a version heading.
  EXPECT_TRUE(ChangelogParser::parse(u" ## 1.0\n##1.0\n"_qs).isEmpty());
}

// Whatever character ended a line, the body joins its lines with a line feed. CR LF counts as two
// ends, so "a\r\nb" becomes "a\n\nb", with an empty line that ends a paragraph in blocks().
TEST(ChangelogTest, EveryLineEndSplitsOnItsOwn) {
  const struct {
    const char* what;
    QString text;
    QString body;
  } cases[] = {
      {"line feed", u"## 1\na\nb"_qs, u"a\nb"_qs},
      {"carriage return", u"## 1\ra\rb"_qs, u"a\nb"_qs},
      {"CR LF is two line ends", u"## 1\r\na\r\nb"_qs, u"a\n\nb"_qs},
      {"next line", u"## 1\u0085a\u0085b"_qs, u"a\nb"_qs},
      {"line separator", u"## 1\u2028a\u2028b"_qs, u"a\nb"_qs},
      {"paragraph separator", u"## 1\u2029a\u2029b"_qs, u"a\nb"_qs},
      {"vertical tab and form feed", u"## 1\va\fb"_qs, u"a\nb"_qs},
  };
  for (const auto& c : cases) {
    const auto entries = ChangelogParser::parse(c.text);
    // The size is asserted because the next lines index entry 0; a failure here leaves the test
    // and skips the remaining rows.
    ASSERT_EQ(entries.size(), 1) << c.what;
    EXPECT_EQ(entries[0].version, u"1"_qs) << c.what;
    EXPECT_EQ(entries[0].body, c.body) << c.what;
  }
}

// The rows also fix the order in which separators are tried. " - " wins over an em dash that
// stands earlier, so "1.2.0 — a - b" splits into "1.2.0 — a" and "b", and it wins over
// parentheses, so "(beta)" stays in the date. No-break spaces around a hyphen do not make a
// separator. Brackets come off before the "v", so "[v1.0]" gives "1.0", and the "v" goes only when
// a digit follows, which may be a non-ASCII one.
TEST(ChangelogTest, Headings) {
  const struct {
    QString heading;
    QString version;
    std::optional<QString> date;
  } cases[] = {
      {u"1.2.0 - 2025-03-01"_qs, u"1.2.0"_qs, u"2025-03-01"_qs},
      {u"[1.2.0] - 2025-03-01"_qs, u"1.2.0"_qs, u"2025-03-01"_qs},
      {u"v1.2.0 (2025-03-01)"_qs, u"1.2.0"_qs, u"2025-03-01"_qs},
      {u"1.2.0 \u2013 2025-03-01"_qs, u"1.2.0"_qs, u"2025-03-01"_qs},
      {u"1.2.0 \u2014 2025-03-01"_qs, u"1.2.0"_qs, u"2025-03-01"_qs},
      {u"1.2.0"_qs, u"1.2.0"_qs, std::nullopt},
      {u"1.2.0 ()"_qs, u"1.2.0"_qs, std::nullopt},
      // The trailing space goes before the separators are sought.
      {u"1.2.0 - "_qs, u"1.2.0 -"_qs, std::nullopt},
      {u"1.2.0 (draft"_qs, u"1.2.0 (draft"_qs, std::nullopt},
      {u"1.2.0 ( spaced )"_qs, u"1.2.0"_qs, u" spaced "_qs},
      {u"1.2.0 - 2025-03-01 (beta)"_qs, u"1.2.0"_qs, u"2025-03-01 (beta)"_qs},
      {u"1.2.0 - a \u2013 b"_qs, u"1.2.0"_qs, u"a \u2013 b"_qs},
      {u"1.2.0 \u2014 a - b"_qs, u"1.2.0 \u2014 a"_qs, u"b"_qs},
      {u"\t 1.2.0\u00a0-\u00a0x \t"_qs, u"1.2.0\u00a0-\u00a0x"_qs, std::nullopt},
      {u"vNext"_qs, u"vNext"_qs, std::nullopt},
      {u"V2"_qs, u"2"_qs, std::nullopt},
      {u"v"_qs, u"v"_qs, std::nullopt},
      {u"v\u0663"_qs, u"\u0663"_qs, std::nullopt},
      {u"[v1.0]"_qs, u"1.0"_qs, std::nullopt},
      {u"[1.0"_qs, u"[1.0"_qs, std::nullopt},
      {u"  [ 1.0 ] rest"_qs, u" 1.0 "_qs, std::nullopt},
      {QString(), QString(), std::nullopt},
  };
  for (const auto& c : cases) {
    // The empty heading becomes "## " followed by a line end, which still opens an entry, with an
    // empty version.
    const auto entries = ChangelogParser::parse(u"## "_qs + c.heading + u"\nbody"_qs);
    ASSERT_EQ(entries.size(), 1) << c.heading.toStdString();
    EXPECT_EQ(entries[0].version, c.version) << c.heading.toStdString();
    EXPECT_EQ(entries[0].date, c.date) << c.heading.toStdString();
  }
}

TEST(ChangelogTest, TheFirstEntryOfAVersionIsFound) {
  // Versions are stored without their "v", so "## v1.1" is found as "1.1" and not as "v1.1". No
  // numeric comparison is made either: "1.0.0" does not match "1.0".
  const auto entries = ChangelogParser::parse(u"## 1.0\nfirst\n## 1.0\nsecond\n## v1.1\n"_qs);
  EXPECT_EQ(ChangelogParser::entry(u"1.0"_qs, entries)->body, u"first"_qs);
  EXPECT_EQ(ChangelogParser::entry(u"1.1"_qs, entries)->body, QString());
  EXPECT_EQ(ChangelogParser::entry(u"1.0.0"_qs, entries), std::nullopt);
  EXPECT_EQ(ChangelogParser::entry(u"v1.1"_qs, entries), std::nullopt);
}

// An indented line joins whatever block is open, bullet or paragraph, with one space. Exactly one
// space after a bullet mark belongs to the mark, so "   -  d " keeps a leading space and gives "
// d".
TEST(ChangelogTest, Blocks) {
  const struct {
    const char* what;
    QString body;
    QList<ChangelogBlock> blocks;
  } cases[] = {
      {"an indented line continues the bullet",
       u"- one\n  two"_qs,
       {{Kind::bullet, u"one two"_qs}}},
      {"without the indent it is a paragraph",
       u"- one\ntwo"_qs,
       {{Kind::bullet, u"one"_qs}, {Kind::paragraph, u"two"_qs}}},
      {"a tab is no indent",
       u"- one\n\ttwo"_qs,
       {{Kind::bullet, u"one"_qs}, {Kind::paragraph, u"two"_qs}}},
      {"a paragraph in progress takes the indented line",
       u"- one\nx\n  two"_qs,
       {{Kind::bullet, u"one"_qs}, {Kind::paragraph, u"x two"_qs}}},
      {"an empty line ends a paragraph",
       u"a\nb\n\nc"_qs,
       {{Kind::paragraph, u"a b"_qs}, {Kind::paragraph, u"c"_qs}}},
      {"a line of blanks is empty",
       u"a\n \t\nb"_qs,
       {{Kind::paragraph, u"a"_qs}, {Kind::paragraph, u"b"_qs}}},
      {"headings of any depth",
       u"### Added\n#Added\n####\n  ## Fixed  "_qs,
       {{Kind::heading, u"Added"_qs},
        {Kind::heading, u"Added"_qs},
        {Kind::heading, QString()},
        {Kind::heading, u"Fixed"_qs}}},
      {"a heading ends the paragraph",
       u"a\n# H\nb"_qs,
       {{Kind::paragraph, u"a"_qs}, {Kind::heading, u"H"_qs}, {Kind::paragraph, u"b"_qs}}},
      {"every bullet mark",
       u"- a\n* b\n+ c\n   -  d "_qs,
       {{Kind::bullet, u"a"_qs},
        {Kind::bullet, u"b"_qs},
        {Kind::bullet, u"c"_qs},
        {Kind::bullet, u" d"_qs}}},
      {"a mark without its space is text", u"-a\n*b"_qs, {{Kind::paragraph, u"-a *b"_qs}}},
      {"nothing", QString(), {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChangelogParser::blocks(c.body), c.blocks) << c.what;
  // The member function must give the same blocks as the static one does for the entry's body.
  const ChangelogEntry e{u"1"_qs, std::nullopt, u"- one\n  two"_qs};
  EXPECT_EQ(e.blocks(), ChangelogParser::blocks(e.body));
}

TEST(ChangelogTest, LoadingTheFile) {
  using Kind = ChangelogLoadError::Kind;
  testsupport::TempDir dir("changelog");
  // The QFile closes when the lambda returns, so the bytes are on disk before loadChangelog opens
  // the path. EXPECT is used because ASSERT needs a function returning void.
  const auto write = [&](const char* name, const QByteArray& bytes) {
    const QString path = QString::fromStdString((dir / name).string());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
  };
  // A \x escape takes every hex digit that follows; "t" is not one, so each escape ends where it
  // should. The two bytes C3 A9 are one character, U+00E9, once decoded.
  const QString good =
      write("good.md", "# Changelog\n## 1.4.0 - 2025-05-01\n- \xc3\xa9t\xc3\xa9\n");
  const QString empty = write("empty.md", "");
  const QString titleOnly = write("title.md", "# Changelog\n\nNothing yet.\n");
  // Byte E9 opens a three-byte UTF-8 sequence, but "t" cannot continue it, so decoding must fail
  // instead of putting in a replacement character.
  const QString latin1 = write("latin1.md", "## 1.0\n- \xe9t\xe9\n");
  const QString folder = QString::fromStdString((dir / "folder.md").string());
  // A directory exists but cannot be read as a file, so it must be reported as unreadable and not
  // as missing.
  std::filesystem::create_directory(dir / "folder.md");
  const QString missing = QString::fromStdString((dir / "none.md").string());

  const auto loaded = loadChangelog(good);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded,
            (QList<ChangelogEntry>{{u"1.4.0"_qs, u"2025-05-01"_qs, u"- \u00e9t\u00e9"_qs}}));

  const struct {
    QString path;
    Kind kind;
    QString text;  // the description, or its start when the reason comes from the system
  } failures[] = {
      {missing, Kind::missing, u"No changelog is bundled with this build."_qs},
      {empty, Kind::empty,
       u"The bundled changelog has no version sections ("_qs + empty + u")."_qs},
      {titleOnly, Kind::empty,
       u"The bundled changelog has no version sections ("_qs + titleOnly + u")."_qs},
      {latin1, Kind::unreadable,
       u"Could not read the changelog at "_qs + latin1 + u": the file is not UTF-8 text"_qs},
      {folder, Kind::unreadable, u"Could not read the changelog at "_qs + folder + u": "_qs},
  };
  for (const auto& f : failures) {
    const auto result = loadChangelog(f.path);
    ASSERT_FALSE(result.has_value()) << f.path.toStdString();
    EXPECT_EQ(result.error().kind, f.kind) << f.path.toStdString();
    // Only the start is compared, as the reason for the folder comes from the system and its
    // wording varies.
    EXPECT_TRUE(result.error().description().startsWith(f.text))
        << result.error().description().toStdString();
  }
  // The loop cannot tell whether a reason followed the colon for the folder, so that is checked
  // here.
  EXPECT_GT(loadChangelog(folder).error().reason.size(), 0);
}

}  // namespace
}  // namespace skeldrin::app
