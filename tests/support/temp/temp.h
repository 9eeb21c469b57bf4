#pragma once

// Temporary folders for tests: one removed with everything in it when it goes, and one that is
// HOME for as long as it lives.

#include <filesystem>
#include <string_view>

#include "tests/support/process/process.h"

namespace skeldrin::testsupport {

// A new folder below the system's temporary folder (or below parent), named prefix-XXXXXX.
// Throws std::runtime_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "skeldrin");
  TempDir(std::string_view prefix, const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TempDir set as HOME for the life of the object; the old HOME comes back afterwards.
class TempHome {
 public:
  explicit TempHome(std::string_view prefix = "skeldrin-home");

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return dir_ / name; }

 private:
  TempDir dir_;  // outlives home_, so HOME is back before the folder goes
  process::ScopedEnv home_;
};

}  // namespace skeldrin::testsupport
