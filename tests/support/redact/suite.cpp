/*
 * Runs tables of sample texts and generated ones through the cleaning paths of a program and
 * compares the results with what each table asks for. The table runners build a report string
 * instead of asserting, so a test compares it with "" and a mismatch prints the failing rows with
 * their inputs and outputs. Rows marked open are judged the other way round and are reported once
 * they pass. Exact outputs are checked on the program's own cleaner, leaks and kept texts on its
 * paths. The first path has a special role, so the list of paths must not be empty.
 */
#include "tests/support/redact/suite.h"

#include "tests/support/redact/cases.h"
#include "tests/support/redact/generators.h"
#include "tests/support/redact/ordinary.h"

namespace skeldrin::redact::testing {

namespace {

// A row open in the app alone must hold like a closed one when program.app is false; a row open
// for both is open whatever app says.
bool isOpen(const Cleaners& program, leaks::Open open) {
  return open == leaks::Open::kBoth || (open == leaks::Open::kApp && program.app);
}

}  // namespace

std::string leaksFailing(const Cleaners& program, const std::vector<leaks::Leak>& rows) {
  std::string out;
  for (const leaks::Leak& row : rows) {
    // Decides whether the paths for held secrets apply to this row. The test is by prefix, so a
    // row may list just the head of a held value: a secret "abc" counts as held through "abcdef",
    // but "abcdef" does not through "abc".
    bool held = false;
    for (const std::string& secret : row.secrets)
      for (const std::string& h : row.held)
        held = held || h.starts_with(secret);
    // Collected per row and kept apart from out, because the same leak is a failure in a closed
    // row and expected in an open one.
    std::string leaked;
    for (const Path& path : program.paths) {
      if (path.heldOnly && !held) continue;
      const std::string in = path.wrap(row.text);
      const std::string got = path.clean(in, row.held);
      if (const std::string left = leaks::survivor(row.secrets, got); !left.empty())
        leaked += std::string(row.name) + " (" + path.name + "): \"" + left +
                  "\" survives\n  input:  " + in + "\n  output: " + got + "\n";
    }
    // An open row stops being open once every path meets it.
    if (!isOpen(program, row.open)) {
      out += leaked;
    } else if (leaked.empty()) {
      out +=
          std::string(row.name) + " holds now: it is no longer open\n  input:  " + row.text + "\n";
    }
  }
  return out;
}

std::string keptFailing(const Cleaners& program, const std::vector<leaks::Kept>& rows) {
  std::string out;
  for (const leaks::Kept& row : rows) {
    std::string changed;
    for (const Path& path : program.paths) {
      // Nothing is held in this check, so a path taken only for held secrets has no case here.
      if (path.heldOnly) continue;
      const std::string in = path.wrap(row.text);
      // Compared with the wrapped text and not with row.text, so the document around the text must
      // come back unchanged too.
      if (const std::string got = path.clean(in, {}); got != in)
        changed += std::string(row.name) + " (" + path.name + ") changed\n  input:  " + in +
                   "\n  output: " + got + "\n";
    }
    if (!isOpen(program, row.open)) {
      out += changed;
    } else if (changed.empty()) {
      out +=
          std::string(row.name) + " stays now: it is no longer open\n  input:  " + row.text + "\n";
    }
  }
  return out;
}

namespace {

const Cleaners& cleaners() {
  return RedactTables::GetParam();
}

// Runs one generator against the first path alone. The wrapping happens inside the cleaner, so the
// generator deals in bare texts, and a run without a finding becomes "" to be compared like the
// other reports.
template <class Draw>
std::string generated(Draw draw) {
  const Path& first = cleaners().paths.front();
  const Cleaner clean = [&](const std::string& text, const std::vector<std::string>& held) {
    return first.clean(first.wrap(text), held);
  };
  return gen::NoneSurvives(clean, draw, property::seed(), property::count(cleaners().generated))
      .value_or("");
}

}  // namespace

TEST_P(RedactTables, FiveRules) {
  EXPECT_EQ(failures(cleaners().program, floorRows()), "");
}

TEST_P(RedactTables, OrdinaryTextsStay) {
  EXPECT_EQ(failures(cleaners().program, ordinaryRows()), "");
}

TEST_P(RedactTables, SharedCases) {
  // EXPECT lets the loop go on after a mismatch, and the streamed name tells which case it was.
  for (const auto& c : ruleCases())
    EXPECT_EQ(cleaners().program(c.in, {}, ""), c.want) << c.name;
}

TEST_P(RedactTables, HeldCases) {
  for (const auto& c : heldCases())
    EXPECT_EQ(cleaners().program(c.in, kHeldSecrets, ""), c.want) << c.name;
}

TEST_P(RedactTables, TokenShapes) {
  EXPECT_EQ(leaksFailing(cleaners(), leaks::tokenShapes()), "");
  EXPECT_EQ(generated(gen::wrappedEncodedToken), "");
  // Left open: some head of a drawn secret survives.
  EXPECT_NE(generated(gen::headBeforeAnUnfinishedCode), "")
      << "every head holds now: the generator is no longer open";
}

TEST_P(RedactTables, UnseenCharacters) {
  EXPECT_EQ(leaksFailing(cleaners(), leaks::unseen()), "");
  EXPECT_EQ(generated(gen::fullCaseHeld), "");
  EXPECT_EQ(generated(gen::invisibleInside), "");
}

TEST_P(RedactTables, NamesAndValues) {
  EXPECT_EQ(leaksFailing(cleaners(), leaks::namesAndValues()), "");
}

TEST_P(RedactTables, Documents) {
  EXPECT_EQ(leaksFailing(cleaners(), leaks::documents()), "");
  EXPECT_EQ(generated(gen::structuredForm), "");
  EXPECT_EQ(generated(gen::structureThroughEscapesAndWraps), "");
  EXPECT_EQ(generated(gen::documentNeighbour), "");
}

TEST_P(RedactTables, KeptTexts) {
  EXPECT_EQ(keptFailing(cleaners(), leaks::keptTexts()), "");
}

// A linear cleaner takes seconds on these lines; one that rescans the rest of the line from each
// opener takes hours, and the test runner's timeout ends it. Terminal strings go through the
// cleaner of free text, holding a secret and not, and through the paths of held secrets.
TEST_P(RedactTables, LongLinesStayLinear) {
  const std::vector<std::string> held = {kHeldSecret};
  const Path& first = cleaners().paths.front();
  // The first path cleans each line twice, with nothing held and with the secret held. The lines
  // are passed without wrap, since the line itself must come back unchanged.
  for (const leaks::Kept& line : leaks::unclosedTerminalStrings(512 * 1024)) {
    EXPECT_EQ(first.clean(line.text, {}), line.text) << line.name;
    for (const Path& path : cleaners().paths) {
      // Comparing addresses works because both references point into the same vector of paths.
      if (&path == &first || path.heldOnly) {
        EXPECT_EQ(path.clean(line.text, held), line.text) << line.name << " (" << path.name << ")";
      }
    }
  }
  for (const leaks::Kept& line : leaks::linksNeverClosed(32 * 1024 * 1024))
    EXPECT_EQ(first.clean(line.text, {}), line.text) << line.name;
}

// Documents whose every line names a secret keep none of theirs; how their cost grows with their
// size is the benchmark's ("documents").
TEST_P(RedactTables, RepeatedStructuresKeepNoSecret) {
  const Path& first = cleaners().paths.front();
  for (const leaks::Leak& c : leaks::repeatedStructures(64 * 1024))
    EXPECT_EQ(leaks::survivor(c.secrets, first.clean(c.text, {})), "") << c.name;
}

}  // namespace skeldrin::redact::testing
