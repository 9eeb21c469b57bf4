// The tables both programs run, through each way the app cleans a text: as free text, and as a
// string of an exported document.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <string>
#include <vector>

#include "SkeldrinCore/diagnostics/secretredactor.h"
#include "tests/support/redact/suite.h"

namespace skeldrin::app::secretredactor_tables_test {
namespace {

QList<QString> known(const std::vector<std::string>& held) {
  QList<QString> out;
  for (const std::string& secret : held)
    out.append(QString::fromStdString(secret));
  return out;
}

using redact::testing::RedactTables;

// Each way pairs a function that builds the input from a table's text with one that cleans that
// input. Free text goes in as it is.
const redact::testing::Cleaners kApp = {
    "App",
    true,
    {
        {"free text", [](const std::string& text) { return text; },
         [](const std::string& text, const std::vector<std::string>& held) {
           return SecretRedactor::redact(QString::fromStdString(text), known(held), {})
               .toStdString();
         }},
        {"a document's string",
         [](const std::string& text) {
           // Wrapping is kept apart from cleaning, so the cleaner below receives a finished
           // document and must not wrap it again.
           return QJsonDocument(QJsonObject{{"log", QString::fromStdString(text)}})
               .toJson(QJsonDocument::Compact)
               .toStdString();
         },
         [](const std::string& doc, const std::vector<std::string>& held) {
           return SecretRedactor::redactDocument(QString::fromStdString(doc), known(held), {})
               .toStdString();
         }},
    },
    200,
};

// The name becomes the suffix of each test's name, where GoogleTest accepts only letters, digits
// and underscores; "App" fits, a name with a space would not.
INSTANTIATE_TEST_SUITE_P(App, RedactTables, ::testing::Values(kApp),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skeldrin::app::secretredactor_tables_test
