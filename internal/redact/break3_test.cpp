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
#include "tests/support/redact/open.h"
#include "tests/support/redact/property.h"

namespace skeldrin::redact::break3_test {
namespace {

namespace breaks = testing::breaks;

const testing::Cleaner heldClean = [](const std::string& text,
                                      const std::vector<std::string>& held) {
  Redactor r;
  for (const std::string& secret : held)
    r.Hold(secret);
  return r.String(text);
};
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
  testing::ExpectStillOpen(breaks3::documentNeighboursOpen(), heldClean);
}

TEST(RedactBreak3, ValuesBehindOtherStampsStillOpen) {
  testing::ExpectStillOpen(breaks3::valuesBehindOtherStamps(), heldClean);
}

TEST(RedactBreak3, OtherContinuationsStillOpen) {
  testing::ExpectStillOpen(breaks3::otherContinuations(), heldClean);
}

TEST(RedactBreak3, OrdinaryTextsOpenStillOpen) {
  testing::ExpectStillChanged(breaks3::ordinaryTextsOpen(), heldClean);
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
  testing::ExpectStillOpen(breaks4::documentNeighboursOpen(), heldClean);
}

TEST(RedactBreak4, NamedValuesOpenStillOpen) {
  testing::ExpectStillOpen(breaks4::namedValuesOpen(), heldClean);
}

TEST(RedactBreak4, ValuesBehindTheStampOpenStillOpen) {
  testing::ExpectStillOpen(breaks4::valuesBehindTheStampOpen(), heldClean);
}

TEST(RedactBreak4, EscapedStructuresOpenStillOpen) {
  testing::ExpectStillOpen(breaks4::escapedStructuresOpen(), heldClean);
}

TEST(RedactBreak4, OrdinaryTextsOpenStillOpen) {
  testing::ExpectStillChanged(breaks4::ordinaryTextsOpen(), heldClean);
}

}  // namespace
}  // namespace skeldrin::redact::break3_test
