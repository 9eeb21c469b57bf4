#include <sys/stat.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/vault/backend.h"
#include "internal/vault/errors.h"

namespace skeldrin::vault {
namespace {

const base::Error ErrNoLocation("vault file: no home folder to keep it in");

// Creates dir and its missing parents with mode 0700, then narrows dir itself to 0700.
base::Status MakePrivateDir(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::PathError("mkdir", cur, errno));
    }
  }
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::PathError("chmod", dir, errno));
  return {};
}

}  // namespace

base::Result<std::string> File::Load() {
  if (Path.empty()) return base::Fail(ErrNoLocation);
  auto data = base::ReadFile(Path);
  if (!data && base::Is(data.error(), base::ErrNotExist)) return base::Fail(ErrNotFound);
  return data;
}

base::Status File::Store(std::string_view data) {
  if (Path.empty()) return base::Fail(ErrNoLocation);
  std::filesystem::path dir = Path.parent_path();
  if (!dir.empty()) {
    if (auto st = MakePrivateDir(dir); !st) return st;
  }
  auto st = base::WriteFileAtomic(Path, data, {.mode = 0600});
  // The temporary file is gone by now; only the last step gets its own context.
  if (!st && st.error().Text().starts_with("rename ")) {
    return base::Fail(base::Errorf("replace {}: {}", Path.string(), st.error()));
  }
  return st;
}

base::Result<std::string> Memory::Load() {
  std::lock_guard lock(mu_);
  if (!data_) return base::Fail(ErrNotFound);
  return *data_;
}

base::Status Memory::Store(std::string_view data) {
  std::lock_guard lock(mu_);
  data_ = std::string(data);
  return {};
}

}  // namespace skeldrin::vault
