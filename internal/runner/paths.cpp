/*
 * Cleans and joins paths as plain text, lists folders, and removes whole trees. The text functions
 * never touch the disk, so they do not know about symbolic links. Removal works through open
 * folder descriptors instead of long path strings: it looks at the top path, empties it in a loop
 * that goes down and back up, and then removes the top itself. A name that has already vanished
 * counts as removed.
 */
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
  // For "a/b/../../.." out goes "a/b", "a", "", and then "..", with dotdot moved to 2 so that a
  // further ".." is added and does not cancel this one.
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
      // Reading path[r + 1] in the condition is in range, because a "." at the very end was taken
      // by the branch before.
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/')
          --w;
        // Cuts the last element together with the slash before it; for a rooted path the leading
        // "/" stays, as w stops at 1.
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A rooted result of just "/" already ends in its separator and gets no second one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r)
        out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// A later element that starts with "/" does not start over: "a" and "/b" give "a/b". With nothing
// but empty elements the result is "", not the "." of cleanPath.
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
  // A failed increment turns the iterator into the end iterator, so the loop stops by itself and
  // ec has to be looked at afterwards.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code typeEc;
    // is_directory follows links, so a link to a folder has to be ruled out separately. An entry
    // whose type cannot be read counts as no folder.
    bool isDir = it->is_directory(typeEc) && !it->is_symlink(typeEc);
    out.push_back({it->path().filename().string(), isDir});
  }
  if (ec) return base::Fail(base::PathError("readdirent", dir, ec.value()));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

namespace {

// Empties the open folder (path names it in errors); the folder's own fd is left open. One
// folder is open at a time, however deep the tree: a tree deeper than the open files allowed
// goes too.
base::Status removeBelow(int dirFd, const std::string& path, const std::stop_token& stop) {
  // A duplicate, because cur is closed whenever it moves to another folder, and the caller's
  // descriptor must survive that.
  base::UniqueFd cur(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return base::Fail(base::PathError("open", path, errno));
  std::vector<std::string> down;  // the folders from dirFd to cur
  auto shown = [&](const std::string& name) {
    std::string out = path;
    for (const std::string& n : down)
      out += "/" + n;
    return name.empty() ? out : out + "/" + name;
  };
  while (true) {
    // Opened anew for each scan: a duplicate would share its read position with cur, and a folder
    // returned to must be read from its start. From fdopendir on, closedir closes this descriptor.
    int fd = ::openat(cur.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::PathError("open", shown(""), errno));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("open", shown(""), err));
    }
    // Files go at once; the first folder found is entered.
    base::Status result;
    std::string folder;
    while (true) {
      if (stop.stop_requested()) {
        result = base::Fail(base::ErrCanceled);
        break;
      }
      // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
      // them apart.
      errno = 0;
      const dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) result = base::Fail(base::PathError("readdirent", shown(""), errno));
        break;
      }
      const std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Does not follow links, so a link to a folder is unlinked below like a file and its target
      // is left alone.
      if (::fstatat(cur.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        result = base::Fail(base::PathError("lstat", shown(name), errno));
        break;
      }
      if (S_ISDIR(st.st_mode)) {
        folder = name;
        break;
      }
      if (::unlinkat(cur.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        result = base::Fail(base::PathError("unlinkat", shown(name), errno));
        break;
      }
    }
    ::closedir(d);
    if (!result) return result;
    if (!folder.empty()) {
      // O_NOFOLLOW makes this fail if the name has become a link since it was looked at.
      base::UniqueFd child(
          ::openat(cur.Get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return base::Fail(base::PathError("open", shown(folder), errno));
      cur = std::move(child);
      down.push_back(folder);
      continue;
    }
    // cur is empty: back up and remove it.
    if (down.empty()) return {};
    // The descriptors of outer folders were closed on the way down, so the way back leads through
    // "..".
    base::UniqueFd parent(::openat(cur.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return base::Fail(base::PathError("open", shown(".."), errno));
    cur = std::move(parent);
    // Taken off down before the unlink, so that shown(name) gives the right path: with "a/b" still
    // listed it would end in "a/b/b".
    const std::string name = std::move(down.back());
    down.pop_back();
    if (::unlinkat(cur.Get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return base::Fail(base::PathError("unlinkat", shown(name), errno));
    }
  }
}

}  // namespace

// A path that does not exist is a success, and a link is removed without touching its target. A
// stop is noticed between entries and gives ErrCanceled with the tree partly removed; a later call
// carries on with what is left. For a path that is not a folder the stop is not looked at.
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

// An empty stop token never reports a request, so this runs to its end or to the first error.
base::Status removeAll(const std::filesystem::path& path) {
  return removeAllUntil(path, {});
}

}  // namespace skeldrin::runner::detail
