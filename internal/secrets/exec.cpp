/*
 * Runs a named program and turns whatever happens into a RunResult. ExecRun and ExecRunner differ
 * only in where the search path comes from; both end in Run, which resolves the name, runs the
 * file it found and captures its output. A failed lookup, a failed run and an unsuccessful exit
 * all come back as a CmdError built by MakeCmdError.
 */
#include "internal/secrets/exec.h"

#include <chrono>
#include <cstdlib>

#include "internal/base/exec.h"
#include "internal/base/strings.h"

namespace skeldrin::secrets {
namespace {

using namespace std::chrono_literals;

// The tools asked here print a token or a line of complaint. The deadline leaves room for a
// keyring that asks to be unlocked.
const base::CaptureBound kToolBound(64 << 10, 30s);

RunResult Run(const std::string& name, const std::vector<std::string>& args,
              std::string_view searchPath) {
  auto path = base::LookPath(name, searchPath);
  if (!path) return {{}, MakeCmdError({name, {}, path.error()})};

  // The child sees the name as the caller gave it as its argument zero, not the resolved path.
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = base::RunAndCapture(base::Context::Background(),
                                 {.path = *path, .argv = std::move(argv)}, kToolBound);
  if (!ran) return {{}, MakeCmdError({name, {}, ran.error()})};

  // Output is kept before the status is checked, so a command that exits with a failure still
  // hands over what it printed.
  RunResult r{std::move(ran->stdOut), {}};
  if (!ran->status.Success()) {
    r.err = MakeCmdError(
        {name, std::string(base::TrimASCIISpace(ran->stdErr)), base::Error(ran->status.Text())});
  }
  return r;
}

}  // namespace

std::string CmdError::Text() const {
  if (Stderr.empty()) return fmt::format("{}: {}", Name, Err);
  return fmt::format("{}: {}: {}", Name, Err, Stderr);
}

base::Error MakeCmdError(CmdError e) {
  // Text and cause are taken before e is moved into the payload. The payload is what base::As
  // finds, the cause what base::Is reaches.
  std::string text = e.Text();
  base::Error cause = e.Err;
  base::Error payload = base::Error::WithPayload(std::move(e), text);
  return base::Error::WithCauses(std::move(text), {payload, cause});
}

base::Result<std::string> LookPath(std::string_view name, std::string_view searchPath) {
  return base::LookPath(name, searchPath);
}

RunResult ExecRun(const std::string& name, const std::vector<std::string>& args) {
  const char* path = std::getenv("PATH");
  return Run(name, args, path ? path : "");
}

RunFunc ExecRunner(std::string searchPath) {
  // The closure owns the path, so the runner may outlive the caller's string.
  return [searchPath = std::move(searchPath)](const std::string& name,
                                              const std::vector<std::string>& args) {
    return Run(name, args, searchPath);
  };
}

}  // namespace skeldrin::secrets
