#pragma once

// Shared fixtures of the config tests, compiled once in test_fixtures.cpp.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/config/config.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::config::testing {

namespace fs = std::filesystem;

// The note behind every organisation entry of publicTargets, as users read it.
inline const std::string kOrgNote =
    "Public repositories are supported per repository (owner/repo). Organization-wide runners "
    "can't be limited to public repos yet.";

// Every test runs with HOME in a fresh temporary folder, removed afterwards.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const fs::path& home() const { return home_->path(); }

  // Writes text to name under HOME with the given mode; returns its path.
  fs::path writeFile(const std::string& name, const std::string& text, mode_t mode = 0600);
  static std::string readFile(const fs::path& p);
  static mode_t modeOf(const fs::path& p);

 private:
  std::optional<testsupport::TempHome> home_;
  mode_t oldUmask_ = 022;
};

Pool makePool(std::vector<std::string> targets, int64_t size = 1);

// A configuration that passes validation, as Load leaves one before validating.
Config validConfig(std::vector<Pool> pools = {makePool({"acme/web"})});

// The validation failures of c, one per line; empty when it passes.
std::string failures(Config c);

}  // namespace skeldrin::config::testing
