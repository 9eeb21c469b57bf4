#include "tests/support/qt/shards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace skeldrin::testsupport {
namespace {

std::vector<std::string> names(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(prefix + std::to_string(i));
  return out;
}

double costOf(const std::vector<std::string>& tests, const TestCosts& costs) {
  double sum = 0;
  for (const auto& t : tests)
    sum += costs.seconds.contains(t) ? costs.seconds.at(t) : costs.fallback;
  return sum;
}

// Costly windowed scenes among many cheap tests, every fourth one a scene (where dealing them out
// in turn would put all in one shard): every test runs in exactly one shard, and no shard costs
// more than an even share and one test.
TEST(Shards, EveryTestRunsOnceAndTheShardsCostAboutTheSame) {
  const std::vector<std::string> cheap = names("Cheap.T", 40);
  const std::vector<std::string> scenes = names("Scene.T", 6);
  std::vector<std::string> tests;
  for (size_t i = 0, c = 0, s = 0; c < cheap.size(); ++i)
    tests.push_back(i % 4 == 0 && s < scenes.size() ? scenes[s++] : cheap[c++]);
  TestCosts costs;
  costs.fallback = 1;
  for (const auto& s : scenes)
    costs.seconds[s] = 30;
  costs.seconds["Cheap.T3"] = 12;
  const double total = costOf(tests, costs);
  for (int count : {1, 3, 4, 8}) {
    SCOPED_TRACE(count);
    std::vector<std::string> all;
    for (int index = 0; index < count; ++index) {
      const auto shard = shardOf(tests, costs, index, count);
      EXPECT_LE(costOf(shard, costs), total / count + 30);
      all.insert(all.end(), shard.begin(), shard.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<std::string> sorted = tests;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(all, sorted);
  }
}

TEST(Shards, TheListOfCosts) {
  const struct {
    const char* text;
    bool read;
    double fallback;
    size_t named;
  } cases[] = {
      {"# measured\n\n2.5 default\n40 Scene.Opens\n3 Rows/Param.Test/0\n", true, 2.5, 2},
      {"7 A.b\n", true, 1, 1},
      {"", true, 1, 0},
      {"A.b 7\n", false, 0, 0},
      {"7\n", false, 0, 0},
      {"7 A.b extra\n", false, 0, 0},
      {"-1 A.b\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    const auto costs = parseTestCosts(in);
    ASSERT_EQ(costs.has_value(), c.read);
    if (!costs) continue;
    EXPECT_EQ(costs->fallback, c.fallback);
    EXPECT_EQ(costs->seconds.size(), c.named);
  }
}

}  // namespace
}  // namespace skeldrin::testsupport
