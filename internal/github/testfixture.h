/*
 * Gives each test its own fake API server and a throwaway HOME, so nothing touches the real home
 * directory. SetUp creates the directory and redirects HOME before starting the fake; TearDown
 * stops the fake first, then puts HOME back and deletes the directory. Clients take the fake's
 * URL, so build them in the test body, once it is running.
 */
#pragma once

// Shared by the package's tests: a fake GitHub API on loopback and clients pointed at it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/fleet/fleet.h"
#include "internal/github/client.h"
#include "tests/support/github/fake_github.h"

namespace skeldrin::github::testing {

using Fake = testsupport::FakeGitHub;
using Route = testsupport::FakeGitHub::Route;

// A token source that counts its calls and hands out the given tokens in turn (the last one
// again once they run out).
class CountingSource {
 public:
  explicit CountingSource(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}

  TokenSource Source() {
    // The lambda holds a bare pointer to this object, which must outlive every client using the
    // source.
    return [this]() -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      // With tokens a and b, three calls return a, b, b, while Calls() reports 3.
      size_t i = std::min(calls_, tokens_.size() - 1);
      ++calls_;
      return tokens_[i];
    };
  }
  size_t Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> tokens_;
  size_t calls_ = 0;
};

class GitHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/skeldrin-github-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* old = getenv("HOME");
    // Copied, since the setenv below may invalidate getenv's pointer; nullopt records that HOME
    // was unset.
    oldHome_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("HOME", home_.c_str(), 1);
    ASSERT_TRUE(fake.Start());
  }
  void TearDown() override {
    fake.Stop();
    if (oldHome_) {
      setenv("HOME", oldHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  std::shared_ptr<Client> NewClient(std::string token = "tok") { return New(fake.URL(), token); }

  static fleet::Target Repo(std::string owner, std::string repo) {
    return fleet::Target{fleet::TargetKind::Repo, std::move(owner), std::move(repo)};
  }
  static fleet::Target Org(std::string name) {
    return fleet::Target{fleet::TargetKind::Org, std::move(name), ""};
  }

  Fake fake;
  base::Context ctx = base::Context::Background();

 private:
  std::string home_;
  std::optional<std::string> oldHome_;
};

}  // namespace skeldrin::github::testing
