#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace skeldrin::secrets {

// What a command printed on its standard output (all of it, or what came before a failure), and
// its failure.
struct RunResult {
  std::string out;
  base::Error err;
};

// Runs a program by name with its arguments.
using RunFunc =
    std::function<RunResult(const std::string& name, const std::vector<std::string>& args)>;

// A command that failed to start or exited with a failure. Its error unwraps to Err.
struct CmdError {
  std::string Name;
  std::string Stderr;  // trimmed
  base::Error Err;

  std::string Text() const;
};

// The error value of e, found again with base::As<CmdError>; Err stays reachable through it.
base::Error MakeCmdError(CmdError e);

// The program that name runs with this search path (a colon-separated list of folders). Relative
// and empty entries are skipped, so nothing is ever run from the working directory.
base::Result<std::string> LookPath(std::string_view name, std::string_view searchPath);

// Runs name as a child process (no shell), found on the PATH of this process, with standard input
// empty and standard output and error captured.
RunResult ExecRun(const std::string& name, const std::vector<std::string>& args);

// The same with a given search path.
RunFunc ExecRunner(std::string searchPath);

}  // namespace skeldrin::secrets
