#include "internal/base/proc.h"

#include <dirent.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "internal/base/file.h"

namespace skeldrin::base::proc {

namespace {

// A whole field as a decimal number.
std::optional<int64_t> number(std::string_view s) {
  // Unlike strtol, from_chars skips no leading blanks. Comparing the end refuses "12x" or "300\n",
  // and a number too large for int64_t comes back as an error code.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Error malformed(const std::filesystem::path& file) {
  return Error(fmt::format("parse {}: malformed", file.string()));
}

}  // namespace

// A process's stat and status are a line or two; its arguments are bounded by the kernel's
// argument limit, which the stack limit raises: a generous bound past both.
constexpr FileBytes kProcLineBytes(1 << 20);
constexpr FileBytes kProcArgsBytes(64 << 20);

// Nothing is opened here, so a pid without a folder shows up as a failure of the first read.
Process::Process(pid_t pid, std::filesystem::path root)
    : pid_(pid), dir_(std::move(root) / std::to_string(pid)) {}

Result<Stat> Process::ReadStat() const {
  const auto file = dir_ / "stat";
  auto text = ReadFile(file, kProcLineBytes);
  if (!text) return Fail(text.error());
  // "pid (comm) state ppid pgrp ...": the name may hold anything, so it ends at the last ')'.
  const std::string& s = *text;
  size_t open = s.find('(');
  size_t close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return Fail(malformed(file));
  }
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(s).substr(close + 1);
  // Cuts off the first three fields and leaves the rest unread. Blanks alone separate fields, so a
  // newline would stay attached to the last one.
  while (fields.size() < 3) {
    size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    size_t e = rest.find(' ', b);
    if (e == std::string_view::npos) e = rest.size();
    fields.push_back(rest.substr(b, e - b));
    rest = rest.substr(e);
  }
  if (fields.size() < 3 || fields[0].size() != 1) return Fail(malformed(file));
  auto ppid = number(fields[1]);
  auto pgid = number(fields[2]);
  if (!ppid || !pgid) return Fail(malformed(file));
  // For "7 (odd) name) Z 1 300 300 0" the parentheses are at 2 and 12, so the name is the 9 bytes
  // from 3: "odd) name".
  return Stat{s.substr(open + 1, close - open - 1), fields[0][0], *ppid, *pgid};
}

Result<std::vector<std::string>> Process::Args() const {
  auto raw = ReadFile(dir_ / "cmdline", kProcArgsBytes);
  if (!raw) return Fail(raw.error());
  std::string_view s = *raw;
  // Drops the terminator of the last argument, and with it any empty arguments at the end; empty
  // ones in between are kept.
  while (!s.empty() && s.back() == '\0')
    s.remove_suffix(1);
  std::vector<std::string> out;
  // Without this return the loop would add one empty argument for an empty file.
  if (s.empty()) return out;
  for (size_t start = 0;;) {
    size_t nul = s.find('\0', start);
    out.emplace_back(s.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return out;
}

Result<std::string> Process::CommandLine() const {
  auto args = Args();
  if (!args) return Fail(args.error());
  // Nothing is quoted, so an argument containing a blank looks like two.
  return fmt::format("{}", fmt::join(*args, " "));
}

Result<uid_t> Process::RealUID() const {
  const auto file = dir_ / "status";
  auto status = ReadFile(file, kProcLineBytes);
  if (!status) return Fail(status.error());
  // The leading newline ties the match to the start of a line; the 5 below is the length of this
  // text.
  size_t at = status->find("\nUid:");
  if (at == std::string::npos) return Fail(malformed(file));
  size_t b = status->find_first_not_of(" \t", at + 5);
  size_t e = b == std::string::npos ? b : status->find_first_of(" \t\n", b);
  if (e == std::string::npos) return Fail(malformed(file));
  auto uid = number(std::string_view(*status).substr(b, e - b));
  if (!uid || *uid < 0) return Fail(malformed(file));
  return static_cast<uid_t>(*uid);
}

Result<std::vector<Process>> List(const std::filesystem::path& root) {
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return Fail(PathError("open", root, errno));
  std::vector<pid_t> pids;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    // Tested before number, which would accept a minus sign.
    if (name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (auto pid = number(name); pid && *pid > 0) pids.push_back(static_cast<pid_t>(*pid));
  }
  // Saved at once, because closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", root, err));
  std::sort(pids.begin(), pids.end());
  std::vector<Process> out;
  out.reserve(pids.size());
  for (pid_t pid : pids)
    out.emplace_back(pid, root);
  return out;
}

}  // namespace skeldrin::base::proc
