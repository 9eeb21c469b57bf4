/*
 * Holds the out-of-line bodies for the test helpers: the lambda from Source() and Calls() share
 * one mutex, so clients may fetch tokens from several threads.
 */
#include "internal/github/testutil.h"

namespace skeldrin::github::testing {

TokenSource CountingSource::Source() {
  return [this]() -> base::Result<std::string> {
    std::lock_guard lock(mu_);
    size_t i = std::min(calls_, tokens_.size() - 1);
    ++calls_;
    return tokens_[i];
  };
}

size_t CountingSource::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::shared_ptr<Client> GitHubTest::NewClient(std::string token) {
  return New(fake.URL(), token);
}

}  // namespace skeldrin::github::testing
