// The shapes of the second breaks, met by the app's redactor: in free text and in a JSON
// document's strings. Those named StillOpen are the shapes the daemon's tests leave open.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "SkeldrinCore/diagnostics/secretredactor.h"
#include "tests/support/redact/breaks.h"
#include "tests/support/redact/breaks2.h"
#include "tests/support/redact/open.h"
#include "tests/support/redact/property.h"

namespace skeldrin::app::secretredactor_break2_test {
namespace {

namespace breaks = redact::testing::breaks;
namespace breaks2 = redact::testing::breaks2;

QList<QString> known(const std::vector<std::string>& held) {
  QList<QString> out;
  for (const std::string& secret : held)
    out.append(QString::fromStdString(secret));
  return out;
}

// Each case as free text and as a string of an exported document.
void expectNoneSurvives(const std::vector<breaks::Case>& cases) {
  for (const auto& c : cases) {
    const QString text = QString::fromStdString(c.text);
    const std::string out = SecretRedactor::redact(text, known(c.held), {}).toStdString();
    EXPECT_EQ(breaks::survivor(c.secrets, out), "")
        << c.name << "\n  input:  " << c.text << "\n  output: " << out;
    const QString doc =
        QString::fromUtf8(QJsonDocument(QJsonObject{{"log", text}}).toJson(QJsonDocument::Compact));
    const std::string docOut = SecretRedactor::redactDocument(doc, known(c.held), {}).toStdString();
    EXPECT_EQ(breaks::survivor(c.secrets, docOut), "")
        << c.name << " in a document\n  input:  " << doc.toStdString() << "\n  output: " << docOut;
  }
}

const redact::testing::Cleaner clean = [](const std::string& text,
                                          const std::vector<std::string>& held) {
  return SecretRedactor::redact(QString::fromStdString(text), known(held), {}).toStdString();
};

// A lone 8-bit CSI byte is no character: the app's text holds a replacement character there,
// after which a token's head is left open.
std::vector<breaks::Case> heads(bool open) {
  std::vector<breaks::Case> out;
  for (breaks::Case& c : breaks2::headsBeforeAnUnfinishedCode(open))
    if (std::string_view(c.name) != "a lone 8-bit CSI byte") out.push_back(std::move(c));
  // A held secret's head goes there all the same.
  for (breaks::Case& c : breaks2::headsBeforeAnUnfinishedCode()) {
    const bool held = c.held[0].starts_with(c.secrets[0]);
    if (std::string_view(c.name) == "a lone 8-bit CSI byte" && held != open)
      out.push_back(std::move(c));
  }
  return out;
}

TEST(SecretRedactorBreak2, HeadsBeforeAnUnfinishedCode) {
  expectNoneSurvives(heads(false));
}

TEST(SecretRedactorBreak2, HeadsBeforeAnUnfinishedCodeStillOpen) {
  redact::testing::ExpectStillOpen(heads(true), clean);
  const auto leak = breaks::gen::NoneSurvives(clean, breaks2::gen::headBeforeAnUnfinishedCode,
                                              redact::testing::property::seed(),
                                              redact::testing::property::count(200));
  EXPECT_TRUE(leak.has_value()) << "every head holds now: move the generator to those that hold";
}

TEST(SecretRedactorBreak2, EncodedHeadsAtTheEndStillOpen) {
  redact::testing::ExpectStillOpen(breaks2::encodedHeadsAtTheEnd(), clean);
}

TEST(SecretRedactorBreak2, StructureThroughEscapesAndWraps) {
  expectNoneSurvives(breaks2::structureThroughEscapesAndWraps());
  const auto leak = breaks::gen::NoneSurvives(clean, breaks2::gen::structureThroughEscapesAndWraps,
                                              redact::testing::property::seed(),
                                              redact::testing::property::count(200));
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
}

TEST(SecretRedactorBreak2, ValuesBehindAStamp) {
  expectNoneSurvives(breaks2::valuesBehindAStamp());
}

TEST(SecretRedactorBreak2, LinksWrappedStillOpen) {
  redact::testing::ExpectStillOpen(breaks2::linksWrapped(), clean);
}

TEST(SecretRedactorBreak2, LettersBeyondTheFirstRulesStillOpen) {
  redact::testing::ExpectStillOpen(breaks2::lettersBeyondTheFirstRules(), clean);
}

TEST(SecretRedactorBreak2, OrdinaryTextsStay) {
  for (const auto& [name, text] : breaks2::ordinaryTexts()) {
    const QString in = QString::fromStdString(text);
    EXPECT_EQ(SecretRedactor::redact(in, {}, {}), in) << name;
  }
}

// A linear cleaner takes seconds on these lines; one that scans the rest of the line from each
// opener takes far longer than the test runner's timeout, which ends it.
TEST(SecretRedactorBreak2, LinksNeverClosedStayLinear) {
  for (const auto& [name, text] : breaks2::linksNeverClosed(32 * 1024 * 1024)) {
    const QString in = QString::fromStdString(text);
    EXPECT_EQ(SecretRedactor::redact(in, {}, {}), in) << name;
  }
}

}  // namespace
}  // namespace skeldrin::app::secretredactor_break2_test
