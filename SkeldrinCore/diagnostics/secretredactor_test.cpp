/*
 * Checks both entries of SecretRedactor, the one for free text and the one for JSON documents,
 * with shared tables, generated texts and cases spelled out here. The shared helpers work on
 * std::string, so their texts go through app and known into Qt types and back. The tables in this
 * code pin exact outputs: where the marker lands, that known secrets and tokens go before the home
 * folder, and which bytes of a document stay. The generated tests ask only whether a secret
 * survived or an ordinary text changed.
 */
#include "SkeldrinCore/diagnostics/secretredactor.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "tests/support/redact/cases.h"
#include "tests/support/redact/held.h"
#include "tests/support/redact/property.h"
#include "tests/support/redact/rules.h"
#include "tests/support/redact/suite.h"

namespace skeldrin::app::secretredactor_test {
namespace {

// Shares its name with the redact namespace. A name before "::" is looked up among namespaces and
// types only, so redact::testing still resolves below.
QString redact(const QString& text, const QList<QString>& secrets = {}, const QString& home = {}) {
  return SecretRedactor::redact(text, secrets, home);
}

QList<QString> known(const std::vector<std::string>& held) {
  QList<QString> out;
  for (const std::string& secret : held)
    out.append(QString::fromStdString(secret));
  return out;
}

// The app as a program of the shared tables.
std::string app(const std::string& text, const std::vector<std::string>& held,
                const std::string& home) {
  // This call finds the wrapper above, not SecretRedactor::redact directly; an empty home string
  // stays empty and switches the "~" step off.
  return redact(QString::fromStdString(text), known(held), QString::fromStdString(home))
      .toStdString();
}

using redact::testing::RedactTables;

// The app to the shared fixture: free text, and a string of an exported document.
const redact::testing::Cleaners kApp = {
    "App",
    true,
    app,
    {
        {"free text", [](const std::string& text) { return text; },
         [](const std::string& text, const std::vector<std::string>& held) {
           return app(text, held, "");
         }},
        {"a document's string",
         [](const std::string& text) {
           return QJsonDocument(QJsonObject{{"log", QString::fromStdString(text)}})
               .toJson(QJsonDocument::Compact)
               .toStdString();
         },
         [](const std::string& doc, const std::vector<std::string>& held) {
           // Goes to redactDocument directly, since app covers free text only.
           return SecretRedactor::redactDocument(QString::fromStdString(doc), known(held), {})
               .toStdString();
         }},
    },
    200,
};

INSTANTIATE_TEST_SUITE_P(App, RedactTables, ::testing::Values(kApp),
                         [](const auto& info) { return std::string(info.param.name); });

// Each rule's texts lose something in the app too.
TEST(SecretRedactor, EveryRuleRemovesItsTexts) {
  // Cleaned without known secrets or home, so a difference can come only from the token rules. It
  // shows that a rule fired, not that the whole secret went; the tests of surviving runs below ask
  // that.
  for (const redact::testing::RuleRow& row : redact::testing::ruleRows())
    for (const std::string& text : row.removes)
      EXPECT_NE(app(text, {}, ""), text) << row.rule;
}

TEST(SecretRedactor, NoRunOfAHeldSecretSurvives) {
  const uint64_t seed = redact::testing::property::seed();
  // Takes app itself, with its home argument, where the generated texts below need a cleaner of
  // two arguments.
  const auto leak =
      redact::testing::HeldSecretsGo(app, seed, redact::testing::property::count(500));
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
}

// The daemon's generated texts: no run of a secret survives, ordinary texts stay.
TEST(SecretRedactor, GeneratedTexts) {
  // Fixes home to empty, which fits app to the two-argument Cleaner and keeps "~" out of the
  // results.
  const redact::testing::Cleaner clean = [](const std::string& text,
                                            const std::vector<std::string>& held) {
    return app(text, held, "");
  };
  // One seed and one count serve both checks. They pull against each other: a rule made wider to
  // pass the first may fail the second by changing ordinary texts.
  const uint64_t seed = redact::testing::property::seed();
  const size_t cases = redact::testing::property::count(500);
  const auto leak = redact::testing::NoSecretSurvives(clean, seed, cases);
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
  const auto changed = redact::testing::OrdinaryTextsStay(clean, seed, cases);
  EXPECT_FALSE(changed.has_value()) << changed.value_or("");
}

// The length limit is 8 and inclusive: "abcd1234" has 8 characters and goes, "abcd123" has 7 and
// stays, and an empty value is dropped by the same test. The limit counts the QString's UTF-16
// units, before the conversion to UTF-8.
TEST(SecretRedactor, KnownSecrets) {
  struct Case {
    const char* name;
    QString in;
    QList<QString> secrets;
    QString want;
  };
  // Known secrets are replaced before the token rules run, so the rules then see the marker in
  // place of "ghp_0123456789abcdef" and must leave it as one marker. In the last case the longer
  // value goes whole, and the shorter one inside it must not add a second marker.
  const Case cases[] = {
      {"eight characters go everywhere",
       "pw=abcd1234; again abcd1234",
       {"abcd1234"},
       "pw=[REDACTED]; again [REDACTED]"},
      {"seven characters stay", "pw=abcd123", {"abcd123"}, "pw=abcd123"},
      {"encoded as a link or a JSON text writes it",
       R"(pw=abcd%2D1234 and "abcd\u002d1234")",
       {"abcd-1234"},
       R"(pw=[REDACTED] and "[REDACTED]")"},
      {"empty secret changes nothing", "text", {""}, "text"},
      {"in any case", "ABCD1234", {"abcd1234"}, "[REDACTED]"},
      {"a secret that is also a token is one marker",
       "x ghp_0123456789abcdef y",
       {"ghp_0123456789abcdef"},
       "x [REDACTED] y"},
      {"in the order given",
       "secret-long-value",
       {"secret-long-value", "long-value"},
       "[REDACTED]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact(c.in, c.secrets), c.want) << c.name;
}

// A home of fewer than 2 characters is ignored. Were "/" accepted, the plain search and replace
// would turn "/tmp/x" into "~tmp~x".
TEST(SecretRedactor, HomeFolder) {
  struct Case {
    const char* name;
    QString in;
    QString home;
    QString want;
  };
  // The search goes on after each hit, so "a=/home/alice b=/home/alice/c" loses both. The home
  // folder is replaced last, on text the token rules have already cleaned.
  const Case cases[] = {
      {"a path inside home", "/home/alice/.skeldrin/config.json", "/home/alice",
       "~/.skeldrin/config.json"},
      {"every occurrence", "a=/home/alice b=/home/alice/c", "/home/alice", "a=~ b=~/c"},
      {"elsewhere untouched", "/tmp/x", "/home/alice", "/tmp/x"},
      {"a home of / leaves slashes", "/tmp/x", "/", "/tmp/x"},
      {"an empty home changes nothing", "/tmp/x", "", "/tmp/x"},
      {"tokens go before the home folder", "/home/alice token abcdefghij0123456789", "/home/alice",
       "~ token [REDACTED]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact(c.in, {}, c.home), c.want) << c.name;
}

// Known secret and home are both given but do not occur, so every step runs and finds nothing. The
// redactor then returns the given text itself, letters beyond ASCII included.
TEST(SecretRedactor, TextWithoutSecretsComesBackUnchanged) {
  const QString text = QString::fromUtf8("runner mini-1 on Grüße/x: exit 1\nsecond line");
  EXPECT_EQ(redact(text, {"nowhere-in-it"}, "/home/alice"), text);
}

// Each string is redacted as it reads once decoded; the rest of the document keeps its bytes.
TEST(SecretRedactor, EachStringOfADocument) {
  struct Case {
    const char* name;
    QString in;
    QString want;
  };
  const Case cases[] = {
      {"a value after an escaped quote", R"({"e":"GH_TOKEN=\"abc123\" failed"})",
       R"({"e":"GH_TOKEN=\"[REDACTED]\" failed"})"},
      {"a token after an escaped line break", R"({"e":"token\nabcdefghij0123456789"})",
       R"({"e":"token\n[REDACTED]"})"},
      {"a bearer token after an escaped no-break space",
       R"({"e":"Bearer\u00a0abcdefghij0123456789"})",
       QString::fromUtf8("{\"e\":\"Bearer\u00a0[REDACTED]\"}")},
      {"a member named for a secret loses its whole value",
       R"({"config": {"token": "not-a-token-shape", "password": "p w", "n": "", "k": 1}})",
       R"({"config": {"token": "[REDACTED]", "password": "[REDACTED]", "n": "", "k": 1}})"},
      {"a secret member's number goes, as a string, and the next value stays",
       R"({"token": 5, "host": "x", "n": [{"password":-1.5e3}]})",
       R"({"token": "[REDACTED]", "host": "x", "n": [{"password":"[REDACTED]"}]})"},
      {"a secret member's other values stay", R"({"token": null, "secret": true, "t": 1})",
       R"({"token": null, "secret": true, "t": 1})"},
      {"a secret member's array or object goes whole",
       R"({"password": ["hunter2XyZq", "]"], "client_secret": {"value": "x"}, "n": [1]})",
       R"({"password": "[REDACTED]", "client_secret": "[REDACTED]", "n": [1]})"},
      {"a token encoded in a string",
       R"({"e":"echo: Bearer%20abcdefghij0123456789 \u0067hp_)" +
           QString::fromStdString(redact::testing::kClassicToken.substr(4)) + "\"}",
       R"({"e":"echo: Bearer%20[REDACTED] [REDACTED]"})"},
      {"keys are redacted too", R"({"https://a:pw@h/": 1})", R"({"https://[REDACTED]@h/": 1})"},
      {"escapes in untouched strings stay as sent",
       "[\"caf\\u00e9 \\/ \\\"q\\\"\", 1.50, true, null]",
       "[\"caf\\u00e9 \\/ \\\"q\\\"\", 1.50, true, null]"},
      {"a text that is no document is redacted whole",
       "daemon status unavailable: GH_TOKEN=\"abc123\"",
       "daemon status unavailable: GH_TOKEN=\"[REDACTED]\""},
  };
  // No known secrets and no home here: each change comes from a token rule or from a member's
  // name.
  for (const auto& c : cases)
    EXPECT_EQ(SecretRedactor::redactDocument(c.in, {}, {}).toStdString(), c.want.toStdString())
        << c.name;

  // Known secrets and the home folder apply inside a document's strings too: "a" loses the secret,
  // "b" its home path.
  EXPECT_EQ(SecretRedactor::redactDocument(R"({"a":"x held-secret-1 y","b":"/home/alice/z"})",
                                           {"held-secret-1"}, "/home/alice"),
            R"({"a":"x [REDACTED] y","b":"~/z"})");
}

}  // namespace
}  // namespace skeldrin::app::secretredactor_test
