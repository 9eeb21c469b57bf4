#include "internal/base/dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/format.h"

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

Status MkdirPrivate(const std::filesystem::path& path) {
  if (auto ok = MkdirAll(path, 0700); !ok) return ok;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Fail(Errorf("{} is a symbolic link; name the folder itself", path.string()));
    }
    return Fail(PathError("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (st.st_uid != ::geteuid()) {
    return Fail(Errorf("{} belongs to another user (uid {}); use a folder of your own",
                       path.string(), st.st_uid));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.Get(), 0700) != 0) {
    return Fail(PathError("chmod", path, errno));
  }
  return {};
}

Result<std::filesystem::path> FollowOwnLink(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  // As many links in a row as the system itself follows.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    const std::string name = at.string();
    if (st.st_uid != ::geteuid()) {
      return Fail(Errorf("{} is a symbolic link of another user (uid {}); name the folder itself",
                         name, st.st_uid));
    }
    std::filesystem::path parent = at.parent_path();
    if (parent.empty()) parent = ".";
    struct stat dir {};
    if (::stat(parent.c_str(), &dir) != 0) return Fail(PathError("stat", parent, errno));
    const bool othersWrite = (dir.st_mode & 022) != 0 && (dir.st_mode & S_ISVTX) == 0;
    if ((dir.st_uid != ::geteuid() && dir.st_uid != 0) || othersWrite) {
      return Fail(
          Errorf("{} is a symbolic link in {}, which other users can change; name the "
                 "folder itself",
                 name, parent.string()));
    }
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) return Fail(PathError("readlink", at, ec.value()));
    at = (target.is_absolute() ? target : parent / target).lexically_normal();
  }
  return Fail(PathError("open", path, ELOOP));
}

}  // namespace skeldrin::base
