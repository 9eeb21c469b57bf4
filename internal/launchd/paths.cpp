/*
 * Creates a folder chain by recursion: the parent is made first, so each mkdir finds its parent in
 * place.
 */
#include "internal/launchd/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "internal/base/file.h"

namespace skeldrin::launchd::detail {

base::Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::PathError("mkdir", path, ENOTDIR));
  }
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/')
    p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (auto st2 = mkdirAll(std::string(p.substr(0, slash)), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may create the folder between the stat above and mkdir; EEXIST then counts
    // as success, provided that what now exists is a folder.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::PathError("mkdir", path, err));
  }
  return {};
}

}  // namespace skeldrin::launchd::detail
