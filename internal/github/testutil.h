#pragma once

// Shared by the package's tests: a fake GitHub API on loopback and clients pointed at it. Compiled
// once, in testutil.cpp.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/github/client.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/github/fixture.h"

namespace skeldrin::github::testing {

using Fake = testsupport::FakeGitHub;
using Route = testsupport::FakeGitHub::Route;

// A token source that counts its calls and hands out the given tokens in turn (the last one
// again once they run out).
class CountingSource {
 public:
  explicit CountingSource(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}

  TokenSource Source();
  size_t Calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> tokens_;
  size_t calls_ = 0;
};

// The fake API, a temporary HOME and clients pointed at the fake.
class GitHubTest : public testsupport::FakeGitHubTest {
 protected:
  std::shared_ptr<Client> NewClient(std::string token = "tok");
};

}  // namespace skeldrin::github::testing
