#pragma once

// The process table as /proc shows it. Listing only names the processes; each one's files are
// read when asked for, so a caller pays only for what it looks at. A process that ends meanwhile
// reads as a failure, which callers take as "passed over".

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace skeldrin::base::proc {

// What /proc/<pid>/stat says of a process.
struct Stat {
  std::string comm;  // the name, which may hold blanks and parentheses
  char state = 0;    // 'R', 'S', 'Z', ...
  int64_t ppid = 0;
  int64_t pgid = 0;
};

// One process of a process table.
class Process {
 public:
  // The process pid of the table at root.
  explicit Process(pid_t pid, std::filesystem::path root = "/proc");

  pid_t PID() const { return pid_; }
  Result<Stat> ReadStat() const;
  // The argument list, cmdline split at its NULs; empty for kernel threads and zombies.
  Result<std::vector<std::string>> Args() const;
  // The arguments joined with blanks, as ps and pgrep -f show them.
  Result<std::string> CommandLine() const;
  // The real user id, the first of status's Uid line.
  Result<uid_t> RealUID() const;

 private:
  pid_t pid_;
  std::filesystem::path dir_;
};

// The processes of the table at root (its numeric folders), by ascending id. Fails with an
// "open <root>: ..." error when the table cannot be listed.
Result<std::vector<Process>> List(const std::filesystem::path& root = "/proc");

}  // namespace skeldrin::base::proc
