/*
 * Tests which messages count as long-message fixtures. fixtureMessage puts the phrase between a
 * chosen prefix and tail, and the table changes one part of an accepted message at a time, so that
 * a rejection points at the rule that caused it. A match needs both the full message shape and the
 * same slot as the event's.
 */
#include "SkeldrinCore/history/fixture.h"

#include <gtest/gtest.h>

namespace skeldrin::app {
namespace {

const QString phrase = FixtureSignature::phrase.toString();

QString fixtureMessage(const QString& prefix, const QString& tail) {
  return prefix + phrase + tail;
}

TEST(FixtureSignatureTest, Phrase) {
  // The length is checked apart from the text, so an edit to the phrase has to be made knowingly
  // in both places.
  EXPECT_EQ(FixtureSignature::phrase.size(), 78);
  EXPECT_EQ(phrase,
            "a deliberately long message to check wrapping and truncation in narrow windows");
}

TEST(FixtureSignatureTest, WholeMessageShapeAndItsSlot) {
  const QString slot = "studio-skeldrin-sandbox-2";
  const QString prefix = "runner studio-skeldrin-sandbox-2-a1b2c3 job_started: ";
  struct Case {
    const char* name;
    QString message;
    QString slot;
    bool fixture;
  };
  // Where the slot itself is malformed, the case passes that same malformed slot, so the pattern
  // must reject it and not the slot comparison. In the case with the suffix inside the slot, the
  // capture must run to the last -a1b2c3, since only that one is followed by a space and the kind.
  // The line-break case depends on the anchored pattern: a bare $ would also match before a final
  // line feed. A phrase in another letter case fails at the plain text search, before the
  // expression is tried.
  const Case cases[] = {
      {"the example", fixtureMessage(prefix, " #17"), slot, true},
      {"another slot of the event", fixtureMessage(prefix, " #17"), "studio-skeldrin-sandbox-3",
       false},
      {"an event without a slot", fixtureMessage(prefix, " #17"), "", false},
      {"dots, digits and hyphens in the slot",
       fixtureMessage("runner mac.mini-2-skeldrin-sandbox-10-a1b2c3 slot_state_changed: ", " #0"),
       "mac.mini-2-skeldrin-sandbox-10", true},
      {"the runner suffix looks like part of the slot",
       fixtureMessage("runner a-skeldrin-sandbox-1-a1b2c3-skeldrin-sandbox-2-a1b2c3 x: ", " #1"),
       "a-skeldrin-sandbox-1-a1b2c3-skeldrin-sandbox-2", true},
      {"other prefix",
       fixtureMessage("Runner studio-skeldrin-sandbox-2-a1b2c3 job_started: ", " #17"), slot,
       false},
      {"text before the prefix", fixtureMessage("x" + prefix, " #17"), slot, false},
      {"other runner suffix",
       fixtureMessage("runner studio-skeldrin-sandbox-2-d4e5f6 job_started: ", " #17"), slot,
       false},
      {"no number after the sandbox",
       fixtureMessage("runner studio-skeldrin-sandbox--a1b2c3 job_started: ", " #17"),
       "studio-skeldrin-sandbox-", false},
      {"upper case in the slot",
       fixtureMessage("runner Studio-skeldrin-sandbox-2-a1b2c3 job_started: ", " #17"),
       "Studio-skeldrin-sandbox-2", false},
      {"upper case in the kind",
       fixtureMessage("runner studio-skeldrin-sandbox-2-a1b2c3 Job_started: ", " #17"), slot,
       false},
      {"digits in the kind",
       fixtureMessage("runner studio-skeldrin-sandbox-2-a1b2c3 job2: ", " #17"), slot, false},
      {"non-ASCII letter in the slot",
       fixtureMessage("runner stüdio-skeldrin-sandbox-2-a1b2c3 job_started: ", " #17"),
       "stüdio-skeldrin-sandbox-2", false},
      {"no number after the number sign", fixtureMessage(prefix, " #"), slot, false},
      {"no number sign", fixtureMessage(prefix, " 17"), slot, false},
      {"text after the number", fixtureMessage(prefix, " #17 (retry)"), slot, false},
      {"a line break after the number", fixtureMessage(prefix, " #17\n"), slot, false},
      {"no space before the number sign", fixtureMessage(prefix, "#17"), slot, false},
      {"the phrase in other letter case", prefix + phrase.toUpper() + " #17", slot, false},
      {"the phrase with a letter changed",
       prefix + QString(phrase).replace("narrow", "Narrow") + " #17", slot, false},
      {"the phrase alone", phrase, slot, false},
      {"no phrase", "runner studio-skeldrin-sandbox-2-a1b2c3 job_started: hello #17", slot, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are compared, as a wrongly accepted message matters as much as a missed
    // fixture.
    EXPECT_EQ(FixtureSignature::matches(c.message, c.slot), c.fixture);
  }
}

}  // namespace
}  // namespace skeldrin::app
