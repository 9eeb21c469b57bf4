#include "internal/base/dir.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/file.h"

namespace skeldrin::base {

namespace {

bool isDir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status MkdirAll(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // "a/b/" names its parent as "a/b": made first, so the mkdir below finds it there.
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto ok = MkdirAll(parent, mode); !ok) return ok;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST && isDir(path)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

}  // namespace skeldrin::base
