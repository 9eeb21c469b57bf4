#pragma once

// A test fixture for code that talks to GitHub: the fake API running on loopback and HOME set to a
// fresh temporary folder for the length of each test. Header-only, so the library itself needs
// neither GoogleTest nor the daemon packages; the tests that use it link both anyway.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "internal/base/context.h"
#include "internal/fleet/fleet.h"
#include "tests/support/github/fake_github.h"

namespace skeldrin::testsupport {

class FakeGitHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "skeldrin-fake-github-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    if (const char* old = ::getenv("HOME")) oldHome_ = old;
    ::setenv("HOME", home_.c_str(), 1);
    ASSERT_TRUE(fake.Start());
  }
  void TearDown() override {
    fake.Stop();
    if (oldHome_) {
      ::setenv("HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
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
  std::string home_;
  std::optional<std::string> oldHome_;
};

}  // namespace skeldrin::testsupport
