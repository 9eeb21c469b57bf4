#include "SkeldrinCore/process/json.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <string>

#include "tests/support/json/nesting.h"

namespace skeldrin::app {
namespace {

using testsupport::json::Outcome;

// Both of the app's ways in, the daemon's reader and Qt's tree, hold the daemon's bound over
// generated nesting: Qt's own limit lies far deeper.
TEST(AppJSONReaders, HoldTheNestingBoundOverGeneratedDocuments) {
  const auto tree = [](const std::string& text) {
    auto doc = readJSON(QByteArray::fromStdString(text));
    if (doc) return Outcome::Read;
    return base::As<base::JSONTooDeep>(doc.error()) ? Outcome::TooDeep : Outcome::Other;
  };
  const auto qt = [](const std::string& text) {
    auto doc = readJSONDocument(QByteArray::fromStdString(text));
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

}  // namespace
}  // namespace skeldrin::app
