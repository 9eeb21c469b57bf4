#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "internal/base/dir.h"
#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/runner/detail.h"
#include "internal/runner/fd.h"
#include "internal/runner/workspace.h"

namespace skeldrin::runner {

using base::Errorf;
using base::Fail;
using detail::joinPath;

namespace {

// Allocated bytes of everything below the open folder; entries that vanish meanwhile count 0.
uint64_t allocatedBelow(int dirFd) {
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  uint64_t sum = 0;
  while (dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    sum += static_cast<uint64_t>(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode)) continue;
    detail::UniqueFd sub(
        ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) sum += allocatedBelow(sub.Get());
  }
  ::closedir(d);
  return sum;
}

}  // namespace

base::Result<std::string> Workspace::setAside(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(base::PathError("lstat", path, errno));
  }
  const std::string removing = joinPath({dataDir.string(), kRemovingDir});
  if (auto ok = base::MkdirPrivate(removing); !ok) return Fail(ok.error());
  const std::string name = path.substr(path.rfind('/') + 1);
  for (int attempt = 0;; ++attempt) {
    auto suffix = base::RandomHex(4);
    if (!suffix) return Fail(suffix.error());
    const std::string to = joinPath({removing, name + "-" + *suffix});
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return to;
    }
    if (errno == EXDEV) {
      // Not the same file system after all: removed in place, as one step cannot move it.
      if (auto ok = detail::removeAll(path); !ok) return Fail(ok.error());
      return std::string();
    }
    if (errno != EEXIST || attempt >= 100) return Fail(base::PathError("rename", path, errno));
  }
}

void Workspace::queueRemoval(std::string path) {
  std::lock_guard lock(removeMu);
  removals.push_back(std::move(path));
  if (!remover.joinable()) {
    remover = std::jthread([this](std::stop_token stop) { removeLoop(stop); });
  }
  removeCv.notify_one();
}

void Workspace::removeLoop(std::stop_token stop) {
  std::unique_lock lock(removeMu);
  while (true) {
    removeCv.wait(lock, stop, [&] { return !removals.empty(); });
    // What is still aside at stop is swept by the next start.
    if (stop.stop_requested() || removals.empty()) return;
    std::string path = std::move(removals.front());
    removals.pop_front();
    removalBusy = true;
    lock.unlock();
    auto ok = removeAside(path, stop);
    lock.lock();
    removalBusy = false;
    if (!ok) stuck.insert(path.substr(path.rfind('/') + 1));
    removeCv.notify_all();
  }
}

Workspace::~Workspace() {
  installCtx.second();
  if (installer.joinable()) installer.join();
  std::unique_lock lock(removeMu);
  if (!remover.joinable()) return;
  // A copy is removed in a moment on a healthy disk; a slow one must not hold up the stop.
  removeCv.wait_for(lock, removalsAtStop, [&] { return removals.empty() && !removalBusy; });
  lock.unlock();
  remover.request_stop();
  remover.join();
}

uint64_t Workspace::FreeingBytes() {
  const std::string removing = joinPath({dataDir.string(), kRemovingDir});
  detail::UniqueFd root(::open(removing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return 0;
  auto entries = detail::readDir(removing);
  if (!entries) return 0;
  std::set<std::string> skip;
  {
    std::lock_guard lock(removeMu);
    skip = stuck;
  }
  uint64_t sum = 0;
  for (const auto& e : *entries) {
    if (skip.contains(e.name)) continue;
    struct stat st {};
    if (::fstatat(root.Get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    sum += static_cast<uint64_t>(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode)) continue;
    detail::UniqueFd sub(
        ::openat(root.Get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) sum += allocatedBelow(sub.Get());
  }
  return sum;
}

uint64_t Workspace::CopyBytes(const std::string& distDir) {
  const std::string dist = detail::cleanPath(distDir);
  {
    std::lock_guard lock(spareMu);
    if (auto it = copyBytes.find(dist); it != copyBytes.end()) return it->second;
  }
  // A complete distribution does not change: walked once.
  detail::UniqueFd root(::open(dist.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return 0;
  const uint64_t bytes = allocatedBelow(root.Get());
  std::lock_guard lock(spareMu);
  copyBytes[dist] = bytes;
  return bytes;
}

void Workspace::sweepAside() {
  // A copy a crash interrupted, and a spare no one knows the source of, are set aside like an old
  // copy; then everything aside is removed.
  for (const char* dir : {kCopyingDir, kSpareDir}) {
    const std::string parent = joinPath({dataDir.string(), dir});
    if (auto entries = detail::readDir(parent); entries) {
      for (const auto& e : *entries) {
        // One that cannot be moved stays for the next start.
        if (auto moved = setAside(joinPath({parent, e.name})); !moved) continue;
      }
    }
  }
  const std::string removing = joinPath({dataDir.string(), kRemovingDir});
  if (auto entries = detail::readDir(removing); entries) {
    for (const auto& e : *entries)
      queueRemoval(joinPath({removing, e.name}));
  }
}

}  // namespace skeldrin::runner
