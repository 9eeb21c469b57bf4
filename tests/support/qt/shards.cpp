#include "tests/support/qt/shards.h"

#include <algorithm>
#include <numeric>
#include <sstream>

namespace skeldrin::testsupport {

std::optional<TestCosts> parseTestCosts(std::istream& in) {
  TestCosts costs;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    double seconds = 0;
    std::string name, rest;
    if (!(fields >> seconds >> name) || fields >> rest || seconds < 0) return std::nullopt;
    if (name == "default")
      costs.fallback = seconds;
    else
      costs.seconds[name] = seconds;
  }
  return costs;
}

std::vector<std::string> shardOf(const std::vector<std::string>& tests, const TestCosts& costs,
                                 int index, int count) {
  const auto cost = [&](const std::string& test) {
    const auto found = costs.seconds.find(test);
    return found == costs.seconds.end() ? costs.fallback : found->second;
  };
  std::vector<size_t> order(tests.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return cost(tests[a]) > cost(tests[b]); });
  std::vector<double> loads(static_cast<size_t>(std::max(count, 1)), 0);
  std::vector<std::string> mine;
  for (size_t i : order) {
    const auto least = std::min_element(loads.begin(), loads.end()) - loads.begin();
    loads[least] += cost(tests[i]);
    if (least == index) mine.push_back(tests[i]);
  }
  return mine;
}

}  // namespace skeldrin::testsupport
