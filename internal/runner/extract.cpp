#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file.h"
#include "internal/runner/extract.h"
#include "internal/runner/fd.h"
#include "internal/runner/paths.h"

namespace skeldrin::runner::detail {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Quote;

const Error ErrPastLimit("archive past a limit");
const Error ErrBadArchive("archive refused");

namespace {

// Carried by a failure of this machine rather than of the archive: the same archive may pass
// once the machine has room again.
const Error errMachine("machine failure");

bool machineErrno(int e) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EROFS:
    case EACCES:
    case EPERM:
    case EAGAIN:
    case EBUSY:
    case ETXTBSY:
    case EINTR:
      return true;
    default:
      return false;
  }
}

Error sysError(std::string_view op, const std::filesystem::path& path, int e) {
  Error err = base::PathError(op, path, e);
  if (!machineErrno(e)) return err;
  return Error::WithCauses(err.Text(), {err, errMachine});
}

Error archiveError(archive* a) {
  const char* s = archive_error_string(a);
  Error err(s ? s : "unknown archive failure");
  if (!machineErrno(archive_errno(a))) return err;
  return Error::WithCauses(err.Text(), {err, errMachine});
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The gzip layer under the tar reader, read to its very end: every member's checksum and length
// are checked (the tar reader's own gzip support never looks at them), and what it hands on is
// counted, so that the tar stream's end can be checked once the reader stops. Everything it
// inflates counts against the bound, whether it lands in a file or the tar reader reads past it
// (a body the reader skips, a special header), and the stream stops as soon as it passes.
class GzipSource {
 public:
  // most: the most bytes it may inflate to, zero for no bound; tooMuch is the failure past it.
  GzipSource(int fd, std::filesystem::path path, uint64_t most, Error tooMuch)
      : fd_(fd),
        path_(std::move(path)),
        in_(1 << 16, '\0'),
        out_(1 << 16, '\0'),
        most_(most),
        tooMuch_(std::move(tooMuch)) {
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipSource() { inflateEnd(&z_); }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // The next piece of the uncompressed stream; empty at its end. A failure is kept (failure()).
  base::Result<std::string_view> next() {
    auto piece = inflateNext();
    if (!piece) failure_ = piece.error();
    return piece;
  }

  // Why the stream failed; empty while it has not.
  const Error& failure() const { return failure_; }

  // Reads what is left, to the end of the last member; false once the total passes most.
  base::Result<bool> drain(uint64_t most) {
    while (total_ <= most) {
      auto piece = next();
      if (!piece) return Fail(piece.error());
      if (piece->empty()) return true;
    }
    return false;
  }

  uint64_t total() const { return total_; }
  // How many bytes at the end of what was handed on so far are zero.
  uint64_t trailingZeros() const { return zeros_; }

 private:
  base::Result<std::string_view> inflateNext() {
    if (!ok_) return Fail(Error::WithCauses("gzip stream: out of memory", {errMachine}));
    while (!ended_) {
      if (z_.avail_in == 0) {
        ssize_t n = ::read(fd_, in_.data(), in_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return Fail(sysError("read", path_, errno));
        }
        if (n == 0) {
          if (betweenMembers_) {
            ended_ = true;
            break;
          }
          return Fail(Error("gzip stream: cut short"));
        }
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(n);
      }
      if (betweenMembers_) {
        // Another member follows; anything else there is not gzip.
        inflateReset(&z_);
        betweenMembers_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int r = inflate(&z_, Z_NO_FLUSH);
      const size_t got = out_.size() - z_.avail_out;
      if (r == Z_STREAM_END) {
        betweenMembers_ = true;
      } else if (r == Z_MEM_ERROR) {
        return Fail(Error::WithCauses("gzip stream: out of memory", {errMachine}));
      } else if ((r != Z_OK && r != Z_BUF_ERROR) || (r == Z_BUF_ERROR && z_.avail_in > 0)) {
        return Fail(Errorf("gzip stream: {}", z_.msg ? z_.msg : "corrupt"));
      }
      if (got > 0) {
        count(std::string_view(out_.data(), got));
        if (most_ != 0 && total_ > most_) return Fail(tooMuch_);
        return std::string_view(out_.data(), got);
      }
    }
    return std::string_view();
  }

  void count(std::string_view piece) {
    total_ += piece.size();
    size_t last = piece.find_last_not_of('\0');
    zeros_ = last == std::string_view::npos ? zeros_ + piece.size() : piece.size() - last - 1;
  }

  int fd_;
  std::filesystem::path path_;
  std::string in_, out_;
  z_stream z_{};
  bool ok_ = false;
  bool betweenMembers_ = false;  // a member ended; the input may end here
  bool ended_ = false;
  uint64_t most_;
  Error tooMuch_;
  Error failure_;
  uint64_t total_ = 0;
  uint64_t zeros_ = 0;
};

// Hands the gzip layer's output to the tar reader; a failure of this machine stays one.
la_ssize_t feedTar(archive* a, void* source, const void** buf) {
  auto piece = static_cast<GzipSource*>(source)->next();
  if (!piece) {
    archive_set_error(a, base::Is(piece.error(), errMachine) ? EIO : EILSEQ, "%s",
                      piece.error().Text().c_str());
    return ARCHIVE_FATAL;
  }
  *buf = piece->data();
  return static_cast<la_ssize_t>(piece->size());
}

// The folder part and the last element of a cleaned relative path.
std::pair<std::string, std::string> splitRel(const std::string& rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::vector<std::string> elements(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Whether a cleaned entry path keeps the bounds every archive keeps.
base::Status withinBounds(const std::string& rel, std::string_view what) {
  if (static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')) + 1 > kMaxEntryDepth) {
    return Fail(Error::WithCauses(
        fmt::format("{} is more than {} folders deep", what, kMaxEntryDepth), {ErrPastLimit}));
  }
  if (rel.size() > kMaxEntryPathBytes) {
    return Fail(Error::WithCauses(
        fmt::format("{} is longer than {} bytes", what, kMaxEntryPathBytes), {ErrPastLimit}));
  }
  return {};
}

// A symbolic link made by the extraction, checked once every entry is in place.
struct MadeLink {
  std::string entry;  // raw entry name
  std::string rel;
  std::string target;
};

// Extracts entries below one root folder. Every path is walked one element at a time from the
// root's descriptor without following symbolic links, so no entry is ever written through a link
// that an earlier entry (or anyone else) placed in the tree.
class Extractor {
 public:
  // maxBytes: the most the files may hold together (their holes too), zero for none; tooMuch is
  // the failure past it.
  Extractor(UniqueFd root, std::filesystem::path rootPath, uint64_t maxBytes, Error tooMuch)
      : root_(std::move(root)),
        rootPath_(std::move(rootPath)),
        maxBytes_(maxBytes),
        tooMuch_(std::move(tooMuch)) {}

  base::Status entry(archive* a, archive_entry* e, std::string_view rawName);
  base::Status checkLinks() const;

 private:
  std::string full(std::string_view rel) const {
    return rel.empty() ? rootPath_.string() : (rootPath_ / std::string(rel)).string();
  }

  // The folder at rel (the root for ""), made with its parents (mode 0700: the
  // archive's own entry for a folder sets its mode) when create is set.
  base::Result<UniqueFd> openDir(const std::string& rel, bool create) const;
  // The parent folder of rel (made when missing) with rel's last element cleared away, unless a
  // folder is there.
  base::Result<std::pair<UniqueFd, std::string>> prepareTarget(const std::string& rel) const;
  base::Status writeFile(archive* a, int dir, const std::string& name, const std::string& rel,
                         mode_t mode);
  // Whether the link at rel with the given target resolves, through the links in the tree, to a
  // place outside the root.
  base::Status resolvesInside(const std::string& rel, const std::string& target) const;

  UniqueFd root_;
  std::filesystem::path rootPath_;
  uint64_t maxBytes_;
  Error tooMuch_;
  uint64_t written_ = 0;
  std::vector<MadeLink> links_;
  // The regular files placed so far, by path: only these may be named by a hard link.
  std::map<std::string, std::pair<dev_t, ino_t>> files_;
};

base::Result<UniqueFd> Extractor::openDir(const std::string& rel, bool create) const {
  UniqueFd cur(::fcntl(root_.Get(), F_DUPFD_CLOEXEC, 0));
  if (!cur) return Fail(sysError("open", rootPath_, errno));
  std::string walked;
  for (const std::string& elem : elements(rel)) {
    walked = walked.empty() ? elem : walked + "/" + elem;
    int fd = ::openat(cur.Get(), elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.Get(), elem.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(sysError("mkdir", full(walked), errno));
      }
      fd = ::openat(cur.Get(), elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int e = errno;
      struct stat st {};
      if ((e == ELOOP || e == ENOTDIR) &&
          ::fstatat(cur.Get(), elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return Fail(Errorf("{} is a symbolic link; not following it", full(walked)));
      }
      return Fail(sysError(create ? "mkdir" : "open", full(walked), e));
    }
    cur = UniqueFd(fd);
  }
  return cur;
}

base::Result<std::pair<UniqueFd, std::string>> Extractor::prepareTarget(
    const std::string& rel) const {
  if (rel.empty()) return Fail(Error("a directory already exists at this path"));
  auto [dir, name] = splitRel(rel);
  auto parent = openDir(dir, true);
  if (!parent) return Fail(Errorf("mkdir parent: {}", parent.error()));
  struct stat st {};
  if (::fstatat(parent->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::pair{std::move(*parent), name};
    return Fail(Errorf("lstat: {}", sysError("lstat", full(rel), errno)));
  }
  if (S_ISDIR(st.st_mode)) return Fail(Error("a directory already exists at this path"));
  if (::unlinkat(parent->Get(), name.c_str(), 0) != 0) {
    return Fail(Errorf("replace existing entry: {}", sysError("remove", full(rel), errno)));
  }
  return std::pair{std::move(*parent), name};
}

base::Status Extractor::writeFile(archive* a, int dir, const std::string& name,
                                  const std::string& rel, mode_t mode) {
  UniqueFd fd(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(Errorf("create file: {}", sysError("open", full(rel), errno)));
  std::string buf(1 << 16, '\0');
  while (true) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) {
      fd.Reset();
      return Fail(Errorf("write file: {}", archiveError(a)));
    }
    if (n == 0) break;
    written_ += static_cast<uint64_t>(n);
    if (maxBytes_ != 0 && written_ > maxBytes_) {
      // Checked before the bytes reach the disk: a small archive can unpack to gigabytes.
      fd.Reset();
      return Fail(tooMuch_);
    }
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(fd.Get(), buf.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        fd.Reset();
        return Fail(Errorf("write file: {}", sysError("write", full(rel), e)));
      }
      done += static_cast<size_t>(w);
    }
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    int e = errno;
    fd.Reset();
    return Fail(Errorf("write file: {}", sysError("stat", full(rel), e)));
  }
  files_[rel] = {st.st_dev, st.st_ino};
  if (fd.Reset() != 0) {
    return Fail(Errorf("close file: {}", sysError("close", full(rel), errno)));
  }
  if (::fchmodat(dir, name.c_str(), mode, 0) != 0) {
    return Fail(Errorf("chmod file: {}", sysError("chmod", full(rel), errno)));
  }
  return {};
}

char typeFlag(archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return '1';
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return '0';
    case AE_IFLNK:
      return '2';
    case AE_IFCHR:
      return '3';
    case AE_IFBLK:
      return '4';
    case AE_IFDIR:
      return '5';
    case AE_IFIFO:
      return '6';
    default:
      return '?';
  }
}

template <class F>
int retryEINTR(F f) {
  int r;
  do {
    r = f();
  } while (r != 0 && errno == EINTR);
  return r;
}

base::Status Extractor::entry(archive* a, archive_entry* e, std::string_view rawName) {
  auto relOr = safeRel(rawName);
  if (!relOr) return Fail(relOr.error());
  const std::string rel = *relOr;
  if (auto ok = withinBounds(rel, "path"); !ok) return ok;
  const mode_t perm = archive_entry_perm(e) & 0777;
  const char flag = typeFlag(e);
  switch (flag) {
    case '0': {
      auto target = prepareTarget(rel);
      if (!target) return Fail(target.error());
      // Owner read, as folders keep owner access: a file its owner cannot read cannot be
      // copied into a slot.
      return writeFile(a, target->first.Get(), target->second, rel, perm | 0400);
    }
    case '1': {
      const char* linkRaw = archive_entry_hardlink(e);
      auto linkRel = safeRel(linkRaw);
      if (!linkRel || linkRel->empty()) {
        return Fail(Errorf("invalid hardlink target {}", Quote(linkRaw)));
      }
      if (auto ok = withinBounds(*linkRel, "hardlink target"); !ok) return ok;
      auto [srcDir, srcName] = splitRel(*linkRel);
      auto src = openDir(srcDir, false);
      if (!src) return Fail(Errorf("hardlink: {}", src.error()));
      // Only a file this archive placed, still in place: a link to a folder, a symbolic link or
      // anything else would make the tree more than what the archive holds.
      struct stat st {};
      auto placed = files_.find(*linkRel);
      if (placed == files_.end() ||
          ::fstatat(src->Get(), srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode) || placed->second != std::pair{st.st_dev, st.st_ino}) {
        return Fail(Errorf("hardlink target {} is not a file placed before it", Quote(linkRaw)));
      }
      auto target = prepareTarget(rel);
      if (!target) return Fail(target.error());
      if (retryEINTR([&] {
            return ::linkat(src->Get(), srcName.c_str(), target->first.Get(),
                            target->second.c_str(), 0);
          }) != 0) {
        return Fail(Errorf("hardlink: {}", sysError("link", full(rel), errno)));
      }
      files_[rel] = placed->second;
      return {};
    }
    case '2': {
      const char* l = archive_entry_symlink(e);
      std::string link = l ? l : "";
      if (link.size() > kMaxEntryPathBytes) {
        return Fail(Error::WithCauses(
            fmt::format("symlink target is longer than {} bytes", kMaxEntryPathBytes),
            {ErrPastLimit}));
      }
      if (link.starts_with("/")) {
        return Fail(Errorf("absolute symlink target {} not allowed", Quote(link)));
      }
      auto dir = splitRel(rel).first;
      auto resolved = safeRel(joinPath({dir.empty() ? "." : dir, link}));
      if (!resolved) return Fail(Errorf("symlink target {}: {}", Quote(link), resolved.error()));
      auto target = prepareTarget(rel);
      if (!target) return Fail(target.error());
      if (retryEINTR([&] {
            return ::symlinkat(link.c_str(), target->first.Get(), target->second.c_str());
          }) != 0) {
        return Fail(Errorf("symlink: {}", sysError("symlink", full(rel), errno)));
      }
      links_.push_back({std::string(rawName), rel, link});
      return {};
    }
    case '5': {
      auto dir = openDir(rel, true);
      if (!dir) return Fail(Errorf("mkdir: {}", dir.error()));
      if (::fchmod(dir->Get(), perm | 0700) != 0) {
        return Fail(Errorf("chmod dir: {}", sysError("chmod", full(rel), errno)));
      }
      return {};
    }
    default:
      return Fail(Errorf("unsupported tar entry type '{}'", flag));
  }
}

base::Status Extractor::resolvesInside(const std::string& rel, const std::string& target) const {
  std::vector<std::string> at = elements(splitRel(rel).first);
  std::deque<std::string> todo;
  for (auto& elem : elements(target))
    todo.push_back(std::move(elem));
  int hops = 0;
  while (!todo.empty()) {
    std::string elem = std::move(todo.front());
    todo.pop_front();
    if (elem == ".") continue;
    if (elem == "..") {
      if (at.empty()) return Fail(Error("path escapes extraction root"));
      at.pop_back();
      continue;
    }
    std::string p;
    for (const auto& a : at)
      p += a + "/";
    p += elem;
    struct stat st {};
    const bool found = ::fstatat(root_.Get(), p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // Missing or below a file, the rest is taken by its names; any other failure could hide a
    // link.
    if (!found && errno != ENOENT && errno != ENOTDIR) {
      return Fail(Errorf("resolve {}: {}", Quote(p), base::ErrnoText(errno)));
    }
    if (found && S_ISLNK(st.st_mode)) {
      if (++hops > 40) return Fail(Error("too many levels of symbolic links"));
      std::string next(4096, '\0');
      ssize_t n = ::readlinkat(root_.Get(), p.c_str(), next.data(), next.size());
      if (n < 0) return Fail(sysError("readlink", full(p), errno));
      next.resize(static_cast<size_t>(n));
      if (next.starts_with("/")) return Fail(Error("path escapes extraction root"));
      auto more = elements(next);
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    at.push_back(std::move(elem));
  }
  return {};
}

base::Status Extractor::checkLinks() const {
  for (const MadeLink& l : links_) {
    if (auto ok = resolvesInside(l.rel, l.target); !ok) {
      return Fail(
          Errorf("entry {}: symlink target {}: {}", Quote(l.entry), Quote(l.target), ok.error()));
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> safeRel(std::string_view name) {
  if (name.empty() || name[0] == '/') return Fail(Error("absolute or empty path not allowed"));
  std::string clean = cleanPath(name);
  if (clean == ".." || clean.starts_with("../")) return Fail(Error("path escapes extraction root"));
  if (clean == ".") return std::string();
  return clean;
}

base::Status extractTarGz(const std::filesystem::path& path, const std::filesystem::path& dest,
                          const ExtractLimits& limits) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Errorf("open tarball: {}", base::PathError("open", path, errno)));
  uint64_t maxBytes = limits.bytes;
  std::string tooMuch = fmt::format("archive unpacks to more than {} bytes", limits.bytes);
  if (limits.ratio != 0) {
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
      return Fail(Errorf("open tarball: {}", base::PathError("stat", path, errno)));
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t byRatio =
        size > UINT64_MAX / limits.ratio ? UINT64_MAX : std::max<uint64_t>(size, 1) * limits.ratio;
    if (maxBytes == 0 || byRatio < maxBytes) {
      maxBytes = byRatio;
      tooMuch =
          fmt::format("archive unpacks to more than {} times its {} bytes", limits.ratio, size);
    }
  }
  UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return Fail(base::PathError("open", dest, errno));
  const Error pastBound = Error::WithCauses(tooMuch, {ErrPastLimit});
  Extractor x(std::move(root), dest, maxBytes, pastBound);

  auto extract = [&]() -> base::Status {
    unsigned char magic[2] = {};
    ssize_t n = ::pread(fd.Get(), magic, sizeof magic, 0);
    if (n < 0) return Fail(Errorf("open gzip stream: {}", sysError("read", path, errno)));
    if (n < 2) return Fail(Errorf("open gzip stream: unexpected EOF"));
    if (magic[0] != 0x1f || magic[1] != 0x8b) {
      return Fail(Errorf("open gzip stream: gzip: invalid header"));
    }
    GzipSource gz(fd.Get(), path, maxBytes, pastBound);
    // A failure of the gzip layer is said as it is, not as the tar reader passed it on.
    auto cause = [&](const Error& said) { return gz.failure() ? gz.failure() : said; };
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    archive_read_support_format_tar(a.get());
    if (archive_read_open(a.get(), &gz, nullptr, feedTar, nullptr) != ARCHIVE_OK) {
      return Fail(Errorf("read tar entry: {}", cause(archiveError(a.get()))));
    }
    int64_t headerAt = 0;  // where the tar reader looks for the next header
    for (uint64_t entries = 0;; ++entries) {
      archive_entry* e = nullptr;
      int r = archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (limits.entries != 0 && entries >= limits.entries) {
        return Fail(Error::WithCauses(
            fmt::format("archive holds more than {} entries", limits.entries), {ErrPastLimit}));
      }
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        return Fail(Errorf("read tar entry: {}", cause(archiveError(a.get()))));
      }
      const char* raw = archive_entry_pathname_utf8(e);
      if (raw == nullptr) raw = archive_entry_pathname(e);
      std::string name = raw ? raw : "";
      if (auto ok = x.entry(a.get(), e, name); !ok) {
        return Fail(Errorf("entry {}: {}", Quote(name), cause(ok.error())));
      }
      if (archive_read_data_skip(a.get()) != ARCHIVE_OK) {
        return Fail(Errorf("entry {}: {}", Quote(name), cause(archiveError(a.get()))));
      }
      headerAt = archive_filter_bytes(a.get(), 0);
    }
    // The reader stops at the first zero block, or quietly at the end of the stream: the stream
    // must end in two zero blocks with nothing but zeros after them, as much as a writer pads
    // the last record with.
    constexpr uint64_t kMostAfterEnd = 1 << 20;
    auto drained = gz.drain(static_cast<uint64_t>(headerAt) + 1024 + kMostAfterEnd);
    if (!drained) return Fail(Errorf("read tar end: {}", drained.error()));
    if (!*drained) {
      return Fail(Error::WithCauses(
          fmt::format("read tar end: more than {} bytes after the end of the archive",
                      kMostAfterEnd),
          {ErrPastLimit}));
    }
    const uint64_t tail = gz.total() - static_cast<uint64_t>(headerAt);
    if (tail < 1024) return Fail(Error("read tar end: the archive is cut short of its end"));
    if (gz.trailingZeros() < tail) {
      return Fail(Error("read tar end: data after the end of the archive"));
    }
    return x.checkLinks();
  };
  auto done = extract();
  if (done || base::Is(done.error(), errMachine)) return done;
  return Fail(Error::WithCauses(done.error().Text(), {done.error(), ErrBadArchive}));
}

}  // namespace skeldrin::runner::detail
