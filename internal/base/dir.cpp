#include "internal/base/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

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

namespace {

// One folder of the walk, open as a handle that follows nothing.
struct Step {
  UniqueFd fd;
  struct stat st {};
  std::filesystem::path path;
};

bool mineOrRoot(uid_t uid) {
  return uid == ::geteuid() || uid == 0;
}

// Reads one entry of the user database with a reentrant lookup, growing its buffer as asked; the
// entry is left in out and buf. False when there is none; failed then tells whether the database
// could not be read (a walk that ends so has not seen every entry).
template <class Entry, class Lookup>
bool lookUp(Entry& out, std::vector<char>& buf, Lookup&& lookup, bool* failed = nullptr) {
  buf.resize(16384);
  for (;;) {
    Entry* found = nullptr;
    const int err = lookup(&out, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (failed != nullptr) *failed = err != 0 && err != ENOENT;
    return err == 0 && found != nullptr;
  }
}

// The user database is walked through one position the C library shares.
std::mutex userWalkMu;

// Whether walking the user and group databases lists every entry: local files and systemd's
// records do; a directory service (sss, ldap, winbind) may list some or none.
bool walksInFull() {
  auto text = ReadFile("/etc/nsswitch.conf", FileBytes(1 << 20));
  if (!text) return true;  // without it the C library reads the local files
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = line.substr(0, line.find('#'));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view db = TrimASCIISpace(line.substr(0, colon));
    if (db != "passwd" && db != "group") continue;
    std::string_view sources = line.substr(colon + 1);
    while (!sources.empty()) {
      sources = TrimASCIISpace(sources);
      if (sources.empty()) break;
      if (sources.front() == '[') {  // an action, such as [NOTFOUND=return]
        const size_t close = sources.find(']');
        sources = close == std::string_view::npos ? "" : sources.substr(close + 1);
        continue;
      }
      const size_t end = sources.find_first_of(" \t[");
      const std::string_view source = sources.substr(0, end);
      sources = end == std::string_view::npos ? "" : sources.substr(end);
      if (source != "files" && source != "compat" && source != "db" && source != "systemd") {
        return false;
      }
    }
  }
  return true;
}

// Whether anyone besides this user and root may be in group gid: named among the members of any
// entry with that number (one number may have several names, and the kernel grants it to the
// members of each), or having it as their own group. Where the databases cannot be walked in full
// (a source that lists no entries, or a file this user cannot read), only this user's own group
// (of this user's name, naming no one else) is known to hold no one else. A group the system
// cannot name may hold anyone.
bool othersInGroup(gid_t gid) {
  std::vector<char> buf;
  passwd pw{};
  std::string myName;
  gid_t myGroup = static_cast<gid_t>(-1);
  if (lookUp(pw, buf, [](passwd* e, char* b, size_t n, passwd** r) {
        return ::getpwuid_r(::geteuid(), e, b, n, r);
      })) {
    myName = pw.pw_name;
    myGroup = pw.pw_gid;
  }
  std::vector<std::string> names;
  std::vector<std::string> members;
  group gr{};
  const auto take = [&](const group& e) {
    names.emplace_back(e.gr_name);
    for (char** m = e.gr_mem; m != nullptr && *m != nullptr; ++m)
      members.emplace_back(*m);
  };
  std::vector<char> userBuf;
  bool others = false;
  // A database that cannot be read (an /etc/passwd of mode 0600) is not walked in full.
  bool groupsFailed = false, usersFailed = false;
  {
    std::lock_guard lock(userWalkMu);
    ::setgrent();
    while (lookUp(
        gr, buf, [](group* e, char* b, size_t n, group** r) { return ::getgrent_r(e, b, n, r); },
        &groupsFailed)) {
      if (gr.gr_gid == gid) take(gr);
    }
    ::endgrent();
    ::setpwent();
    while (lookUp(
        pw, userBuf,
        [](passwd* e, char* b, size_t n, passwd** r) { return ::getpwent_r(e, b, n, r); },
        &usersFailed)) {
      if (pw.pw_gid == gid && !mineOrRoot(pw.pw_uid)) {
        others = true;
        break;
      }
    }
    ::endpwent();
  }
  if (others) return true;
  // A source that does not list its entries may still answer for this one.
  if (lookUp(gr, buf, [gid](group* e, char* b, size_t n, group** r) {
        return ::getgrgid_r(gid, e, b, n, r);
      })) {
    take(gr);
  } else if (names.empty()) {
    return true;
  }
  for (const std::string& name : members) {
    if (!myName.empty() && name == myName) continue;
    const bool known = lookUp(pw, userBuf, [&](passwd* e, char* b, size_t n, passwd** r) {
      return ::getpwnam_r(name.c_str(), e, b, n, r);
    });
    if (!known || !mineOrRoot(pw.pw_uid)) return true;
  }
  if (!groupsFailed && !usersFailed && !myName.empty() && walksInFull()) return false;
  return gid != myGroup || myName.empty() ||
         std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n != myName; });
}

// Whether the folder s has an access list, which may let in users its mode does not name.
bool hasAccessList(const Step& s) {
  const std::string at = "/proc/self/fd/" + std::to_string(s.fd.Get());
  if (::getxattr(at.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return true;
  return errno != ENODATA && errno != ENOTSUP;
}

// Someone besides this user and root may add, rename or remove entries in the folder s: everyone
// may, or its group may and holds someone else (a group of the user's own, as user private
// groups make with umask 002, lets in no one the user does not).
bool othersWrite(const Step& s) {
  const mode_t mode = s.st.st_mode;
  if ((mode & S_IWOTH) != 0) return true;
  if ((mode & S_IWGRP) == 0) return false;
  return hasAccessList(s) || othersInGroup(s.st.st_gid);
}

// Why the entry st, named path in the folder parent, is not one only this user or root decides
// on; nothing when it is.
std::optional<Error> replaceable(const Step& parent, const struct stat& st,
                                 const std::filesystem::path& path) {
  const std::string where = parent.path.string();
  if (!mineOrRoot(parent.st.st_uid)) {
    return Errorf(
        "{} lies in {}, which belongs to another user (uid {}); name a folder of your own",
        path.string(), where, parent.st.st_uid);
  }
  if (S_ISLNK(st.st_mode)) {
    if (!mineOrRoot(st.st_uid)) {
      return Errorf("{} is a symbolic link of another user (uid {}); name the folder itself",
                    path.string(), st.st_uid);
    }
    // Even with the sticky bit: a link there may have been put by someone else for us to follow.
    if (othersWrite(parent)) {
      return Errorf(
          "{} is a symbolic link in {}, which other users can change; name the folder "
          "itself",
          path.string(), where);
    }
    return std::nullopt;
  }
  // With the sticky bit only the entry's owner may rename or remove it.
  if (othersWrite(parent) && !((parent.st.st_mode & S_ISVTX) != 0 && mineOrRoot(st.st_uid))) {
    return Errorf("{} lies in {}, which other users can change; name a folder of your own",
                  path.string(), where);
  }
  return std::nullopt;
}

Result<Step> openStep(int dirFd, const std::filesystem::path& path, const char* name) {
  Step s;
  s.path = path;
  s.fd = UniqueFd(::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!s.fd) return Fail(PathError("open", path, errno));
  if (::fstat(s.fd.Get(), &s.st) != 0) return Fail(PathError("stat", path, errno));
  return s;
}

// The folder at path, walked as MkdirOwn tells, missing folders made with create (without, a
// missing one fails with ErrNotExist); made tells whether the last one was. A link as the last
// step is followed only with followLast.
Result<Step> walk(const std::filesystem::path& path, bool followLast, bool create, bool& made) {
  std::vector<Step> steps;
  auto first = openStep(AT_FDCWD, path.is_absolute() ? "/" : ".", path.is_absolute() ? "/" : ".");
  if (!first) return Fail(first.error());
  steps.push_back(std::move(*first));
  std::deque<std::string> rest;
  for (const auto& part : path.relative_path())
    rest.push_back(part.string());
  made = false;
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (steps.size() > 1) steps.pop_back();
      continue;
    }
    const Step& parent = steps.back();
    const std::filesystem::path at = parent.path / name;
    made = false;
    struct stat st {};
    if (::fstatat(parent.fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) return Fail(PathError("stat", at, errno));
      // Judged as the folder it would become, before it is made.
      struct stat mine {};
      mine.st_mode = S_IFDIR | 0700;
      mine.st_uid = ::geteuid();
      if (auto why = replaceable(parent, mine, at)) return Fail(*why);
      if (::mkdirat(parent.fd.Get(), name.c_str(), 0700) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return Fail(PathError("mkdir", at, errno));
      }
      if (::fstatat(parent.fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(PathError("stat", at, errno));
      }
    }
    if (auto why = replaceable(parent, st, at)) return Fail(*why);
    if (S_ISLNK(st.st_mode)) {
      if (rest.empty() && !followLast) {
        return Fail(Errorf("{} is a symbolic link; name the folder itself", at.string()));
      }
      // As many links as the system itself follows.
      if (++links > 40) return Fail(PathError("open", path, ELOOP));
      char buf[PATH_MAX];
      const ssize_t n = ::readlinkat(parent.fd.Get(), name.c_str(), buf, sizeof buf);
      if (n < 0) return Fail(PathError("readlink", at, errno));
      if (static_cast<size_t>(n) == sizeof buf)
        return Fail(PathError("readlink", at, ENAMETOOLONG));
      const std::filesystem::path target(std::string(buf, static_cast<size_t>(n)));
      std::vector<std::string> parts;
      for (const auto& part : target.relative_path())
        parts.push_back(part.string());
      rest.insert(rest.begin(), parts.begin(), parts.end());
      if (target.is_absolute()) steps.resize(1);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", at, ENOTDIR));
    auto next = openStep(parent.fd.Get(), at, name.c_str());
    if (!next) return Fail(next.error());
    // What was judged is what was opened.
    if (next->st.st_dev != st.st_dev || next->st.st_ino != st.st_ino) {
      return Fail(Errorf("{} changed while it was opened", at.string()));
    }
    steps.push_back(std::move(*next));
  }
  return std::move(steps.back());
}

std::string modeText(mode_t mode) {
  return fmt::format("{:04o}", mode & 07777);
}

// How makeOwn judges and makes a folder.
struct Judging {
  // Names whose entries are the daemon's; none: a folder the daemon names inside its own, which
  // is tightened to 0700 and may not be a link.
  const OwnEntry* ours = nullptr;
  bool create = true;     // missing folders are made; else a missing one is ErrNotExist
  bool mustWrite = true;  // this user must be able to write in it
  // A folder open to others holds nothing but the daemon's entries.
  bool openHoldsOnlyOurs = true;
  std::string advice{};       // the fix told after a refusal of the folder itself
  std::string entryAdvice{};  // the fix told after another user's entry; empty: advice
};

// Why the folder dir, which the daemon did not make, is no place for its data; nothing when it
// is. An entry is the daemon's when ours takes its name and the daemon's user owns it: one of
// another user under such a name would be taken for the daemon's own. A folder that lets others
// in and holds anything else is one the user shares, not one for the daemon's data.
Result<std::optional<Error>> notForData(const Step& dir, const OwnEntry& ours, const Judging& j) {
  const std::string_view advice = j.advice;
  const std::string name = dir.path.string();
  const mode_t mode = dir.st.st_mode & 07777;
  if (othersWrite(dir)) {
    return std::optional(
        Errorf("{} is open for other users to write (mode {}); {}", name, modeText(mode), advice));
  }
  if (j.mustWrite && ::faccessat(dir.fd.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return std::optional(
        Errorf("{} cannot be written by this user (mode {}); {}", name, modeText(mode), advice));
  }
  UniqueFd fd(::openat(dir.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", dir.path, errno));
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return Fail(PathError("open", dir.path, errno));
  fd.Release();
  std::optional<Error> why;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    const std::string_view entry = ent->d_name;
    if (entry == "." || entry == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone meanwhile.
      if (errno == ENOENT) {
        errno = 0;
        continue;
      }
      why = PathError("stat", dir.path / entry, errno);
      break;
    }
    const bool named = ours(entry);
    if (named && st.st_uid != ::geteuid()) {
      why = Errorf("{} holds {}, which belongs to another user (uid {}); {}", name, Quote(entry),
                   st.st_uid, j.entryAdvice.empty() ? advice : j.entryAdvice);
      break;
    }
    if (!named && (mode & 077) != 0 && j.openHoldsOnlyOurs) {
      why = Errorf("{} holds {}, which the daemon did not make; {}", name, Quote(entry), advice);
      break;
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (!why && err != 0) return Fail(PathError("read", dir.path, err));
  return why;
}

Status makeOwn(const std::filesystem::path& path, const Judging& j) {
  const OwnEntry* ours = j.ours;
  bool made = false;
  // A folder the daemon names inside its own is its own only when it is no link.
  auto dir = walk(path, ours != nullptr, j.create, made);
  if (!dir) return Fail(dir.error());
  if (dir->st.st_uid != ::geteuid()) {
    return Fail(Errorf("{} belongs to another user (uid {}); use a folder of your own",
                       dir->path.string(), dir->st.st_uid));
  }
  // A folder the daemon did not make keeps its mode: what must be private lies in folders the
  // daemon makes inside it.
  if (!made && ours != nullptr) {
    auto why = notForData(*dir, *ours, j);
    if (!why) return Fail(why.error());
    if (*why) return Fail(**why);
    return {};
  }
  if ((dir->st.st_mode & 07777) == 0700) return {};
  // Changed through a handle that can: the walk's handles only find the folder.
  UniqueFd fd(::openat(dir->fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fchmod(fd.Get(), 0700) != 0) return Fail(PathError("chmod", dir->path, errno));
  return {};
}

}  // namespace

Status MkdirOwn(const std::filesystem::path& path, const OwnEntry& ours, std::string advice) {
  return makeOwn(path, {.ours = &ours, .advice = std::move(advice)});
}

Status MkdirPrivate(const std::filesystem::path& path) {
  return makeOwn(path, {});
}

Status CheckSettingsFolder(const std::filesystem::path& path, const OwnEntry& ours, bool make) {
  const std::string dir = std::filesystem::absolute(path).lexically_normal().string();
  return makeOwn(
      path, {.ours = &ours,
             .create = make,
             .mustWrite = make,
             .openHoldsOnlyOurs = false,
             .advice = fmt::format("make it yours alone with `{}`, or use a folder of your own",
                                   ShellCommand({"chmod", "700", dir})),
             .entryAdvice = "remove it, or use a folder of your own"});
}

}  // namespace skeldrin::base
