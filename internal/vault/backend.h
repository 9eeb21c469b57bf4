#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace skeldrin::vault {

// A place that holds the vault object.
class Backend {
 public:
  virtual ~Backend() = default;
  // The stored object; ErrNotFound when nothing is stored.
  virtual base::Result<std::string> Load() = 0;
  // "keychain", "file" or "memory"; shown in messages and by Store::Location.
  virtual std::string Name() const = 0;
  // Replaces the stored object.
  virtual base::Status Store(std::string_view data) = 0;
};

// vault.json: owner-only, in an owner-only folder, always replaced whole. Only a regular file of
// at most MaxFileSize bytes is read.
class File : public Backend {
 public:
  static constexpr size_t MaxFileSize = size_t{4} << 20;

  explicit File(std::filesystem::path path) : Path(std::move(path)) {}

  base::Result<std::string> Load() override;
  std::string Name() const override { return "file"; }
  base::Status Store(std::string_view data) override;

  // Empty when no home folder could be found; every access then fails.
  const std::filesystem::path Path;
};

// Keeps the object in this process only.
class Memory : public Backend {
 public:
  Memory() = default;
  explicit Memory(std::string data) : data_(std::move(data)) {}

  base::Result<std::string> Load() override;
  std::string Name() const override { return "memory"; }
  base::Status Store(std::string_view data) override;

 private:
  std::mutex mu_;
  std::optional<std::string> data_;
};

}  // namespace skeldrin::vault
