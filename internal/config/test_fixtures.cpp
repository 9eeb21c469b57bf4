/*
 * Gives tests a temporary HOME under a fixed umask, and builds small valid pools and
 * configurations for them to alter. Helpers that touch files report trouble through EXPECT, so the
 * calling test fails but carries on.
 */
#include "internal/config/test_fixtures.h"

namespace skeldrin::config::testing {

void TempHome::SetUp() {
  home_.emplace("skeldrin-config");
  // The umask belongs to the whole process, so TearDown must put the old one back.
  oldUmask_ = ::umask(022);
}

void TempHome::TearDown() {
  ::umask(oldUmask_);
  home_.reset();
}

fs::path TempHome::writeFile(const std::string& name, const std::string& text, mode_t mode) {
  fs::path p = home() / name;
  fs::create_directories(p.parent_path());
  auto st = base::WriteFileAtomic(p, text, {.mode = mode});
  EXPECT_TRUE(st.has_value()) << st.error();
  return p;
}

std::string TempHome::readFile(const fs::path& p) {
  auto data = base::ReadFile(p, base::FileBytes(64 << 20));
  EXPECT_TRUE(data.has_value()) << data.error();
  return data.value_or("");
}

mode_t TempHome::modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type bits, leaving a value comparable with 0600.
  return st.st_mode & 07777;
}

Pool makePool(std::vector<std::string> targets, int64_t size) {
  Pool p;
  p.Targets = std::move(targets);
  p.Size = size;
  p.Labels = std::vector<std::string>{"skeldrin"};
  p.RunnerGroupID = 1;
  return p;
}

Config validConfig(std::vector<Pool> pools) {
  Config c;
  c.Listen = "0.0.0.0:8825";
  c.DataDir = "/srv/skeldrin";
  c.NamePrefix = "mac";
  c.PollSeconds = 15;
  c.OfflineGrace = 120;
  c.Pools = std::move(pools);
  return c;
}

// Validates a copy: whatever Validate fills in never reaches the caller.
std::string failures(Config c) {
  auto st = c.Validate();
  return st ? "" : st.error().Text();
}

}  // namespace skeldrin::config::testing
