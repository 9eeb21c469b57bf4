#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/runner/detail.h"
#include "internal/runner/fd.h"

namespace skeldrin::runner::detail {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {

std::string fileTypeText(mode_t m) {
  if (S_ISFIFO(m)) return "named pipe";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISCHR(m)) return "character device";
  if (S_ISBLK(m)) return "block device";
  return "irregular file";
}

Error errnoError(int e) {
  return Error(base::ErrnoText(e));
}

// The names in the folder, sorted byte-wise, without "." and "..".
base::Result<std::vector<std::string>> listDir(int dirFd, const std::string& shown) {
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(base::PathError("open", shown, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Fail(base::PathError("open", shown, e));
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return Fail(base::PathError("readdirent", shown, e));
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The pairs of file systems (source, destination) where a clone failed: copies between them
// copy the bytes without trying again, file after file.
class cloneFailures {
 public:
  static bool Known(dev_t src, dev_t dst) {
    std::lock_guard lock(mu_);
    return std::find(pairs_.begin(), pairs_.end(), std::pair{src, dst}) != pairs_.end();
  }
  static void Add(dev_t src, dev_t dst) {
    std::lock_guard lock(mu_);
    if (std::find(pairs_.begin(), pairs_.end(), std::pair{src, dst}) == pairs_.end()) {
      pairs_.emplace_back(src, dst);
    }
  }

 private:
  static inline std::mutex mu_;
  static inline std::vector<std::pair<dev_t, dev_t>> pairs_;
};

// Whether a failed clone says the file system cannot clone at all, rather than this file.
bool cannotClone(int err) {
  return err == EOPNOTSUPP || err == EXDEV || err == EINVAL || err == ENOTTY || err == ENOSYS;
}

// Plain byte copy from one descriptor to another; size is the source's length when it was
// looked at, so the kernel's copy stops there without a last call that copies nothing.
base::Status copyBytes(int from, int to, off_t size) {
  bool kernelCopy = true;
  off_t copied = 0;
  while (kernelCopy) {
    if (copied >= size) return {};
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EPERM) {
      kernelCopy = false;
      break;
    }
    return Fail(errnoError(errno));
  }
  std::string buf(1 << 16, '\0');
  while (true) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError(errno));
    }
    if (n == 0) return {};
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(errnoError(errno));
      }
      done += static_cast<size_t>(w);
    }
  }
}

class TreeCopy {
 public:
  TreeCopy(bool clone, int threads) : clone_(clone), threads_(threads) {}

  // Whether run made the destination folder.
  bool created() const { return created_; }

  base::Status run(const std::filesystem::path& src, const std::filesystem::path& dst) {
    UniqueFd srcRoot(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!srcRoot) return Fail(base::PathError("open", src, errno));
    std::filesystem::path parent = dst.parent_path();
    if (parent.empty()) parent = ".";
    UniqueFd dstParent(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dstParent) return Fail(base::PathError("open", parent, errno));

    struct stat st {};
    if (::fstat(srcRoot.Get(), &st) != 0) {
      return Fail(Errorf("stat {}: {}", src.string(), errnoError(errno)));
    }
    struct stat parentSt {};
    if (::fstat(dstParent.Get(), &parentSt) != 0) {
      return Fail(Errorf("stat {}: {}", parent.string(), errnoError(errno)));
    }
    srcDev_ = st.st_dev;
    dstDev_ = parentSt.st_dev;
    if (clone_ && cloneFailures::Known(srcDev_, dstDev_)) clone_ = false;
    const std::string name = dst.filename().string();
    // The copy's own folder is the user's alone, whatever the source's: a runner keeps its
    // credentials in it.
    if (::mkdirat(dstParent.Get(), name.c_str(), 0700) != 0) {
      return Fail(Errorf("mkdir {}: {}", dst.string(), errnoError(errno)));
    }
    created_ = true;
    UniqueFd dstRoot(
        ::openat(dstParent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dstRoot) return Fail(base::PathError("open", dst, errno));
    src_ = src;
    if (threads_ <= 1) return walk(srcRoot.Get(), dstRoot.Get());
    {
      std::vector<std::jthread> workers;
      for (int i = 0; i < threads_; ++i)
        workers.emplace_back([this] { work(); });
      auto walked = walk(srcRoot.Get(), dstRoot.Get());
      std::lock_guard lock(mu_);
      if (!walked && !failed_) {
        failed_ = true;
        err_ = walked.error();
      }
      walked_ = true;
      cv_.notify_all();
    }  // the workers finish what is queued
    if (failed_) return Fail(err_);
    return {};
  }

 private:
  // Both folders of one level, shared by the files queued from it.
  struct FolderPair {
    FolderPair(TreeCopy* owner, int src, int dst)
        : owner(owner),
          src(::fcntl(src, F_DUPFD_CLOEXEC, 0)),
          dst(::fcntl(dst, F_DUPFD_CLOEXEC, 0)) {}
    ~FolderPair() { owner->releaseFolder(); }
    FolderPair(const FolderPair&) = delete;
    FolderPair& operator=(const FolderPair&) = delete;
    TreeCopy* owner;
    UniqueFd src, dst;
  };

  // The walk holds one folder of each side open, whatever the depth, and goes back up through
  // "..", checked against the folder it came from.
  base::Status walk(int srcRoot, int dstRoot) {
    UniqueFd src(::fcntl(srcRoot, F_DUPFD_CLOEXEC, 0));
    UniqueFd dst(::fcntl(dstRoot, F_DUPFD_CLOEXEC, 0));
    if (!src || !dst) return Fail(base::PathError("open", src_, errno));
    struct Level {
      size_t relSize = 0;  // the length of its path relative to the root
      std::vector<std::string> names;
      size_t next = 0;
      // The folders to come back to.
      struct stat srcAbove {};
      struct stat dstAbove {};
      std::shared_ptr<FolderPair> shared;  // for the workers
    };
    auto names = listDir(src.Get(), src_.string());
    if (!names) return Fail(names.error());
    std::string here;  // the folder the walk is in, relative to the root
    std::vector<Level> levels(1);
    levels.back().names = std::move(*names);
    while (true) {
      Level& level = levels.back();
      if (level.next == level.names.size()) {
        if (levels.size() == 1) return {};
        auto srcUp = openParent(src.Get(), level.srcAbove);
        if (!srcUp) return Fail(Errorf("open {}/..: {}", here, srcUp.error()));
        auto dstUp = openParent(dst.Get(), level.dstAbove);
        if (!dstUp) return Fail(Errorf("open {}/..: {}", here, dstUp.error()));
        src = std::move(*srcUp);
        dst = std::move(*dstUp);
        levels.pop_back();
        here.resize(levels.back().relSize);
        continue;
      }
      const std::string& name = level.names[level.next++];
      const std::string rel = here.empty() ? name : here + "/" + name;
      struct stat st {};
      if (::fstatat(src.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(Errorf("stat {}: {}", rel, errnoError(errno)));
      }
      const mode_t perm = st.st_mode & 0777;
      if (S_ISDIR(st.st_mode)) {
        if (::mkdirat(dst.Get(), name.c_str(), perm | 0700) != 0) {
          return Fail(Errorf("mkdir {}: {}", rel, errnoError(errno)));
        }
        Level below;
        below.relSize = rel.size();
        if (::fstat(src.Get(), &below.srcAbove) != 0 || ::fstat(dst.Get(), &below.dstAbove) != 0) {
          return Fail(Errorf("stat {}: {}", here, errnoError(errno)));
        }
        UniqueFd from(
            ::openat(src.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!from) return Fail(base::PathError("open", src_ / rel, errno));
        UniqueFd to(
            ::openat(dst.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!to) return Fail(Errorf("mkdir {}: {}", rel, errnoError(errno)));
        auto list = listDir(from.Get(), (src_ / rel).string());
        if (!list) return Fail(list.error());
        below.names = std::move(*list);
        // The workers keep this level's pair only for the files already queued.
        level.shared.reset();
        src = std::move(from);
        dst = std::move(to);
        here = rel;
        levels.push_back(std::move(below));
      } else if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
        ssize_t n = ::readlinkat(src.Get(), name.c_str(), target.data(), target.size());
        if (n < 0) return Fail(Errorf("readlink {}: {}", rel, errnoError(errno)));
        target.resize(static_cast<size_t>(n));
        if (::symlinkat(target.c_str(), dst.Get(), name.c_str()) != 0) {
          return Fail(Errorf("symlink {}: {}", rel, errnoError(errno)));
        }
      } else if (!S_ISREG(st.st_mode)) {
        return Fail(Errorf("unsupported file type at {}: {}", rel, fileTypeText(st.st_mode)));
      } else if (threads_ > 1) {
        if (auto ok = queueFile(src.Get(), dst.Get(), level.shared, name, rel, perm, st.st_size);
            !ok) {
          return ok;
        }
      } else if (auto ok = copyFile(src.Get(), dst.Get(), name, rel, perm, st.st_size); !ok) {
        return ok;
      }
    }
  }

  // A file for the workers, with its own handles on both folders so that the walk can go on.
  struct fileJob {
    std::shared_ptr<FolderPair> dirs;
    std::string name, rel;
    mode_t perm;
    off_t size;
  };

  // At most this many folders are held open for queued files, so that a tree of many small
  // folders does not hold a pair of descriptors for each.
  static constexpr int kHeldFolders = 16;

  void releaseFolder() {
    std::lock_guard lock(mu_);
    --heldFolders_;
    cv_.notify_all();
  }

  base::Status queueFile(int srcDir, int dstDir, std::shared_ptr<FolderPair>& shared,
                         const std::string& name, const std::string& rel, mode_t perm, off_t size) {
    std::unique_lock lock(mu_);
    // Bounded, so that the open handles stay few.
    cv_.wait(lock, [&] {
      return failed_ || (jobs_.size() < 256 && (shared || heldFolders_ < kHeldFolders));
    });
    if (failed_) return Fail(err_);
    if (!shared) {
      ++heldFolders_;
      lock.unlock();
      shared = std::make_shared<FolderPair>(this, srcDir, dstDir);
      if (!shared->src || !shared->dst) return Fail(Errorf("open {}: {}", rel, errnoError(errno)));
      lock.lock();
    }
    jobs_.push_back({shared, name, rel, perm, size});
    cv_.notify_all();
    return {};
  }

  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return failed_ || walked_ || !jobs_.empty(); });
      if (failed_ || jobs_.empty()) return;
      std::optional<fileJob> job = std::move(jobs_.front());
      jobs_.pop_front();
      cv_.notify_all();
      lock.unlock();
      auto ok = copyFile(job->dirs->src.Get(), job->dirs->dst.Get(), job->name, job->rel, job->perm,
                         job->size);
      job.reset();  // may let go of a folder pair, which takes the lock
      lock.lock();
      if (!ok && !failed_) {
        failed_ = true;
        err_ = ok.error();
        cv_.notify_all();
      }
    }
  }

  base::Status copyFile(int srcDir, int dstDir, const std::string& name, const std::string& rel,
                        mode_t perm, off_t size) {
    UniqueFd from(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) return Fail(Errorf("open {}: {}", rel, errnoError(errno)));
    UniqueFd to(
        ::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to) return Fail(Errorf("create {}: {}", rel, errnoError(errno)));
    // A clone shares the source's blocks; where the file system cannot, the bytes are copied.
    bool cloned = false;
    if (clone_.load(std::memory_order_relaxed)) {
      cloned = ::ioctl(to.Get(), FICLONE, from.Get()) == 0;
      if (!cloned && cannotClone(errno)) {
        clone_.store(false, std::memory_order_relaxed);
        cloneFailures::Add(srcDev_, dstDev_);
      }
    }
    if (!cloned) {
      if (auto ok = copyBytes(from.Get(), to.Get(), size); !ok) {
        to.Reset();
        return Fail(Errorf("copy {}: {}", rel, ok.error()));
      }
    }
    if (to.Reset() != 0) return Fail(Errorf("close {}: {}", rel, errnoError(errno)));
    if (::fchmodat(dstDir, name.c_str(), perm, 0) != 0) {
      return Fail(Errorf("chmod {}: {}", rel, errnoError(errno)));
    }
    return {};
  }

  std::atomic<bool> clone_;  // cleared by the first file the file system cannot clone
  int threads_;
  dev_t srcDev_ = 0;
  dev_t dstDev_ = 0;
  bool created_ = false;
  std::filesystem::path src_;

  std::mutex mu_;  // guards the queue and the outcome
  std::condition_variable cv_;
  std::deque<fileJob> jobs_;
  int heldFolders_ = 0;
  bool walked_ = false;
  bool failed_ = false;
  Error err_;
};

}  // namespace

base::Status copyTree(const std::filesystem::path& src, const std::filesystem::path& dst) {
  return TreeCopy(false, 1).run(src, dst);
}

base::Status copyDist(const std::filesystem::path& src, const std::filesystem::path& dst,
                      int threads) {
  TreeCopy cloning(true, threads);
  auto cloned = cloning.run(src, dst);
  if (cloned || !cloning.created()) return cloned;
  std::error_code ec;
  std::filesystem::remove_all(dst, ec);
  if (ec) {
    return Fail(Errorf("clone copy failed ({}) and cleanup failed: {}", cloned.error().Text(),
                       base::PathError("remove", dst, ec.value())));
  }
  return copyTree(src, dst);
}

}  // namespace skeldrin::runner::detail
