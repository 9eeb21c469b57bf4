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
  // Read as the config is: a FIFO or a device in its place is never waited on, a huge file never
  // read whole, and one that others may read is tightened before its secrets are.
  struct stat st {};
  auto fd = base::OpenRegular(Path, st);
  if (!fd) {
    if (base::Is(fd.error(), base::ErrNotExist)) return base::Fail(ErrNotFound);
    return base::Fail(fd.error());
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd->Get(), 0600) != 0) {
    return base::Fail(base::Errorf("restrict to 0600: {}", base::PathError("chmod", Path, errno)));
  }
  return base::ReadBounded(fd->Get(), Path, MaxFileSize);
}

base::Status File::Store(std::string_view data) {
  if (Path.empty()) return base::Fail(ErrNoLocation);
  std::filesystem::path dir = Path.parent_path();
  if (!dir.empty()) {
    if (auto st = MakePrivateDir(dir); !st) return st;
  }
  // A linked file is replaced at the link's target, and the link stays: replacing the link would
  // leave the old token behind in its target.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(Path, ec);
  if (ec) target = Path;
  auto st = base::WriteFileAtomic(target, data, {.mode = 0600});
  // The temporary file is gone by now; only the last step gets its own context.
  if (!st && st.error().Text().starts_with("rename ")) {
    return base::Fail(base::Errorf("replace the vault file: {}", st.error()));  // it names the file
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
