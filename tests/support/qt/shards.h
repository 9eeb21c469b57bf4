#pragma once

// Splits a test program's tests into shards of about equal cost, so that each shard's process
// stays well inside its time limit on a loaded machine however the costly tests are ordered.
// The costs are measured seconds (a file of "<seconds> <Suite.Test>" lines, and one "<seconds>
// default" line for every test it does not name), so a new test joins a shard by itself.

#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace skeldrin::testsupport {

struct TestCosts {
  std::map<std::string, double> seconds;
  double fallback = 1;
};

// Lines "<seconds> <Suite.Test>" or "<seconds> default"; blank lines and lines starting with #
// are skipped. None when a line is neither.
std::optional<TestCosts> parseTestCosts(std::istream& in);

// The tests of shard index of count: the tests, costliest first (in their order among equals),
// each go to the shard with the least cost so far (the lowest index among equals).
std::vector<std::string> shardOf(const std::vector<std::string>& tests, const TestCosts& costs,
                                 int index, int count);

}  // namespace skeldrin::testsupport
