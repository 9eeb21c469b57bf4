#include "SkeldrinCore/process/json.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <string>

#include "tests/support/json/nesting.h"
#include "tests/support/json/sizes.h"

namespace skeldrin::app {
namespace {

using testsupport::json::Outcome;

// Both of the app's ways in, the daemon's reader and Qt's tree, hold the daemon's bound over
// generated nesting: Qt's own limit lies far deeper.
TEST(AppJSONReaders, HoldTheNestingBoundOverGeneratedDocuments) {
  const auto tree = [](const std::string& text) {
    auto doc = readJSON(QByteArray::fromStdString(text), {.maxBytes = base::JSONBytes(1 << 20)});
    if (doc) return Outcome::Read;
    return base::As<base::JSONTooDeep>(doc.error()) ? Outcome::TooDeep : Outcome::Other;
  };
  const auto qt = [](const std::string& text) {
    auto doc =
        readJSONDocument(QByteArray::fromStdString(text), {.maxBytes = base::JSONBytes(1 << 20)});
    if (doc) return doc->object().contains(u"x") ? Outcome::Read : Outcome::Other;
    return doc.error().startsWith(u"nested more than 64 levels deep") ? Outcome::TooDeep
                                                                      : Outcome::Other;
  };
  constexpr uint64_t kSeed = 3101;
  for (const auto& [name, read] :
       {std::pair<const char*, testsupport::json::Reader>{"daemon's reader", tree},
        std::pair<const char*, testsupport::json::Reader>{"Qt's tree", qt}}) {
    SCOPED_TRACE(name);
    const auto failure =
        testsupport::json::HoldsNestingBound(read, base::kMaxJSONNesting, kSeed, 200);
    EXPECT_FALSE(failure) << *failure;
  }
}

// Both hold the size bounds their caller states over generated documents: the text's bytes, a
// string's or a number's, and the count of values; Qt's tree builds nothing past them.
TEST(AppJSONReaders, HoldTheSizeBoundsOverGeneratedDocuments) {
  const testsupport::json::SizeBounds bounds{.bytes = 8192, .value = 300, .values = 500};
  const base::JSONRules rules{.maxBytes = base::JSONBytes(bounds.bytes),
                              .maxValue = bounds.value,
                              .maxValues = bounds.values};
  const auto tree = [&](const std::string& text) {
    auto doc = readJSON(QByteArray::fromStdString(text), rules);
    if (doc) return Outcome::Read;
    return base::As<base::JSONTooLarge>(doc.error()) ? Outcome::TooLarge : Outcome::Other;
  };
  const auto qt = [&](const std::string& text) {
    auto doc = readJSONDocument(QByteArray::fromStdString(text), rules);
    if (doc) return doc->object().contains(u"s") ? Outcome::Read : Outcome::Other;
    const bool tooLarge = doc.error().startsWith(u"longer than") ||
                          doc.error().startsWith(u"a value longer than") ||
                          doc.error().startsWith(u"more than");
    return tooLarge ? Outcome::TooLarge : Outcome::Other;
  };
  constexpr uint64_t kSeed = 1218;
  for (const auto& [name, read] :
       {std::pair<const char*, testsupport::json::Reader>{"daemon's reader", tree},
        std::pair<const char*, testsupport::json::Reader>{"Qt's tree", qt}}) {
    SCOPED_TRACE(name);
    const auto failure = testsupport::json::HoldsSizeBounds(read, bounds, kSeed, 300);
    EXPECT_FALSE(failure) << *failure;
  }
}

}  // namespace
}  // namespace skeldrin::app
