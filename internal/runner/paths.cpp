#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/runner/paths.h"

namespace skeldrin::runner::detail {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // where ".." may no longer remove anything
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/')
          --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r)
        out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elems) {
  std::string s;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!s.empty()) s.push_back('/');
    s += e;
  }
  if (s.empty()) return "";
  return cleanPath(s);
}

base::Result<std::vector<DirEntry>> readDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return base::Fail(base::PathError("open", dir, ec.value()));
  std::vector<DirEntry> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code typeEc;
    bool isDir = it->is_directory(typeEc) && !it->is_symlink(typeEc);
    out.push_back({it->path().filename().string(), isDir});
  }
  if (ec) return base::Fail(base::PathError("readdirent", dir, ec.value()));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

base::Result<base::UniqueFd> openParent(int dir, const struct stat& want) {
  base::UniqueFd up(::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!up) return base::Fail(base::Error(base::ErrnoText(errno)));
  struct stat st {};
  if (::fstat(up.Get(), &st) != 0) return base::Fail(base::Error(base::ErrnoText(errno)));
  if (st.st_dev != want.st_dev || st.st_ino != want.st_ino) {
    return base::Fail(base::Error("the folder was moved while it was walked"));
  }
  return up;
}

namespace {

// Removes every entry of the open folder that is not a folder; returns the names of the
// folders in it.
base::Result<std::vector<std::string>> removeFiles(int dirFd, const std::string& path,
                                                   const std::stop_token& stop) {
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::PathError("open", path, err));
  }
  std::vector<std::string> dirs;
  base::Status result;
  while (true) {
    if (stop.stop_requested()) {
      result = base::Fail(base::ErrCanceled);
      break;
    }
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) result = base::Fail(base::PathError("readdirent", path, errno));
      break;
    }
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      result = base::Fail(base::PathError("lstat", path + "/" + name, errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      dirs.push_back(name);
    } else if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0 && errno != ENOENT) {
      result = base::Fail(base::PathError("unlinkat", path + "/" + name, errno));
      break;
    }
  }
  ::closedir(d);
  if (!result) return base::Fail(result.error());
  return dirs;
}

// Empties the open folder (path names it in errors). The walk holds one folder open at a time,
// whatever the depth, and goes back up through "..", checked against the folder it came from.
base::Status removeBelow(int top, const std::string& path, const std::stop_token& stop) {
  base::UniqueFd cur(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (!cur) return base::Fail(base::PathError("open", path, errno));
  struct Level {
    size_t nameAt;                  // where its name starts in here
    struct stat above;              // the folder above, to come back to
    std::vector<std::string> dirs;  // folders still to remove
  };
  std::string here = path;  // the folder the walk is in
  auto first = removeFiles(cur.Get(), here, stop);
  if (!first) return base::Fail(first.error());
  std::vector<Level> levels;
  levels.push_back({here.size(), {}, std::move(*first)});
  while (true) {
    if (stop.stop_requested()) return base::Fail(base::ErrCanceled);
    Level& level = levels.back();
    if (!level.dirs.empty()) {
      const std::string name = std::move(level.dirs.back());
      level.dirs.pop_back();
      struct stat above {};
      if (::fstat(cur.Get(), &above) != 0) return base::Fail(base::PathError("stat", here, errno));
      base::UniqueFd child(
          ::openat(cur.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (errno == ENOENT) continue;
        return base::Fail(base::PathError("open", here + "/" + name, errno));
      }
      const size_t nameAt = here.size() + 1;
      here += "/" + name;
      auto dirs = removeFiles(child.Get(), here, stop);
      if (!dirs) return base::Fail(dirs.error());
      cur = std::move(child);
      levels.push_back({nameAt, above, std::move(*dirs)});
      continue;
    }
    if (levels.size() == 1) return {};
    auto up = openParent(cur.Get(), level.above);
    if (!up) return base::Fail(base::Errorf("open {}/..: {}", here, up.error()));
    cur = std::move(*up);
    const std::string name = here.substr(level.nameAt);
    if (::unlinkat(cur.Get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return base::Fail(base::PathError("unlinkat", here, errno));
    }
    here.resize(level.nameAt - 1);
    levels.pop_back();
  }
}

}  // namespace

base::Status removeAllUntil(const std::filesystem::path& path, std::stop_token stop) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(base::PathError("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    base::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return base::Fail(base::PathError("open", path, errno));
    if (auto ok = removeBelow(dir.Get(), path.string(), stop); !ok) return ok;
  }
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(AT_FDCWD, path.c_str(), flags) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("unlinkat", path, errno));
  }
  return {};
}

base::Status removeAll(const std::filesystem::path& path) {
  return removeAllUntil(path, {});
}

}  // namespace skeldrin::runner::detail
