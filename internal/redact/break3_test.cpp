// The third and fourth breaks: neighbours of the documents that bind a value to a secret's name
// (anchors and tags before a value on the next lines, folds after a flow mapping's first key or
// a stamped name, a cookie's structures, structures in escaped strings), and ordinary texts
// beside them. The tests named StillOpen hold shapes left open, and fail once one
// holds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/redact/redact.h"
#include "tests/support/redact/breaks.h"
#include "tests/support/redact/breaks3.h"
#include "tests/support/redact/breaks4.h"
#include "tests/support/redact/property.h"

namespace skeldrin::redact::break3_test {
namespace {

namespace breaks = testing::breaks;
namespace breaks3 = testing::breaks3;
namespace breaks4 = testing::breaks4;

void expectNoneSurvives(const std::vector<breaks::Case>& cases) {
  for (const auto& c : cases) {
    const Redactor r;
    const std::string out = r.String(c.text);
    EXPECT_EQ(breaks::survivor(c.secrets, out), "")
        << c.name << "\n  input:  " << c.text << "\n  output: " << out;
  }
}

void expectUnchanged(const std::vector<std::pair<const char*, std::string>>& texts) {
  const Redactor r;
  for (const auto& [name, text] : texts)
    EXPECT_EQ(r.String(text), text) << name;
}

// A case marked open is a leak the redactor does not meet yet: it fails the suite once it starts
// passing, so that it moves to the cases that must hold.
void expectStillOpen(const std::vector<breaks::Case>& cases) {
  for (const auto& c : cases) {
    Redactor r;
    for (const std::string& secret : c.held)
      r.Hold(secret);
    EXPECT_NE(breaks::survivor(c.secrets, r.String(c.text)), "")
        << c.name << " holds now: move it to the cases that must hold";
  }
}

void expectStillChanged(const std::vector<std::pair<const char*, std::string>>& texts) {
  const Redactor r;
  for (const auto& [name, text] : texts)
    EXPECT_NE(r.String(text), text) << name << " stays now: move it to the texts that must stay";
}

TEST(RedactBreak3, DocumentNeighbours) {
  expectNoneSurvives(breaks3::documentNeighbours());
  const testing::Cleaner clean = [](const std::string& text, const std::vector<std::string>&) {
    return Redactor().String(text);
  };
  const auto leak =
      breaks::gen::NoneSurvives(clean, breaks3::gen::documentNeighbour, testing::property::seed(),
                                testing::property::count(500));
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
}

TEST(RedactBreak3, OrdinaryTextsStay) {
  expectUnchanged(breaks3::ordinaryTexts());
}

TEST(RedactBreak3, DocumentNeighboursOpenStillOpen) {
  expectStillOpen(breaks3::documentNeighboursOpen());
}

TEST(RedactBreak3, ValuesBehindOtherStampsStillOpen) {
  expectStillOpen(breaks3::valuesBehindOtherStamps());
}

TEST(RedactBreak3, OtherContinuationsStillOpen) {
  expectStillOpen(breaks3::otherContinuations());
}

TEST(RedactBreak3, OrdinaryTextsOpenStillOpen) {
  expectStillChanged(breaks3::ordinaryTextsOpen());
}

TEST(RedactBreak4, DocumentNeighbours) {
  expectNoneSurvives(breaks4::documentNeighbours());
}

TEST(RedactBreak4, EscapedStructures) {
  expectNoneSurvives(breaks4::escapedStructures());
}

TEST(RedactBreak4, OrdinaryTextsStay) {
  expectUnchanged(breaks4::ordinaryTexts());
}

TEST(RedactBreak4, DocumentNeighboursOpenStillOpen) {
  expectStillOpen(breaks4::documentNeighboursOpen());
}

TEST(RedactBreak4, NamedValuesOpenStillOpen) {
  expectStillOpen(breaks4::namedValuesOpen());
}

TEST(RedactBreak4, ValuesBehindTheStampOpenStillOpen) {
  expectStillOpen(breaks4::valuesBehindTheStampOpen());
}

TEST(RedactBreak4, EscapedStructuresOpenStillOpen) {
  expectStillOpen(breaks4::escapedStructuresOpen());
}

TEST(RedactBreak4, OrdinaryTextsOpenStillOpen) {
  expectStillChanged(breaks4::ordinaryTextsOpen());
}

}  // namespace
}  // namespace skeldrin::redact::break3_test
