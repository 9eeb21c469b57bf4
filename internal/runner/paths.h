#pragma once

// Paths and folders of the runner workspace, shared with the archive extractor.

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/exec.h"

namespace skeldrin::runner::detail {

// A lexically cleaned path: repeated separators collapsed, "." elements dropped, a name followed
// by ".." removed, ".." at the root dropped, no trailing separator; "." when nothing is left.
std::string cleanPath(std::string_view path);
// The elements joined with "/" (empty ones skipped), then cleaned.
std::string joinPath(std::initializer_list<std::string_view> elems);

struct DirEntry {
  std::string name;
  bool isDir = false;  // a folder itself, not a link to one
};
// The folder's entries sorted by name; a failure to open it carries ErrNotExist when missing.
base::Result<std::vector<DirEntry>> readDir(const std::filesystem::path& dir);
// Removes the path with everything below it; a missing path is fine.
base::Status removeAll(const std::filesystem::path& path);
// removeAll, giving up between two entries once stop is requested (ErrCanceled); links are
// removed, never followed.
base::Status removeAllUntil(const std::filesystem::path& path, std::stop_token stop);
// The folder above the open folder dir, checked to be `want` (device and inode): a walk goes
// back up this way instead of holding a descriptor for every level it went down.
base::Result<base::UniqueFd> openParent(int dir, const struct stat& want);

}  // namespace skeldrin::runner::detail
