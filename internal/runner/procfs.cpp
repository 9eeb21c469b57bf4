#include <cctype>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/runner/detail.h"

namespace skeldrin::runner::detail {

namespace {

bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> execPS() {
  return execPS("/proc");
}

// The listing that "ps -ww -A -o pid=,pgid=,command=" gives, made from /proc: one line per
// process with its id, its group id and its argument list.
base::Result<std::string> execPS(const std::filesystem::path& procRoot) {
  auto entries = readDir(procRoot);
  if (!entries) return base::Fail(base::Errorf("list processes: {}", entries.error()));
  std::string out;
  for (const auto& e : *entries) {
    if (!allDigits(e.name)) continue;
    // A process that ends while the listing is made is left out.
    auto stat = base::ReadFile(procRoot / e.name / "stat");
    if (!stat) continue;
    // "pid (comm) state ppid pgrp ..."; comm may hold blanks and parentheses.
    size_t open = stat->find('(');
    size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string comm = stat->substr(open + 1, close - open - 1);
    std::vector<std::string> after;
    size_t i = close + 1;
    while (i < stat->size() && after.size() < 3) {
      while (i < stat->size() && (*stat)[i] == ' ')
        ++i;
      size_t j = stat->find(' ', i);
      if (j == std::string::npos) j = stat->size();
      if (j > i) after.push_back(stat->substr(i, j - i));
      i = j;
    }
    if (after.size() < 3 || !allDigits(after[2])) continue;
    const std::string& state = after[0];
    const std::string& pgid = after[2];

    auto cmdline = base::ReadFile(procRoot / e.name / "cmdline");
    std::string command;
    if (cmdline) {
      std::string_view args = *cmdline;
      while (!args.empty() && args.back() == '\0')
        args.remove_suffix(1);
      command.assign(args);
      for (char& c : command) {
        if (c == '\0' || c == '\n') c = ' ';
      }
    }
    if (command.empty()) {
      // Kernel threads and exited processes have no arguments; ps shows their name.
      for (char& c : comm) {
        if (c == '\n') c = ' ';
      }
      command = "[" + comm + "]";
      if (state == "Z") command += " <defunct>";
    }
    out += e.name + " " + pgid + " " + command + "\n";
  }
  return out;
}

}  // namespace skeldrin::runner::detail
