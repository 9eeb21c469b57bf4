// The command-line entry: dispatch, usage and version texts, flag conventions, exit statuses.

#include <fmt/format.h>

#include <filesystem>
#include <ostream>

#include "cmd/skeldrin/commands.h"
#include "cmd/skeldrin/output.h"
#include "internal/base/format.h"
#include "internal/config/config.h"

namespace skeldrin::cmd {

// Faults in how a command was called carry this error inside their text and chain; exitStatus
// looks for it to choose status 2 over 1.
const base::Error errUsage("usage error");

// The tests pin the size, the line count and the indents of this text, so an edit here needs one
// there too.
const std::string_view usageText =
    "skeldrin supervises ephemeral self-hosted GitHub Actions runners.\n"
    "\n"
    "Usage:\n"
    "  skeldrin setup --target owner/repo|org:name [--size N [--overcommit]] [--labels a,b]\n"
    "                     [--listen addr | --localhost-only] [--config path] [--token-from-gh | "
    "--token-stdin] [--force]\n"
    "                 (--size defaults to the number of sessions this computer supports)\n"
    "  skeldrin serve [--config path] [--log-files]\n"
    "  skeldrin capacity [--json]            how many runners this computer supports\n"
    "  skeldrin status [--url URL]\n"
    "  skeldrin drain [--wait] [--timeout 30m] [--url URL]\n"
    "  skeldrin resume [--url URL]\n"
    "                 (--url defaults to the config's listen address, else http://127.0.0.1:8825)\n"
    "  skeldrin admin-token [--rotate] [--config path]   token for LAN drain/resume/recycle\n"
    "  skeldrin install-service [--config path]   standalone binary only; Skeldrin.app manages "
    "its own\n"
    "  skeldrin uninstall-service\n"
    "  skeldrin version\n";

std::string versionText() {
  return fmt::format("skeldrin {}\n", fleet::Version);
}

// Checks flags first, then leftover words, and puts errUsage and the command's name before either
// fault: `status extra` gives "usage error: status: unexpected arguments [extra]".
base::Status parseFlags(FlagSet& fs, const Args& args) {
  if (auto ok = fs.Parse(args); !ok) {
    // A help request goes back unwrapped: with errUsage around it, it would read as a fault of
    // usage.
    if (base::Is(ok.error(), ErrHelp)) return ok;
    return base::Fail(base::Errorf("{}: {}: {}", errUsage, fs.Name(), ok.error()));
  }
  if (!fs.Args().empty()) {
    return base::Fail(base::Errorf("{}: {}: unexpected arguments {}", errUsage, fs.Name(),
                                   base::FormatList(fs.Args())));
  }
  return {};
}

// Works out the default path before anything is parsed, so a failure there ends the command even
// when it was asked only for help. The string behind the returned pointer holds the user's choice
// only after fs has parsed.
base::Result<std::string*> configFlag(FlagSet& fs) {
  auto path = config::DefaultPath();
  if (!path) return base::Fail(path.error());
  return fs.String("config", std::filesystem::path(*path).string(), "path to config file");
}

base::Status run(const Args& args, std::istream& in, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    (void)writeAll(err, usageText);
    return base::Fail(base::Errorf("{}: missing subcommand", errUsage));
  }
  // The first argument is the subcommand itself, not the program's name; it is matched exactly, so
  // "Status" is unknown.
  const std::string& cmd = args[0];
  Args rest(args.begin() + 1, args.end());
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    (void)writeAll(out, usageText);
    return {};
  }
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    (void)writeAll(out, versionText());
    return {};
  }
  if (cmd == "setup") return runSetup(rest, in, out, err);
  if (cmd == "serve") return runServe(rest, err);
  if (cmd == "status") return runStatus(rest, out, err);
  if (cmd == "drain") return runDrain(rest, out, err);
  if (cmd == "resume") return runResume(rest, out, err);
  if (cmd == "capacity") {
    capacity::System probe;
    return runCapacity(rest, probe, out, err);
  }
  if (cmd == "admin-token") return runAdminToken(rest, out, err);
  if (cmd == "install-service") return runInstallService(rest, out, err);
  if (cmd == "uninstall-service") return runUninstallService(rest, out, err);
  (void)writeAll(err, usageText);
  // Quoting escapes control characters in what the user typed: a tab shows as \t in the error
  // line.
  return base::Fail(base::Errorf("{}: unknown subcommand {}", errUsage, base::Quote(cmd)));
}

int Main(const Args& args, std::istream& in, std::ostream& out, std::ostream& err) {
  return exitStatus(run(args, in, out, err), err);
}

// Success, help and a closed pipe give 0 and print nothing; any other error is printed once, here,
// and gives 2 if it wraps errUsage, else 1.
int exitStatus(const base::Status& result, std::ostream& err) {
  // A reader that closed the pipe early had what it wanted: nothing to report.
  if (result || base::Is(result.error(), ErrHelp) || base::Is(result.error(), errClosedPipe)) {
    return 0;
  }
  (void)writeAll(err, fmt::format("skeldrin: {}\n", result.error()));
  return base::Is(result.error(), errUsage) ? 2 : 1;
}

}  // namespace skeldrin::cmd
