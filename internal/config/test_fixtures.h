#pragma once

// Shared fixtures of the config tests.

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

namespace skeldrin::config::testing {

namespace fs = std::filesystem;

// Every test runs with HOME in a fresh temporary folder, removed afterwards.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "skeldrin-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    oldUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask_);
    if (oldHome_) {
      ::setenv("HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  const fs::path& home() const { return home_; }

  // Writes text to name under HOME with the given mode; returns its path.
  fs::path writeFile(const std::string& name, const std::string& text, mode_t mode = 0600) {
    fs::path p = home_ / name;
    fs::create_directories(p.parent_path());
    auto st = base::WriteFileAtomic(p, text, {.mode = mode});
    EXPECT_TRUE(st.has_value()) << st.error();
    return p;
  }

  static std::string readFile(const fs::path& p) {
    auto data = base::ReadFile(p);
    EXPECT_TRUE(data.has_value()) << data.error();
    return data.value_or("");
  }

  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

 private:
  fs::path home_;
  std::optional<std::string> oldHome_;
  mode_t oldUmask_ = 022;
};

inline Pool makePool(std::vector<std::string> targets, int64_t size = 1) {
  Pool p;
  p.Targets = std::move(targets);
  p.Size = size;
  p.Labels = std::vector<std::string>{"skeldrin"};
  p.RunnerGroupID = 1;
  return p;
}

// A configuration that passes validation, as Load leaves one before validating.
inline Config validConfig(std::vector<Pool> pools = {makePool({"acme/web"})}) {
  Config c;
  c.Listen = "0.0.0.0:8825";
  c.DataDir = "/srv/skeldrin";
  c.NamePrefix = "mac";
  c.PollSeconds = 15;
  c.OfflineGrace = 120;
  c.Pools = std::move(pools);
  return c;
}

// The validation failures of c, one per line; empty when it passes.
inline std::string failures(Config c) {
  auto st = c.Validate();
  return st ? "" : st.error().Text();
}

}  // namespace skeldrin::config::testing
