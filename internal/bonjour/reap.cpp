#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/bonjour/bonjour.h"
#include "internal/bonjour/detail.h"

namespace skeldrin::bonjour {

using base::Error;
using base::Errorf;

namespace {

std::optional<long> parseNumber(std::string_view s) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The real user id from /proc/<pid>/status, as pgrep -U compares it.
std::optional<long> realUID(const std::string& dir) {
  auto status = base::ReadFile(dir + "/status");
  if (!status) return std::nullopt;
  size_t at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  size_t b = status->find_first_not_of(" \t", at + 5);
  size_t e = status->find_first_of(" \t\n", b);
  if (b == std::string::npos || e == std::string::npos) return std::nullopt;
  return parseNumber(std::string_view(*status).substr(b, e - b));
}

// The parent id from /proc/<pid>/stat: "pid (comm) state ppid ...", comm may hold anything.
std::optional<long> parentPID(const std::string& dir) {
  auto stat = base::ReadFile(dir + "/stat");
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // " S 1234 ..."
  size_t b = rest.find_first_not_of(' ');
  if (b == std::string_view::npos) return std::nullopt;
  b = rest.find(' ', b);
  if (b == std::string_view::npos) return std::nullopt;
  b = rest.find_first_not_of(' ', b);
  size_t e = rest.find(' ', b);
  if (b == std::string_view::npos || e == std::string_view::npos) return std::nullopt;
  return parseNumber(rest.substr(b, e - b));
}

// The arguments joined with blanks, as pgrep -f matches them.
std::string commandLine(const std::string& dir) {
  auto raw = base::ReadFile(dir + "/cmdline");
  if (!raw) return {};
  std::string s = *raw;
  while (!s.empty() && s.back() == '\0')
    s.pop_back();
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

// A process left behind is adopted by process 1, or by the user's service manager, which takes
// in the orphans of everything it started.
bool adoptedBySystem(pid_t parent) {
  if (parent == 1) return true;
  auto comm = base::ReadFile("/proc/" + std::to_string(parent) + "/comm");
  return comm && *comm == "systemd\n";
}

}  // namespace

namespace detail {

ReapResult reapOrphans(const std::string& path, uid_t uid,
                       const std::function<bool(pid_t parent)>& adopted) {
  ReapResult r;
  const std::string prefix = path + " -P Skeldrin";
  DIR* d = ::opendir("/proc");
  if (d == nullptr) {
    r.Err = Errorf("look for orphaned dns-sd registrations (/proc): {}",
                   base::PathError("open", "/proc", errno));
    return r;
  }
  std::vector<pid_t> candidates;
  while (dirent* e = ::readdir(d)) {
    auto pid = parseNumber(e->d_name);
    if (pid && *pid > 0) candidates.push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(d);

  std::vector<Error> errs;
  for (pid_t pid : candidates) {
    // A process that ends while it is looked at is simply passed over.
    const std::string dir = "/proc/" + std::to_string(pid);
    auto owner = realUID(dir);
    if (!owner || *owner != static_cast<long>(uid)) continue;
    auto parent = parentPID(dir);
    if (!parent || !adopted(static_cast<pid_t>(*parent))) continue;
    if (!commandLine(dir).starts_with(prefix)) continue;
    if (::kill(pid, SIGTERM) != 0) {
      int err = errno;
      if (err != ESRCH) {
        errs.push_back(
            Errorf("terminate orphaned dns-sd {}: {}", pid, Error(base::ErrnoText(err))));
        continue;
      }
    }
    r.PIDs.push_back(pid);
  }
  r.Err = base::Join(std::move(errs));
  return r;
}

}  // namespace detail

ReapResult ReapOrphans(const std::string& path) {
  return detail::reapOrphans(path, ::getuid(), adoptedBySystem);
}

}  // namespace skeldrin::bonjour
