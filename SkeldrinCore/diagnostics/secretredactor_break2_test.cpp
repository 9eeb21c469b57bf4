// The shapes of the second breaks, met by the app's redactor: in free text and in a JSON
// document's strings. Those still named DISABLED_ are the shapes the daemon's tests leave open.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "SkeldrinCore/diagnostics/secretredactor.h"
#include "tests/support/redact/breaks.h"
#include "tests/support/redact/breaks2.h"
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

TEST(SecretRedactorBreak2, DISABLED_HeadsBeforeAnUnfinishedCode) {
  expectNoneSurvives(breaks2::headsBeforeAnUnfinishedCode());
  const auto leak = breaks::gen::NoneSurvives(clean, breaks2::gen::headBeforeAnUnfinishedCode,
                                              redact::testing::property::seed(),
                                              redact::testing::property::count(200));
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
}

TEST(SecretRedactorBreak2, DISABLED_EncodedHeadsAtTheEnd) {
  expectNoneSurvives(breaks2::encodedHeadsAtTheEnd());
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

TEST(SecretRedactorBreak2, DISABLED_LinksWrapped) {
  expectNoneSurvives(breaks2::linksWrapped());
}

TEST(SecretRedactorBreak2, DISABLED_LettersBeyondTheFirstRules) {
  expectNoneSurvives(breaks2::lettersBeyondTheFirstRules());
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
