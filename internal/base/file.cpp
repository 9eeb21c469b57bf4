/*
 * Reads and writes whole files with POSIX calls and turns errno into errors that carry a readable
 * text and, for common causes, a sentinel to match with Is. ReadFile passes through OpenRegular,
 * which admits only regular files, then ReadBounded and ReadAll, which limit how much is read.
 * WriteFileAtomic fills a temporary file beside the target and renames it into place, so a reader
 * that opens the path gets the old content or the new, not a mixture.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/random.h"

namespace skeldrin::base {

const Error ErrNotExist("file does not exist");
const Error ErrExist("file already exists");
const Error ErrPermission("permission denied");
const Error ErrTooLarge("file is too large");

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lower-cases "No such file or directory" so that it reads well after a colon, but leaves a text
  // starting with two capitals, such as an acronym, alone. The casts matter because isupper and
  // tolower are undefined for negative char values.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

// ENOENT on opening /x gives "open /x: no such file or directory" with ErrNotExist as its cause.
// An errno without a sentinel yields the text alone.
Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path.string(), ErrnoText(err));
  const Error* sentinel = nullptr;
  if (err == ENOENT) sentinel = &ErrNotExist;
  if (err == EEXIST) sentinel = &ErrExist;
  if (err == EACCES || err == EPERM) sentinel = &ErrPermission;
  if (!sentinel) return Error(std::move(text));
  return Error::WithCauses(std::move(text), {*sentinel});
}

Result<std::string> ReadFile(const std::filesystem::path& path, FileBytes max) {
  struct stat st {};
  auto fd = OpenRegular(path, st);
  if (!fd) return Fail(fd.error());
  // The limit applies to the bytes actually read, not to st.st_size, so a file that grows after
  // the open is still bounded.
  return ReadBounded(fd->Get(), path, max.max);
}

Result<std::string> ReadAll(int fd, const std::filesystem::path& path, size_t limit) {
  std::string out;
  char buf[65536];
  // Runs until the limit is passed, not just met, so that a caller can tell "too large" from
  // "exactly full". With a limit of 4096 and a 1 MiB file, one read can bring 65536 bytes and the
  // loop stops. The result may exceed the limit by up to one buffer.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

std::string fileKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a named pipe";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default:
      return "not a regular file";
  }
}

}  // namespace

Result<UniqueFd> OpenRegular(const std::filesystem::path& path, struct stat& st) {
  // O_NONBLOCK keeps the open of a named pipe without a writer from hanging, so the type check
  // below gets its turn. O_NOCTTY stops a terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Fail(PathError("open", path, errno));
  // Asks the open descriptor, not the path, so the file checked is the file later read even if the
  // path is replaced in between.
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(
        Error(fmt::format("{} is {}, not a regular file", path.string(), fileKind(st.st_mode))));
  }
  return fd;
}

Result<std::string> ReadBounded(int fd, const std::filesystem::path& path, size_t limit) {
  auto data = ReadAll(fd, path, limit);
  if (data && data->size() > limit) {
    return Fail(Error::WithCauses(
        fmt::format("{} is larger than {}", path.string(), FormatSize(limit)), {ErrTooLarge}));
  }
  return data;
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       WriteOptions opts) {
  mode_t mode = opts.mode;
  if (opts.keepExistingMode) {
    struct stat st {};
    // The mask drops the file type and keeps the permission, set-id and sticky bits. When the
    // target does not exist yet, opts.mode stands.
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  std::filesystem::path dir = path.parent_path();
  // A bare file name has no parent part, and an empty path could not be opened for the sync at the
  // end.
  if (dir.empty()) dir = ".";
  auto suffix = RandomHex(6);
  if (!suffix) return Fail(Errorf("create temporary file: {}", suffix.error()));
  // Same folder as the target, because rename cannot cross file systems. For "conf" the name is
  // ".conf.tmp-" plus the suffix.
  std::filesystem::path tmp =
      dir / std::string(".").append(path.filename().string()).append(".tmp-").append(*suffix);
  // O_EXCL refuses a name that already exists, and 0600 keeps the file private until fchmod sets
  // the final mode.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("create temporary file", tmp, errno));
  // The error number arrives by value, so close and unlink cannot overwrite it before the message
  // is built.
  auto fail = [&](std::string_view op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(PathError(op, tmp, e));
  };
  // The umask must not decide the final mode.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the new name on
  // incomplete content.
  if (opts.durable && ::fsync(fd) != 0) return fail("sync", errno);
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", path, e));
  }
  if (!opts.durable) return {};
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace skeldrin::base
