/*
 * Checks the preference store through its public interface: which texts parse as which types, what
 * reaches the file and comes back, how launch arguments hide stored values, and when the change
 * signals fire. Tests that need files use a fixture with a temporary folder under XDG_CONFIG_HOME;
 * the others keep their values in memory. Several tests walk a table of cases and name the failing
 * row in the message. To show that a value really lies in the file, they read it through a copy
 * under a new name or look at the raw text.
 */
#include "SkeldrinCore/prefs/preferences.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <bit>
#include <cstdint>
#include <limits>

#include "SkeldrinCore/history/location.h"
#include "SkeldrinCore/process/context.h"

namespace skeldrin::app {

namespace {

// Unset and empty variables both give an empty string here, and SetUp stops the test on either.
QString configHome() {
  return qEnvironmentVariable("XDG_CONFIG_HOME");
}

// A file that cannot be opened reads as an empty text, so a check for a line in it fails without
// further handling.
QString fileText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(f.readAll());
}

QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

// Counts a signal's emissions.
struct Counter {
  // Connected through std::ref: connect() stores a copy of a functor, and without the reference
  // this count would stay 0.
  int count = 0;
  void operator()() { ++count; }
};

// GoogleTest builds a new fixture object for each test, so every test gets an empty folder and a
// copy counter at 0.
class PreferencesTest : public testing::Test {
 protected:
  void SetUp() override {
    // Runs only inside the test runner's own config folder, never the user's.
    ASSERT_FALSE(configHome().isEmpty()) << "run through tests/support/qt/isolated";
    // Also fails when the config folder does not exist, because QTemporaryDir makes only the last
    // folder of its path.
    ASSERT_TRUE(dir_.isValid());
  }

  QString path(const QString& name) const { return dir_.filePath(name); }

  // A copy of the file under a name this process has not read before, so what a reader of it
  // sees comes from the file's text alone.
  QString copyOf(const QString& file) {
    // The counter gives copy-1.conf, copy-2.conf and so on. The names must differ because
    // QFile::copy does not overwrite an existing file.
    const QString copy = path(QStringLiteral("copy-%1.conf").arg(++copies_));
    // EXPECT and not ASSERT, since the fatal form needs a function returning void.
    EXPECT_TRUE(QFile::copy(file, copy));
    return copy;
  }

  // QTemporaryDir replaces the X's with a unique ending and deletes the folder with its contents
  // when the fixture goes.
  QTemporaryDir dir_{configHome() + QStringLiteral("/prefs-XXXXXX")};
  int copies_ = 0;
};

// Puts each text of the table under one key and reads it through all the accessors. "1", for
// instance, is true, 1 and 1.0 but no date, while "1.5" is a double and nothing else.
TEST_F(PreferencesTest, TypedReadsTakeOnlyTextsOfTheirType) {
  struct Case {
    // No value means that the key is removed for this row. That differs from the empty text, which
    // is stored and which a string read finds.
    std::optional<QString> stored;
    std::optional<bool> asBool;
    std::optional<qint64> asInteger;
    std::optional<double> asDouble;
    std::optional<QDateTime> asDate;
  };
  // The moment is 03:04:05.678 UTC, whatever the variable's name. The row written with +02:00
  // gives the same one: 05:04:05.678 less two hours.
  const QDateTime noon = utc(2024, 1, 2, 3, 4, 5, 678);
  // The two long numbers sit on either side of the qint64 limit: the first is the largest value
  // that fits, the second is one more and finds no integer, yet both read as doubles. The dates
  // show that a zone is required, that hour 24 and 30 February are refused, and that a space
  // cannot stand for the T.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"true", true, std::nullopt, std::nullopt, std::nullopt},
      {"FALSE", false, std::nullopt, std::nullopt, std::nullopt},
      {"Yes", true, std::nullopt, std::nullopt, std::nullopt},
      {"no", false, std::nullopt, std::nullopt, std::nullopt},
      {"1", true, 1, 1.0, std::nullopt},
      {"0", false, 0, 0.0, std::nullopt},
      {"yes please", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"2", std::nullopt, 2, 2.0, std::nullopt},
      {"-7", std::nullopt, -7, -7.0, std::nullopt},
      {"1.5", std::nullopt, std::nullopt, 1.5, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, 1000.0, std::nullopt},
      {"9223372036854775807", std::nullopt, std::numeric_limits<qint64>::max(),
       9223372036854775807.0, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt, 9223372036854775808.0, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1,5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"2024-01-02T03:04:05.678Z", std::nullopt, std::nullopt, std::nullopt, noon},
      {"2024-01-02T05:04:05.678+02:00", std::nullopt, std::nullopt, std::nullopt, noon},
      {"2024-01-02t03:04:05.678z", std::nullopt, std::nullopt, std::nullopt, noon},
      {"2024-01-02T03:04:05Z", std::nullopt, std::nullopt, std::nullopt,
       utc(2024, 1, 2, 3, 4, 5, 0)},
      {"2024-01-02T03:04:05", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"2024-01-02", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"2024-01-02T24:00:00Z", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"2024-01-02 03:04:05Z", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // One store serves all rows, so each row must overwrite or remove what the row before it left.
  Preferences prefs(path("typed.conf"));
  const QString key = QStringLiteral("value");
  for (const Case& c : cases) {
    const QString what = c.stored.value_or(QStringLiteral("(absent)"));
    if (c.stored) {
      prefs.setString(key, *c.stored);
    } else {
      prefs.remove(key);
    }
    EXPECT_EQ(prefs.stringValue(key), c.stored) << what.toStdString();
    EXPECT_EQ(prefs.boolValue(key), c.asBool) << what.toStdString();
    EXPECT_EQ(prefs.integerValue(key), c.asInteger) << what.toStdString();
    EXPECT_EQ(prefs.doubleValue(key), c.asDouble) << what.toStdString();
    EXPECT_EQ(prefs.dateValue(key), c.asDate) << what.toStdString();
    // Comparing two QDateTimes compares moments and not zones, so the promise of UTC needs a check
    // of its own.
    if (const auto date = prefs.dateValue(key)) {
      EXPECT_EQ(date->timeSpec(), Qt::UTC);
    }
  }
}

// Writes an INI file as a person might and checks how the syntax shows through. Quotes keep "dark,
// light" one text, where the bare comma makes a list; @@ stands for a single @; the spaces around
// the key and the value of "padded" are dropped, which leaves 42.
TEST_F(PreferencesTest, HandEditedFile) {
  const QString file = path("hand.conf");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(
      "[General]\n"
      "showDockIcon=no\n"
      "quoted=\"dark, light\"\n"
      "list=dark, light\n"
      "invalid=@Invalid()\n"
      "escaped=@@x\n"
      "padded =  42  \n");
  // Closing flushes QFile's buffer. Without it the store below could find an empty file.
  f.close();

  Preferences prefs(file);
  // The default is true, so false shows that the line was found and that "no" was read as a
  // Boolean.
  EXPECT_FALSE(prefs.showDockIcon());
  EXPECT_EQ(prefs.stringValue("quoted"), "dark, light");
  EXPECT_EQ(prefs.stringValue("escaped"), "@x");
  EXPECT_EQ(prefs.integerValue("padded"), 42);
  // What QSettings reads as a list or as one of its own forms is no text of ours.
  EXPECT_EQ(prefs.stringValue("list"), std::nullopt);
  EXPECT_EQ(prefs.stringValue("invalid"), std::nullopt);

  // Such a value can still be replaced and removed, and both count as changes.
  QStringList changed;
  QObject::connect(&prefs, &Preferences::changed, [&](const QString& key) { changed << key; });
  prefs.setString("list", "system");
  prefs.remove("invalid");
  // Neither key had a readable text before, so the signal has to depend on an entry being there,
  // not on what stringValue finds.
  EXPECT_EQ(changed, QStringList({"list", "invalid"}));
  EXPECT_EQ(Preferences(copyOf(file)).stringValue("list"), "system");
  // Looks at the raw text because stringValue found nothing for this key even while its line was
  // there.
  EXPECT_FALSE(fileText(file).contains("invalid"));
}

// Stores each value under a letter and its index (s0, d0, i0, t0 and so on), then reads it back by
// the same index, so the lists can grow without further changes.
TEST_F(PreferencesTest, ValuesRoundTripThroughTheFile) {
  // These texts collide with INI syntax or with QSettings' own forms: a leading @, separators,
  // comment and group marks, line breaks, quotes and outer spaces. The NUL is added as a QChar
  // because a QString made from a C string would end there.
  const QStringList strings = {
      "@",
      "@x",
      "@@x",
      "@Invalid()",
      "@String(x)",
      "@ByteArray(x)",
      "a=b",
      "a;b",
      "a,b",
      "x, y",
      "line1\nline2",
      "\r\n",
      "ünïcødé ✓ 日本",
      " padded ",
      "\"quoted\"",
      "back\\slash",
      "#not a comment",
      "[not a group]",
      "",
      "tab\there",
      QString("nul") + QChar(0) + "x",
  };
  // Covers values with no exact binary form, negative zero, the smallest subnormal (5e-324) and
  // the largest finite double.
  const double doubles[] = {0.1,          7200, 1.0 / 3,
                            -0.0,         -2.5, 1e-300,
                            5e-324,       1e21, std::numeric_limits<double>::max(),
                            123456789.125};
  const qint64 integers[] = {0, -1, 7200, std::numeric_limits<qint64>::max(),
                             std::numeric_limits<qint64>::min()};
  // The last date is 12:00:00.250 at an offset of 5 h 30 min, so it should come back as
  // 06:30:00.250 UTC.
  const QDateTime dates[] = {
      utc(2024, 1, 2, 3, 4, 5, 678),
      utc(1999, 12, 31, 23, 59, 59, 1),
      QDateTime(QDate(2024, 6, 1), QTime(12, 0, 0, 250), Qt::OffsetFromUTC, 5 * 3600 + 1800),
  };

  const QString file = path("roundtrip.conf");
  {
    Preferences prefs(file);
    prefs.setBool("yes", true);
    prefs.setBool("no", false);
    for (qsizetype i = 0; i < strings.size(); ++i)
      prefs.setString(QString("s%1").arg(i), strings[i]);
    for (size_t i = 0; i < std::size(doubles); ++i)
      prefs.setDouble(QString("d%1").arg(i), doubles[i]);
    for (size_t i = 0; i < std::size(integers); ++i) {
      prefs.setInteger(QString("i%1").arg(i), integers[i]);
    }
    for (size_t i = 0; i < std::size(dates); ++i)
      prefs.setDate(QString("t%1").arg(i), dates[i]);
  }

  // A fresh object on the same file, and one on a copy that only the file's text can fill.
  for (const QString& readFrom : {file, copyOf(file)}) {
    SCOPED_TRACE(readFrom.toStdString());
    Preferences prefs(readFrom);
    EXPECT_EQ(prefs.boolValue("yes"), true);
    EXPECT_EQ(prefs.boolValue("no"), false);
    for (qsizetype i = 0; i < strings.size(); ++i) {
      EXPECT_EQ(prefs.stringValue(QString("s%1").arg(i)), strings[i]);
    }
    for (size_t i = 0; i < std::size(doubles); ++i) {
      const std::optional<double> d = prefs.doubleValue(QString("d%1").arg(i));
      // Must be fatal, because the next check dereferences the optional.
      ASSERT_TRUE(d.has_value()) << doubles[i];
      // Compares the bits because == holds -0.0 and 0.0 equal and would miss a lost sign.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*d), std::bit_cast<std::uint64_t>(doubles[i]))
          << doubles[i] << " read back as " << *d;
    }
    for (size_t i = 0; i < std::size(integers); ++i) {
      EXPECT_EQ(prefs.integerValue(QString("i%1").arg(i)), integers[i]);
    }
    for (size_t i = 0; i < std::size(dates); ++i) {
      const std::optional<QDateTime> t = prefs.dateValue(QString("t%1").arg(i));
      ASSERT_TRUE(t.has_value());
      // Equal as moments, even for the date that went in with an offset and comes back in UTC.
      EXPECT_EQ(*t, dates[i]);
      EXPECT_EQ(t->timeSpec(), Qt::UTC);
    }
  }
}

// Pins the written form of each type. The file is read while the store is still open, which shows
// that writes do not wait for the destructor, and its path lies in folders that do not exist yet.
TEST_F(PreferencesTest, FileHoldsPlainTexts) {
  const QString file = path("nested/folder/texts.conf");
  Preferences prefs(file);
  prefs.setBool("on", true);
  prefs.setBool("off", false);
  prefs.setInteger("count", -12);
  prefs.setDouble("wait", 7200);
  prefs.setDouble("tenth", 0.1);
  prefs.setDate("when", utc(2024, 1, 2, 3, 4, 5, 60));
  prefs.setString("at", "@home");

  const QStringList lines = fileText(file).split('\n');
  // 7200 has no decimal point, 60 ms is padded to .060, and the leading @ is doubled so that
  // QSettings does not take "@home" for one of its own forms.
  for (const char* line : {"on=true", "off=false", "count=-12", "wait=7200", "tenth=0.1",
                           "when=2024-01-02T03:04:05.060Z", "at=@@home"}) {
    EXPECT_TRUE(lines.contains(QLatin1String(line))) << line << " in\n"
                                                     << lines.join('\n').toStdString();
  }
}

// Uses the instance shared by the whole process, whose file lies outside the fixture's folder, so
// the test has to undo what it writes.
TEST_F(PreferencesTest, StandardInstanceUsesTheConfigFolder) {
  Preferences& standard = Preferences::standard();
  EXPECT_EQ(&standard, &Preferences::standard());
  const QString expected = configHome() + QStringLiteral("/Skeldrin/Skeldrin.conf");
  EXPECT_EQ(Preferences::standardFilePath(), expected);
  EXPECT_EQ(standard.filePath(), expected);

  standard.setShowMenuBarExtra(false);
  EXPECT_TRUE(fileText(expected).split('\n').contains("showMenuBarExtra=false"));
  // True is also the default, yet it is written out; the store does not drop a key whose value
  // equals its fallback.
  standard.setShowMenuBarExtra(true);
  EXPECT_TRUE(fileText(expected).split('\n').contains("showMenuBarExtra=true"));
  // Leaves no stored value behind for other tests that use the shared instance.
  standard.remove(pref::showMenuBarExtra.key);
  EXPECT_FALSE(fileText(expected).contains("showMenuBarExtra"));
}

// Each store is in memory and never written to, so whatever a read finds comes from the command
// line.
TEST(PreferencesArguments, ArgumentDomain) {
  struct Case {
    const char* what;
    QStringList arguments;  // the program first
    QString key;
    // Nothing both for a key that is absent and for one given without a value; asBool tells them
    // apart, being true for the second.
    std::optional<QString> argument;
    std::optional<bool> asBool;
    std::optional<QString> asString;
  };
  const QString tour = pref::uiTour.key;
  // "--flag" is asked for as "-flag" and as "flag", the names left after taking off one dash or
  // two, and neither may be found. "-daemonURL -SkeldrinUITour" serves two rows because its second
  // argument has two effects: it leaves the first key without a value and is a key itself.
  const Case cases[] = {
      {"key and value",
       {"Skeldrin", "-daemonURL", "http://x:1"},
       "daemonURL",
       "http://x:1",
       std::nullopt,
       "http://x:1"},
      {"bare tour",
       {"Skeldrin", StoreContext::tourArgument},
       tour,
       std::nullopt,
       true,
       std::nullopt},
      {"tour with a value", {"Skeldrin", "-SkeldrinUITour", "NO"}, tour, "NO", false, "NO"},
      {"double dash is no key",
       {"Skeldrin", "--flag", "value"},
       "-flag",
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"double dash, the name alone",
       {"Skeldrin", "--flag", "value"},
       "flag",
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"key at the end", {"Skeldrin", "-daemonURL"}, "daemonURL", std::nullopt, true, std::nullopt},
      {"key before a key",
       {"Skeldrin", "-daemonURL", "-SkeldrinUITour"},
       "daemonURL",
       std::nullopt,
       true,
       std::nullopt},
      {"key after a key without value",
       {"Skeldrin", "-daemonURL", "-SkeldrinUITour"},
       tour,
       std::nullopt,
       true,
       std::nullopt},
      {"the program is no key",
       {"-daemonURL", "http://x:1"},
       "daemonURL",
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"a lone dash", {"Skeldrin", "-", "x"}, "", std::nullopt, std::nullopt, std::nullopt},
      {"the last of two wins",
       {"Skeldrin", "-appearance", "dark", "-appearance", "light"},
       "appearance",
       "light",
       std::nullopt,
       "light"},
      {"an empty value", {"Skeldrin", "-appearance", ""}, "appearance", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Preferences prefs(Preferences::InMemory{}, c.arguments);
    EXPECT_EQ(prefs.argumentValue(c.key), c.argument) << c.what;
    EXPECT_EQ(prefs.boolValue(c.key), c.asBool) << c.what;
    EXPECT_EQ(prefs.stringValue(c.key), c.asString) << c.what;
  }
  EXPECT_TRUE(
      Preferences(Preferences::InMemory{}, {"Skeldrin", StoreContext::tourArgument}).uiTour());
}

// Fills a file, then opens it again with launch arguments for the same keys, to show that reads
// take the arguments while writes still go to the file.
TEST_F(PreferencesTest, ArgumentsHideTheStore) {
  const QString file = path("arguments.conf");
  {
    Preferences stored(file);
    stored.setString("daemonURL", "http://stored:2");
    stored.setInteger("updateQuietHoursStart", 3);
    // Stored as false so that the true read below can come only from the bare argument.
    stored.setBool(pref::uiTour.key, false);
  }
  Preferences prefs(file, {"Skeldrin", "-daemonURL", "http://x:1", "-updateQuietHoursStart", "late",
                           "-SkeldrinUITour"});
  EXPECT_EQ(prefs.stringValue("daemonURL"), "http://x:1");
  // A value that is not of the type read hides the stored one all the same.
  EXPECT_EQ(prefs.integerValue("updateQuietHoursStart"), std::nullopt);
  EXPECT_TRUE(prefs.uiTour());

  // Two observers, since the signals follow different things: "changed" the stored text,
  // uiTourChanged the value that a read gives.
  Counter tourChanged;
  QStringList changed;
  QObject::connect(&prefs, &Preferences::uiTourChanged, std::ref(tourChanged));
  QObject::connect(&prefs, &Preferences::changed, [&](const QString& key) { changed << key; });
  prefs.setString("daemonURL", "http://typed:3");
  prefs.remove(pref::uiTour.key);
  // The store changed, what the reads show did not.
  EXPECT_EQ(changed, QStringList({"daemonURL", pref::uiTour.key}));
  EXPECT_EQ(tourChanged.count, 0);
  EXPECT_EQ(prefs.stringValue("daemonURL"), "http://x:1");
  EXPECT_EQ(prefs.argumentValue("daemonURL"), "http://x:1");
  EXPECT_TRUE(prefs.uiTour());

  Preferences withoutArguments(copyOf(file));
  EXPECT_EQ(withoutArguments.stringValue("daemonURL"), "http://typed:3");
  EXPECT_EQ(withoutArguments.argumentValue("daemonURL"), std::nullopt);
  // Reads by key and not through uiTour(), whose fallback would turn the missing value into false
  // and hide whether the removal reached the file.
  EXPECT_EQ(withoutArguments.boolValue(pref::uiTour.key), std::nullopt);
}

// Takes a store in a file and one in memory through the same steps, since both must tell the same
// changes.
TEST_F(PreferencesTest, ChangedFiresOncePerRealChange) {
  Preferences inFile(path("signals.conf"));
  Preferences inMemory(Preferences::InMemory{});
  for (Preferences* prefs : {&inFile, &inMemory}) {
    SCOPED_TRACE(prefs->filePath().isEmpty() ? "in memory" : "in a file");
    QStringList changed;
    // The connection outlives this turn's list, which the lambda holds by reference, so a store
    // must not be written to after its turn.
    QObject::connect(prefs, &Preferences::changed, [&](const QString& key) { changed << key; });
    // Clears the list after comparing, so each step names only the keys it changed itself.
    auto expectChanges = [&](const QStringList& keys, const char* step) {
      EXPECT_EQ(changed, keys) << step;
      changed.clear();
    };

    prefs->setBool("flag", true);
    expectChanges({"flag"}, "new key");
    prefs->setBool("flag", true);
    prefs->setString("flag", "true");
    expectChanges({}, "the same text again");
    prefs->setString("flag", "TRUE");
    expectChanges({"flag"}, "another text of the same value");
    prefs->setInteger("n", 5);
    // The shortest form of 5.0 is "5", the text the integer left, so of these two writes only the
    // first is a change.
    prefs->setDouble("n", 5.0);
    expectChanges({"n"}, "a double with the integer's text");
    prefs->setDate("t", utc(2024, 1, 2, 3, 4, 5, 6));
    // This is 04:04:05.006 at +01:00, which is stored in UTC as the text already there.
    prefs->setDate("t", utc(2024, 1, 2, 3, 4, 5, 6).toOffsetFromUtc(3600));
    expectChanges({"t"}, "the same moment in another zone");
    prefs->setString("s", "");
    expectChanges({"s"}, "an empty text is a value");
    prefs->remove("flag");
    // Removing a key that is no longer there, or never was, tells nothing.
    prefs->remove("flag");
    prefs->remove("never");
    expectChanges({"flag"}, "removals");
    prefs->setDate("t", QDateTime());
    expectChanges({"t"}, "no date removes");
    EXPECT_EQ(prefs->stringValue("t"), std::nullopt);

    // The empty key stands for every key in QSettings; writing it must touch nothing.
    prefs->remove(QString());
    prefs->setString(QString(), "x");
    expectChanges({}, "the empty key");
    // An earlier key has survived, so removing the empty key did not clear the store.
    EXPECT_EQ(prefs->integerValue("n"), 5);
    EXPECT_EQ(prefs->stringValue(QString()), std::nullopt);
  }
}

// Every key of the table keeps its name in the file, its type and its default; each reads back
// through a real file, reads its default when missing or unreadable, and one write of it tells
// the generic change once.
TEST_F(PreferencesTest, EveryKeyOfTheTable) {
  struct Case {
    QString key;
    PreferenceType type;
    QVariant defaultValue;  // invalid: none
    QVariant sample;        // a value other than the default
    // Text keys have such values too: QSettings reads an unquoted comma as a list and @Rect(...)
    // as a type of its own, and neither counts as text.
    QString garbage;        // a line's value in the file that does not read as the type
  };
  const QDateTime when = utc(2026, 12, 14, 17, 5, 9, 120);
  // The rows stand in the order of pref::all, because the loop pairs them by index. A key added
  // there needs a row at the same place here.
  const Case cases[] = {
      {"showMenuBarExtra", PreferenceType::boolean, true, false, "maybe"},
      {"showDockIcon", PreferenceType::boolean, true, false, "2"},
      {"notifyFleetProblems", PreferenceType::boolean, false, true, "on"},
      {"appearance", PreferenceType::text, "system", "dark", "light, dark"},
      {"settingsTab", PreferenceType::text, "general", "fleet", "@Rect(1 2 3 4)"},
      {"onboardingCompleted", PreferenceType::boolean, false, true, "done"},
      {"SkeldrinUITour", PreferenceType::boolean, false, true, "tour"},
      {"daemonURL", PreferenceType::text, {}, "http://127.0.0.1:9000", "a, b"},
      {"daemonURLUserSet", PreferenceType::boolean, false, true, "yes please"},
      {"updateAutomaticChecks", PreferenceType::boolean, true, false, "never"},
      {"updateAutomaticDownloads", PreferenceType::boolean, false, true, "always"},
      {"updateLastCheck", PreferenceType::date, {}, when, "2026-12-14 17:05"},
      {"updateQuietHoursEnabled", PreferenceType::boolean, false, true, "nightly"},
      {"updateQuietHoursStart", PreferenceType::integer, qint64(1), qint64(22), "late"},
      {"updateQuietHoursEnd", PreferenceType::integer, qint64(6), qint64(-3), "5.5"},
      {"updateMaxWaitSeconds", PreferenceType::number, 7200.0, 90.25, "two hours"},
      {"resumeAfterUpdate", PreferenceType::boolean, false, true, "later"},
      {"updateGateLastTimeout", PreferenceType::date, {}, when.addDays(-1), "yesterday"},
      {"pendingServiceEnding", PreferenceType::text, {}, "restart", "@Rect(1 2 3 4)"},
      {"drainedForServiceEnding", PreferenceType::boolean, false, true, "drained"},
      {"serviceSettingsUnapplied", PreferenceType::boolean, false, true, "pending"},
      {"serviceSettingsSavedAt", PreferenceType::date, {}, when.addSecs(-30), "just now"},
  };
  // Fatal, because the loop takes its bound from pref::all and would run past the end of a shorter
  // table.
  ASSERT_EQ(std::size(cases), pref::all.size());
  for (std::size_t i = 0; i < pref::all.size(); ++i) {
    const PreferenceRow& row = *pref::all[i];
    const Case& c = cases[i];
    SCOPED_TRACE(c.key.toStdString());
    EXPECT_EQ(row.key, c.key);
    EXPECT_EQ(row.type, c.type);
    EXPECT_EQ(row.fallback, c.defaultValue);

    const QString file = path(QStringLiteral("table-%1.conf").arg(i));
    {
      Preferences prefs(file);
      EXPECT_EQ(prefs.value(row), c.defaultValue) << "missing";
      QStringList changed;
      QObject::connect(&prefs, &Preferences::changed, [&](const QString& key) { changed << key; });
      // The property QML binds, if the key has one.
      std::optional<QSignalSpy> shown;
      // Only some rows name a property. The spy sits in an optional because it needs its signal
      // when it is built.
      if (row.property != nullptr) {
        const QMetaProperty meta =
            prefs.metaObject()->property(prefs.metaObject()->indexOfProperty(row.property));
        // A property name the class does not have gives an invalid QMetaProperty, which has no
        // notify signal, so a misspelt name stops here too.
        ASSERT_TRUE(meta.hasNotifySignal());
        shown.emplace(&prefs, meta.notifySignal());
      }
      // The sample differs from the default, so this one write has to fire both the generic signal
      // and the property's own.
      prefs.setValue(row, c.sample);
      EXPECT_EQ(changed, QStringList{c.key}) << "one write tells the generic change once";
      if (shown) {
        EXPECT_EQ(shown->count(), 1);
      }
      prefs.setValue(row, c.sample);
      EXPECT_EQ(changed, QStringList{c.key}) << "the same value again tells nothing";
      if (shown) {
        EXPECT_EQ(shown->count(), 1);
      }
      EXPECT_EQ(prefs.value(row), c.sample);
    }
    // What another process reads from the file.
    EXPECT_EQ(Preferences(copyOf(file)).value(row), c.sample) << fileText(file).toStdString();

    // Replaces the whole file with a single bad line, so the default read afterwards cannot come
    // from the sample stored before.
    QFile edited(file);
    ASSERT_TRUE(edited.open(QIODevice::WriteOnly | QIODevice::Truncate));
    edited.write(QStringLiteral("[General]\n%1=%2\n").arg(c.key, c.garbage).toUtf8());
    edited.close();
    EXPECT_EQ(Preferences(copyOf(file)).value(row), c.defaultValue)
        << "garbage: " << c.garbage.toStdString();
  }
}

// Drives each property through Qt's property system and checks that its signal follows the value
// read, not the stored text: a write that leaves the value as it was must not notify.
TEST(PreferencesProperties, DefaultsAndNotifications) {
  struct Case {
    const char* property;
    const QString& key;
    void (Preferences::*notify)();
    QVariant defaultValue;
    QString defaultText;
    QString otherText;  // a stored text that gives another value
    QVariant otherValue;
  };
  const Case cases[] = {
      {"showMenuBarExtra", pref::showMenuBarExtra.key, &Preferences::showMenuBarExtraChanged, true,
       "true", "no", false},
      {"showDockIcon", pref::showDockIcon.key, &Preferences::showDockIconChanged, true, "true", "0",
       false},
      {"notifyFleetProblems", pref::notifyFleetProblems.key,
       &Preferences::notifyFleetProblemsChanged, false, "false", "yes", true},
      {"appearance", pref::appearance.key, &Preferences::appearanceChanged, "system", "system",
       "dark", "dark"},
      {"settingsTab", pref::settingsTab.key, &Preferences::settingsTabChanged, "general", "general",
       "fleet", "fleet"},
      {"onboardingCompleted", pref::onboardingCompleted.key,
       &Preferences::onboardingCompletedChanged, false, "false", "true", true},
      {"uiTour", pref::uiTour.key, &Preferences::uiTourChanged, false, "false", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    Preferences prefs(Preferences::InMemory{});
    // QML binds through the property's NOTIFY signal.
    const QMetaProperty meta =
        prefs.metaObject()->property(prefs.metaObject()->indexOfProperty(c.property));
    EXPECT_EQ(meta.notifySignal(), QMetaMethod::fromSignal(c.notify));
    Counter notified;
    QObject::connect(&prefs, c.notify, std::ref(notified));
    // A running total: steps that must notify compare with ++expected, steps that must not compare
    // with expected as it stands.
    int expected = 0;

    EXPECT_EQ(prefs.property(c.property), c.defaultValue);
    prefs.setString(c.key, c.otherText);
    EXPECT_EQ(prefs.property(c.property), c.otherValue);
    EXPECT_EQ(notified.count, ++expected);
    prefs.setString(c.key, c.otherText);
    EXPECT_EQ(notified.count, expected) << "the same text again";

    // Text properties skip this part, because any text set through setString is a valid value for
    // them.
    if (c.defaultValue.typeId() == QMetaType::Bool) {
      // A text that is no Boolean counts as absent.
      prefs.setString(c.key, "maybe");
      EXPECT_EQ(prefs.property(c.property), c.defaultValue);
      EXPECT_EQ(notified.count, ++expected) << "wrong type";
      // Brings back the other value, so that the removal below is a change of value again.
      prefs.setString(c.key, c.otherText);
      EXPECT_EQ(notified.count, ++expected);
    }
    prefs.remove(c.key);
    EXPECT_EQ(prefs.property(c.property), c.defaultValue);
    EXPECT_EQ(notified.count, ++expected) << "removed";
    // The store gains a key here, but the value read was already the default, so the property
    // stays silent.
    prefs.setString(c.key, c.defaultText);
    EXPECT_EQ(notified.count, expected) << "the default written out";
    EXPECT_EQ(prefs.stringValue(c.key), c.defaultText);

    // The property's own setter stores the value's text.
    EXPECT_TRUE(prefs.setProperty(c.property, c.otherValue));
    EXPECT_EQ(notified.count, ++expected);
    EXPECT_EQ(prefs.property(c.property), c.otherValue);
    // The setter writes one fixed spelling: showMenuBarExtra, set to false by the text "no" above,
    // is now stored as "false".
    EXPECT_EQ(prefs.stringValue(c.key), c.otherValue.toString());
  }
}

}  // namespace
}  // namespace skeldrin::app
