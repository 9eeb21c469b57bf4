// The test hooks' gate, compiled once with SKELDRIN_TEST_HOOKS on (as the test presets build it)
// and once off (as every other build does, whatever its type).
#include "SkeldrinCore/status/testhooks.cpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace skeldrin::app {
namespace {

constexpr bool kHooks = SKELDRIN_TEST_HOOKS != 0;

TEST(TestHooks, OnlyABuildWithThemTakesTheTestsKeyAndHttpOnLoopback) {
  const QByteArray key(32, 'k');
  qputenv(kTestUpdateKeyVariable, key.toBase64());
  const auto taken = testUpdateKey();
  qunsetenv(kTestUpdateKeyVariable);
  EXPECT_EQ(taken, kHooks ? std::optional(key) : std::nullopt);
  EXPECT_EQ(loopbackHTTPAllowed(), kHooks);
}

// What users build (the release and daemon presets) leaves the hooks out.
TEST(TestHooks, OnlyTheTestPresetsTurnThemOn) {
  QFile file(QStringLiteral(SKELDRIN_PRESETS));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QJsonArray presets =
      QJsonDocument::fromJson(file.readAll()).object().value(u"configurePresets").toArray();
  QHash<QString, QJsonObject> byName;
  for (const QJsonValue& p : presets)
    byName.insert(p.toObject().value(u"name").toString(), p.toObject());
  // A preset's value, or the one it inherits.
  const auto hooks = [&](QString name) {
    for (QJsonObject p = byName.value(name); !p.isEmpty();
         p = byName.value(p.value(u"inherits").toString())) {
      const QJsonValue v = p.value(u"cacheVariables").toObject().value(u"SKELDRIN_TEST_HOOKS");
      if (!v.isUndefined()) return v.toString();
    }
    return QString();
  };
  QStringList on;
  for (const QString& name : byName.keys()) {
    if (hooks(name) == u"ON") on << name;
  }
  on.sort();
  EXPECT_EQ(on, (QStringList{u"appopt"_qs, u"asan"_qs, u"debug"_qs, u"tsan"_qs}));
}

}  // namespace
}  // namespace skeldrin::app
