// The third and fourth breaks: neighbours of the documents that bind a value to a secret's name
// (anchors and tags before a value on the next lines, folds after a flow mapping's first key or
// a stamped name, a cookie's structures, structures in escaped strings), and ordinary texts
// beside them. The tests named DISABLED_ hold shapes left open.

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

TEST(RedactBreak3, DISABLED_DocumentNeighboursOpen) {
  expectNoneSurvives(breaks3::documentNeighboursOpen());
}

TEST(RedactBreak3, DISABLED_ValuesBehindOtherStamps) {
  expectNoneSurvives(breaks3::valuesBehindOtherStamps());
}

TEST(RedactBreak3, DISABLED_OtherContinuations) {
  expectNoneSurvives(breaks3::otherContinuations());
}

TEST(RedactBreak3, DISABLED_OrdinaryTextsOpen) {
  expectUnchanged(breaks3::ordinaryTextsOpen());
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

TEST(RedactBreak4, DISABLED_DocumentNeighboursOpen) {
  expectNoneSurvives(breaks4::documentNeighboursOpen());
}

TEST(RedactBreak4, DISABLED_NamedValuesOpen) {
  expectNoneSurvives(breaks4::namedValuesOpen());
}

TEST(RedactBreak4, DISABLED_ValuesBehindTheStampOpen) {
  expectNoneSurvives(breaks4::valuesBehindTheStampOpen());
}

TEST(RedactBreak4, DISABLED_EscapedStructuresOpen) {
  expectNoneSurvives(breaks4::escapedStructuresOpen());
}

TEST(RedactBreak4, DISABLED_OrdinaryTextsOpen) {
  expectUnchanged(breaks4::ordinaryTextsOpen());
}

}  // namespace
}  // namespace skeldrin::redact::break3_test
