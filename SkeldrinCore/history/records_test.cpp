/*
 * Pins down the rules that archived events are identified, dated, searched and selected by. Keys
 * are checked at the halves of a millisecond and on both sides of 1970, because a key that rounded
 * differently would give a known event a second identity. Dates are taken through QDateTime and
 * back, and the two folding functions are held to the same answers. The query tests run one table
 * of conditions against a single event, then change a base query one field at a time to show that
 * each field counts in equality.
 */
#include "SkeldrinCore/history/records.h"

#include <gtest/gtest.h>

#include "SkeldrinCore/history/testing/dates.h"

namespace skeldrin::app {
namespace {

using namespace Qt::StringLiterals;

using fixture::at;
using fixture::utc;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Instants are given in nanoseconds: 62'500'000 is 62.5 ms, which rounds to 63, and its negative
// to -63. Rounding halves upwards would give -62 there, and truncation would give 62 and -62.
TEST(ArchivedEventKeyTest, StartTimeInWholeMillisecondsAndSeq) {
  struct Case {
    const char* name;
    HistoryDate started;
    qint64 seq;
    const char* key;
  };
  // The large seq is 2^53 + 1, which a double cannot hold, so it shows that only the start time
  // passes through floating point.
  const Case cases[] = {
      {"half a millisecond goes away from zero", at(62'500'000), 7, "63#7"},
      {"before 1970 too", at(-62'500'000), 1, "-63#1"},
      {"below the half rounds down", at(123'400'000), 42, "123#42"},
      {"just below a half", at(499'999), 1, "0#1"},
      {"exactly a half", at(500'000), 1, "1#1"},
      {"minus a half", at(-500'000), 1, "-1#1"},
      {"the epoch", at(0), 0, "0#0"},
      {"a daemon start of today", utc("2025-03-14T09:26:53.589Z"), 3, "1741944413589#3"},
      {"a whole second", utc("2025-03-14T09:26:53Z"), 12, "1741944413000#12"},
      {"a negative seq", at(1'000'000), -5, "1#-5"},
      {"a large seq", at(0), 9'007'199'254'740'993, "0#9007199254740993"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArchivedEvent::key(c.started, c.seq), QString::fromLatin1(c.key));
    // The constructor computes its key itself, so the stored key is compared as well as the static
    // function's. The event's own time, at(0) here, has no part in it.
    const ArchivedEvent event(c.started, c.seq, at(0), "s", "k", "m");
    EXPECT_EQ(event.key(), QString::fromLatin1(c.key));
  }
}

// Both events have seq 1, as numbering restarts with the daemon; only the start time in the key
// tells them apart.
TEST(ArchivedEventKeyTest, RunsOfTheDaemonKeepTheirEventsApart) {
  const HistoryDate first = utc("2025-03-14T09:26:53.589Z");
  const HistoryDate restart = utc("2025-03-14T10:00:00.001Z");
  EXPECT_NE(ArchivedEvent::key(first, 1), ArchivedEvent::key(restart, 1));
  EXPECT_EQ(ArchivedEvent::key(first, 1), ArchivedEvent::key(first, 1));
  // The same start seen again through a later status, which carries it as the same millisecond.
  EXPECT_EQ(ArchivedEvent::key(historyDate(toQDateTime(first)), 1), ArchivedEvent::key(first, 1));
}

TEST(HistoryDateTest, MillisecondsOfQDateTimeBothWays) {
  const QDateTime date = QDateTime::fromMSecsSinceEpoch(1741944413589, Qt::UTC);
  EXPECT_EQ(historyDate(date), HistoryDate(milliseconds(1741944413589)));
  EXPECT_EQ(toQDateTime(historyDate(date)), date);
  // Finer instants fall to the millisecond at or before them, before 1970 as after.
  EXPECT_EQ(toQDateTime(at(62'999'999)).toMSecsSinceEpoch(), 62);
  // -62.5 ms lies between -63 and -62, and the one at or before it is -63. A plain duration_cast
  // would cut towards zero and give -62.
  EXPECT_EQ(toQDateTime(at(-62'500'000)).toMSecsSinceEpoch(), -63);
  EXPECT_EQ(toQDateTime(at(0)).timeSpec(), Qt::UTC);
}

TEST(HistoryFoldTest, IgnoresCaseAndDiacriticalMarks) {
  EXPECT_EQ(historyFold(u"Café"), historyFold(u"CAFE"));
  // The left side spells the accent as a separate combining mark, the right side as one character;
  // decomposing first makes them equal.
  EXPECT_EQ(historyFold(u"Cafe\u0301"), historyFold(u"café"));
  // Compared with a literal, since two folded sides could agree and both be wrong. Å decomposes to
  // A and a ring, the ring is removed, and A folds to a.
  EXPECT_EQ(historyFold(u"Ångström"), u"angstrom");
  EXPECT_EQ(historyFold(u"ÇA"), u"ca");
  EXPECT_NE(historyFold(u"cafe"), historyFold(u"cafes"));
}

// historyFoldUtf8 has a branch of its own for plain ASCII, so the two functions could drift apart.
// The empty text and the Build text take that branch, the others go through historyFold. In the
// Build text, @ and [ are the neighbours of A and Z and would show a letter range that is off by
// one.
TEST(HistoryFoldTest, TheUtf8FormFoldsAlike) {
  for (const QString& text :
       {u""_s, u"Build AND Test #17 [x]~@"_s, u"Café Crème"_s, u"Cafe\u0301"_s, u"STRASSE Straße"_s,
        u"Ångström ÇA"_s, u"\U0001F600 emoji"_s, u"ΣΊΣΥΦΟΣ"_s}) {
    // Text already in out must survive, as the function appends and leaves clearing to its caller.
    std::string out = "kept:";
    historyFoldUtf8(text.toStdString(), out);
    EXPECT_EQ(QString::fromStdString(out), u"kept:"_s + historyFold(text)) << text.toStdString();
  }
}

// Each row holds one query and whether it keeps the same event. All conditions must hold together,
// so most rows set just one and a few combine them.
TEST(HistoryQueryTest, MatchingRules) {
  const HistoryDate t = utc("2025-03-14T09:26:53.589Z");
  const ArchivedEvent event(utc("2025-03-14T08:00:00Z"), 9, t, "studio-2", "runner_recycled",
                            "Job Build finished at Café Crème");
  const ArchivedEvent fleetWide(utc("2025-03-14T08:00:00Z"), 10, t, "", "mode_changed",
                                "Fleet drained");
  struct Case {
    const char* name;
    HistoryQuery query;
    bool matchesEvent;
  };
  // A list that is present but empty. Writing {} for .kinds would make the optional absent
  // instead, which sets no condition and matches.
  const std::vector<QString> none;
  // The bounds are inclusive to the nanosecond: from = t keeps the event, t + 1 ns does not. The
  // kind is runner_recycled, yet the text recycled finds nothing, because text is not looked for
  // in the kind.
  const Case cases[] = {
      {"everything absent", {}, true},
      {"only white space and newlines", {.text = " \n\t \r\n"}, true},
      {"text in the message", {.text = "Build"}, true},
      {"text in the slot name", {.text = "studio"}, true},
      {"text only in the kind", {.text = "recycled"}, false},
      {"text nowhere", {.text = "deploy"}, false},
      {"trimmed before searching", {.text = "  Build finished\n"}, true},
      {"inner spaces count", {.text = "Build  finished"}, false},
      {"upper case finds lower case", {.text = "JOB BUILD"}, true},
      {"no accents find accents", {.text = "cafe creme"}, true},
      {"decomposed accents", {.text = "Cafe\u0301"}, true},
      {"accents find accents", {.text = "CAFÉ"}, true},
      {"same kind", {.kind = "runner_recycled"}, true},
      {"kind differs in case", {.kind = "Runner_Recycled"}, false},
      {"kinds hold the kind",
       {.kinds = std::vector<QString>{"job_started", "runner_recycled"}},
       true},
      {"kinds lack the kind", {.kinds = std::vector<QString>{"job_started"}}, false},
      {"empty kinds", {.kinds = none}, false},
      {"kind and kinds without it",
       {.kind = "runner_recycled", .kinds = std::vector<QString>{"job_started"}},
       false},
      {"kind and kinds with it",
       {.kind = "runner_recycled", .kinds = std::vector<QString>{"runner_recycled"}},
       true},
      {"same slot", {.slot = "studio-2"}, true},
      {"part of the slot", {.slot = "studio"}, false},
      {"empty slot", {.slot = ""}, false},
      {"from at the time", {.from = t}, true},
      {"to at the time", {.to = t}, true},
      {"from and to at the time", {.from = t, .to = t}, true},
      {"from just after", {.from = t + nanoseconds(1)}, false},
      {"to just before", {.to = t - nanoseconds(1)}, false},
      {"from after to", {.from = t + milliseconds(1), .to = t - milliseconds(1)}, false},
      {"limit takes no part", {.limit = 0}, true},
      {"every condition holds",
       {.text = "café",
        .kind = "runner_recycled",
        .kinds = std::vector<QString>{"runner_recycled"},
        .slot = "studio-2",
        .from = t,
        .to = t,
        .limit = 1},
       true},
      {"one condition fails", {.text = "café", .slot = "studio-3"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.query.matches(event), c.matchesEvent);
  }

  // An event without a slot: only its message is searched, and an empty slot is a slot value.
  EXPECT_TRUE((HistoryQuery{.text = "drained"}.matches(fleetWide)));
  EXPECT_FALSE((HistoryQuery{.text = "studio"}.matches(fleetWide)));
  // An empty slot in the query is a condition that asks for events without one; an absent slot
  // asks nothing.
  EXPECT_TRUE((HistoryQuery{.slot = ""}.matches(fleetWide)));
}

TEST(HistoryQueryTest, EqualityComparesAllSevenFields) {
  const HistoryDate t = utc("2025-03-14T09:26:53.589Z");
  // Every field is set, so that a case can clear any of the optional ones as well as change it.
  const HistoryQuery base{.text = "x",
                          .kind = "a",
                          .kinds = std::vector<QString>{"a", "b"},
                          .slot = "s",
                          .from = t,
                          .to = t,
                          .limit = 2000};
  EXPECT_EQ(base, base);
  struct Case {
    const char* name;
    HistoryQuery other;
  };
  // Returns a copy of base with one change applied, so each case differs from it in a single
  // field.
  auto with = [&](auto change) {
    HistoryQuery q = base;
    change(q);
    return q;
  };
  // Equality compares the fields as stored, not what they select: "x " trims to the same search as
  // "x", and the kinds in another order keep the same events, yet both queries are unequal to
  // base.
  const Case cases[] = {
      {"text", with([](HistoryQuery& q) { q.text = "x "; })},
      {"kind absent", with([](HistoryQuery& q) { q.kind.reset(); })},
      {"kinds in another order", with([](HistoryQuery& q) {
         q.kinds = std::vector<QString>{"b", "a"};
       })},
      {"kinds empty", with([](HistoryQuery& q) { q.kinds = std::vector<QString>{}; })},
      {"kinds absent", with([](HistoryQuery& q) { q.kinds.reset(); })},
      {"slot", with([](HistoryQuery& q) { q.slot = "S"; })},
      {"from", with([&](HistoryQuery& q) { q.from = t + nanoseconds(1); })},
      {"to absent", with([](HistoryQuery& q) { q.to.reset(); })},
      {"limit only", with([](HistoryQuery& q) { q.limit = 2001; })},
      {"limit absent", with([](HistoryQuery& q) { q.limit.reset(); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(base, c.other);
  }
}

}  // namespace
}  // namespace skeldrin::app
