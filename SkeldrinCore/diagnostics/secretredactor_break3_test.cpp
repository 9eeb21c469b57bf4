// The third and fourth breaks, met by the app's redactor: in free text and in a JSON document's
// strings. Those named StillOpen are the shapes the daemon's tests leave open.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "SkeldrinCore/diagnostics/secretredactor.h"
#include "tests/support/redact/breaks.h"
#include "tests/support/redact/breaks3.h"
#include "tests/support/redact/breaks4.h"
#include "tests/support/redact/open.h"
#include "tests/support/redact/property.h"

namespace skeldrin::app::secretredactor_break3_test {
namespace {

namespace breaks = redact::testing::breaks;

// Adapts the app's redactor to the shared Cleaner shape: UTF-8 strings in and out, the held
// secrets as the known ones, and an empty home, so no path is turned into "~".
const redact::testing::Cleaner appClean = [](const std::string& text,
                                             const std::vector<std::string>& held) {
  QList<QString> known;
  for (const std::string& secret : held)
    known.append(QString::fromStdString(secret));
  return SecretRedactor::redact(QString::fromStdString(text), known, {}).toStdString();
};
namespace breaks3 = redact::testing::breaks3;
namespace breaks4 = redact::testing::breaks4;

// Puts the text under one key of a compact JSON object. The key has to be one that the rules do
// not take for a secret's name: otherwise redactDocument would replace the whole value, and the
// text's own content would never be tried.
QString asDocument(const QString& text) {
  return QString::fromUtf8(
      QJsonDocument(QJsonObject{{"log", text}}).toJson(QJsonDocument::Compact));
}

// No known secrets are passed, and c.held is left unused, so the token rules alone must remove
// c.secrets. An empty result from survivor is a pass.
void expectNoneSurvives(const std::vector<breaks::Case>& cases) {
  for (const auto& c : cases) {
    const QString text = QString::fromStdString(c.text);
    const std::string out = SecretRedactor::redact(text, {}, {}).toStdString();
    EXPECT_EQ(breaks::survivor(c.secrets, out), "")
        << c.name << "\n  input:  " << c.text << "\n  output: " << out;
    const QString doc = asDocument(text);
    const std::string docOut = SecretRedactor::redactDocument(doc, {}, {}).toStdString();
    EXPECT_EQ(breaks::survivor(c.secrets, docOut), "")
        << c.name << " in a document\n  input:  " << doc.toStdString() << "\n  output: " << docOut;
  }
}

// The document is compared whole: it must come back byte for byte. That works because cleanStrings
// copies a string's original token, escapes included, when cleaning leaves its decoded text as it
// was.
void expectUnchanged(const std::vector<std::pair<const char*, std::string>>& texts) {
  for (const auto& [name, text] : texts) {
    const QString in = QString::fromStdString(text);
    EXPECT_EQ(SecretRedactor::redact(in, {}, {}), in) << name;
    const QString doc = asDocument(in);
    EXPECT_EQ(SecretRedactor::redactDocument(doc, {}, {}), doc) << name << " in a document";
  }
}

TEST(SecretRedactorBreak3, DocumentNeighbours) {
  expectNoneSurvives(breaks3::documentNeighbours());
  // Drops the held list, as expectNoneSurvives does, so the generated cases too rest on the token
  // rules alone.
  const redact::testing::Cleaner clean = [](const std::string& text,
                                            const std::vector<std::string>&) {
    return SecretRedactor::redact(QString::fromStdString(text), {}, {}).toStdString();
  };
  // A value in leak is a failure and is printed as its message; an empty optional is a pass.
  const auto leak = breaks::gen::NoneSurvives(clean, breaks3::gen::documentNeighbour,
                                              redact::testing::property::seed(),
                                              redact::testing::property::count(200));
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
}

TEST(SecretRedactorBreak3, OrdinaryTextsStay) {
  expectUnchanged(breaks3::ordinaryTexts());
}

TEST(SecretRedactorBreak3, DocumentNeighboursOpenStillOpen) {
  redact::testing::ExpectStillOpen(breaks3::documentNeighboursOpen(), appClean);
}

// Uses ExpectStillChanged and not ExpectStillOpen, since these are ordinary texts that the
// redactor alters, not secrets that it lets through.
TEST(SecretRedactorBreak3, OrdinaryTextsOpenStillOpen) {
  redact::testing::ExpectStillChanged(breaks3::ordinaryTextsOpen(), appClean);
}

TEST(SecretRedactorBreak4, DocumentNeighbours) {
  expectNoneSurvives(breaks4::documentNeighbours());
}

TEST(SecretRedactorBreak4, EscapedStructures) {
  expectNoneSurvives(breaks4::escapedStructures());
}

TEST(SecretRedactorBreak4, OrdinaryTextsStay) {
  expectUnchanged(breaks4::ordinaryTexts());
}

TEST(SecretRedactorBreak4, DocumentNeighboursOpenStillOpen) {
  redact::testing::ExpectStillOpen(breaks4::documentNeighboursOpen(), appClean);
}

TEST(SecretRedactorBreak4, OrdinaryTextsOpenStillOpen) {
  redact::testing::ExpectStillChanged(breaks4::ordinaryTextsOpen(), appClean);
}

}  // namespace
}  // namespace skeldrin::app::secretredactor_break3_test
