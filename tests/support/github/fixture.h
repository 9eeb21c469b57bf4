#pragma once

// A test fixture for code that talks to GitHub: the fake API running on loopback and HOME set to a
// fresh temporary folder for the length of each test. Header-only, so the library itself needs
// neither GoogleTest nor the daemon packages; the tests that use it link both anyway.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/fleet/fleet.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::testsupport {

class FakeGitHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("skeldrin-fake-github");
    ASSERT_TRUE(fake.Start());
  }
  void TearDown() override {
    fake.Stop();
    home_.reset();
  }

  static fleet::Target Repo(std::string owner, std::string repo) {
    return fleet::Target{fleet::TargetKind::Repo, std::move(owner), std::move(repo)};
  }
  static fleet::Target Org(std::string name) {
    return fleet::Target{fleet::TargetKind::Org, std::move(name), ""};
  }

  FakeGitHub fake;
  base::Context ctx = base::Context::Background();

 private:
  std::optional<TempHome> home_;
};

}  // namespace skeldrin::testsupport
