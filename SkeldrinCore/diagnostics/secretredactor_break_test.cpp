// The shapes the daemon's redactor once let through, met by the app's: in free text and in a
// JSON document's strings.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "SkeldrinCore/diagnostics/secretredactor.h"
#include "tests/support/redact/breaks.h"
#include "tests/support/redact/property.h"

namespace skeldrin::app::secretredactor_break_test {
namespace {

namespace breaks = redact::testing::breaks;

// Passes on short values as well; the redactor itself drops those under 8 characters.
QList<QString> known(const std::vector<std::string>& held) {
  QList<QString> out;
  for (const std::string& secret : held)
    out.append(QString::fromStdString(secret));
  return out;
}

// Each case as free text and as a string of an exported document.
void expectNoneSurvives(const std::vector<breaks::Case>& cases) {
  // c.held is given to both calls, so a case may count on a known secret as well as on the token
  // rules.
  for (const auto& c : cases) {
    const QString text = QString::fromStdString(c.text);
    const std::string out = SecretRedactor::redact(text, known(c.held), {}).toStdString();
    EXPECT_EQ(breaks::survivor(c.secrets, out), "")
        << c.name << "\n  input:  " << c.text << "\n  output: " << out;
    // Serialising escapes the text's quotes, backslashes and line breaks. redactDocument decodes
    // each string before it cleans it, so the rules should meet the same text here as in the
    // free-text half.
    const QString doc =
        QString::fromUtf8(QJsonDocument(QJsonObject{{"log", text}}).toJson(QJsonDocument::Compact));
    const std::string docOut = SecretRedactor::redactDocument(doc, known(c.held), {}).toStdString();
    EXPECT_EQ(breaks::survivor(c.secrets, docOut), "")
        << c.name << " in a document\n  input:  " << doc.toStdString() << "\n  output: " << docOut;
  }
}

// The generators' view of the redactor: the same path as the free-text half of expectNoneSurvives,
// with no home folder to replace.
const redact::testing::Cleaner clean = [](const std::string& text,
                                          const std::vector<std::string>& held) {
  return SecretRedactor::redact(QString::fromStdString(text), known(held), {}).toStdString();
};

TEST(SecretRedactorBreak, EncodedTokensWrappedOverLines) {
  expectNoneSurvives(breaks::wrappedEncodedTokens());
  // The fixed table comes first, then generated texts of the same kind. The seed is asked for on
  // each run, and a value in leak describes the text that failed.
  const auto leak = breaks::gen::NoneSurvives(clean, breaks::gen::wrappedEncodedToken,
                                              redact::testing::property::seed(),
                                              redact::testing::property::count(200));
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
}

TEST(SecretRedactorBreak, KeysAndKnownSecretsInAnyCase) {
  expectNoneSurvives(breaks::anyCase());
  // The generated cases reach the redactor through clean, which hands their held secrets on as
  // known ones; without that list only the token rules would be at work.
  const auto leak =
      breaks::gen::NoneSurvives(clean, breaks::gen::fullCaseHeld, redact::testing::property::seed(),
                                redact::testing::property::count(200));
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
}

TEST(SecretRedactorBreak, SeparatorsBeyondAscii) {
  expectNoneSurvives(breaks::separatorsBeyondAscii());
}

TEST(SecretRedactorBreak, InvisibleCharactersInside) {
  expectNoneSurvives(breaks::invisibleInside());
  const auto leak = breaks::gen::NoneSurvives(clean, breaks::gen::invisibleInside,
                                              redact::testing::property::seed(),
                                              redact::testing::property::count(200));
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
}

TEST(SecretRedactorBreak, EightBitTerminalStrings) {
  expectNoneSurvives(breaks::eightBitStrings());
}

TEST(SecretRedactorBreak, StructuredDocuments) {
  expectNoneSurvives(breaks::structured());
  const auto leak = breaks::gen::NoneSurvives(clean, breaks::gen::structuredForm,
                                              redact::testing::property::seed(),
                                              redact::testing::property::count(200));
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
}

TEST(SecretRedactorBreak, OrdinaryTextsStay) {
  // With no known secrets and no home folder, a change can come only from the token rules, so a
  // failure here means that one of them matches too much.
  for (const auto& [name, text] : breaks::ordinaryTexts()) {
    const QString in = QString::fromStdString(text);
    EXPECT_EQ(SecretRedactor::redact(in, {}, {}), in) << name;
  }
}

// A linear cleaner takes milliseconds here; one that rescans the rest of the line for each
// opener takes hours, and the test runner's timeout ends it.
TEST(SecretRedactorBreak, UnclosedTerminalStringsStayLinear) {
  for (const auto& [name, text] : breaks::unclosedTerminalStrings(512 * 1024)) {
    const QString in = QString::fromStdString(text);
    EXPECT_EQ(SecretRedactor::redact(in, {}, {}), in) << name;
    // The second run adds a held secret, so the pass for known secrets, which comes before the
    // token rules, has something to search for over the same long line. The secret must have at
    // least 8 characters, or the redactor drops it and this run repeats the first; it must also
    // not occur in the text, which is expected back unchanged.
    EXPECT_EQ(
        SecretRedactor::redact(in, {QString::fromStdString(redact::testing::kHeldSecret)}, {}), in)
        << name;
  }
}

}  // namespace
}  // namespace skeldrin::app::secretredactor_break_test
