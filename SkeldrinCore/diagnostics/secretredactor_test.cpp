#include "SkeldrinCore/diagnostics/secretredactor.h"

#include <gtest/gtest.h>

#include "internal/redact/testing/cases.h"

namespace skeldrin::app::secretredactor_test {
namespace {

QString redact(const QString& text, const QList<QString>& secrets = {}, const QString& home = {}) {
  return SecretRedactor::redact(text, secrets, home);
}

TEST(SecretRedactor, SameRulesAsTheDaemon) {
  for (const auto& c : redact::testing::ruleCases()) {
    EXPECT_EQ(redact(QString::fromStdString(c.in)).toStdString(), c.want) << c.name;
  }
}

TEST(SecretRedactor, KnownSecrets) {
  struct Case {
    const char* name;
    QString in;
    QList<QString> secrets;
    QString want;
  };
  const Case cases[] = {
      {"eight characters go everywhere",
       "pw=abcd1234; again abcd1234",
       {"abcd1234"},
       "pw=[REDACTED]; again [REDACTED]"},
      {"seven characters stay", "pw=abcd123", {"abcd123"}, "pw=abcd123"},
      {"empty secret changes nothing", "text", {""}, "text"},
      {"case must match", "ABCD1234", {"abcd1234"}, "ABCD1234"},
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

TEST(SecretRedactor, HomeFolder) {
  struct Case {
    const char* name;
    QString in;
    QString home;
    QString want;
  };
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

TEST(SecretRedactor, TextWithoutSecretsComesBackUnchanged) {
  const QString text = QString::fromUtf8("runner mini-1 on Grüße/x: exit 1\nsecond line");
  EXPECT_EQ(redact(text, {"nowhere-in-it"}, "/home/alice"), text);
}

}  // namespace
}  // namespace skeldrin::app::secretredactor_test
