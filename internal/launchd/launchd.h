#pragma once

// The standalone daemon's background service: a systemd user unit that runs `skeldrin serve` at
// login and restarts it when it exits, installed and removed through `systemctl --user`.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace skeldrin::launchd {

// The service's label, shared with the app's unit so that only one of them runs.
inline constexpr std::string_view Label = "com.skeldrin.daemon";
// The systemd unit that carries the label.
inline constexpr std::string_view UnitName = "com.skeldrin.daemon.service";

// Whether a program at path sits in a temporary folder or on a removable or mounted disk, where a
// unit naming it would restart in a loop once the file is gone. The app asks the same.
bool IsTransientPlace(std::string_view path);

// The search path the service runs with.
inline constexpr std::string_view ServicePath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// The unit file text for running binary with `serve --config config --log-files`, or with
// `serve --log-files` (the default config) for an empty config: the daemon writes and rotates its
// logs in ~/.skeldrin/logs. The one text of the unit, the app's too (its bundle's unit is made
// with it when installed, and the app writes it for the place the bundle lies). The paths must
// be absolute and free of control characters; values are quoted and escaped for systemd.
base::Result<std::string> RenderUnit(std::string_view binary, std::string_view config);
// The command and arguments of a unit text's first ExecStart= line, as systemd reads what
// RenderUnit writes: words between blanks, double quotes around blanks with \" and \\ inside,
// %% for % in every word and $$ for $ in the arguments. None without such a line.
std::optional<std::vector<std::string>> ExecStart(std::string_view unitText);

// The user's unit folder as systemd looks for it: $XDG_CONFIG_HOME/systemd/user when
// XDG_CONFIG_HOME is an absolute path, else $HOME/.config/systemd/user. The app asks the same.
std::string UserUnitDir(std::string_view home, std::string_view configHome);

// What a tool printed (standard output and error together) and its failure.
struct RunOutput {
  std::string output;
  base::Error err;
};

// Runs a program by name with its arguments.
using RunFunc =
    std::function<RunOutput(const std::string& name, const std::vector<std::string>& args)>;

// How a tool that ran ended; found with base::As<ExitError> on a failure of execRun.
struct ExitError {
  bool exited = false;  // ended normally with code; otherwise killed by a signal
  int code = 0;
};

// Runs name (looked up in searchPath, PATH's form, absolute folders only) with standard input
// empty. A failure (cannot start, or a non-zero exit) is "<name> <args...>: <cause>: <output
// trimmed>".
RunOutput execRun(std::string_view searchPath, const std::string& name,
                  const std::vector<std::string>& args);

// Installs and removes the unit through systemctl --user.
struct Installer {
  std::string UnitDir;  // the user's unit folder (UserUnitDir)
  RunFunc Run;          // execRun over the caller's PATH by default

  // UnitDir joined with the unit name.
  std::string UnitPath() const;

  // Asks systemd's user manager first, so that nothing is written where none answers; then
  // writes the unit, unloads any running copy and loads and starts the new one; returns the unit
  // file's path. Without restart a running copy is left running: systemd reloads the unit, which
  // takes effect when the service next starts. stopped runs once the running copy is stopped,
  // before the new one starts.
  base::Result<std::string> Install(std::string_view binary, std::string_view config,
                                    bool restart = true,
                                    const std::function<void()>& stopped = {}) const;
  // Whether systemd runs the service now.
  bool active() const;
  // UnitDir's default.target.wants link to the unit, which enabling it makes.
  std::string WantsPath() const;
  // Stops and disables the service and removes its unit file and its wants link; true when
  // either was there, false when nothing is installed (not a failure). Without systemd's user
  // manager the files are removed all the same, and the failure says so with the ways out.
  base::Result<bool> Uninstall() const;

  // Stops and disables the service if it is loaded.
  base::Status bootout() const;
  // Fails, with the ways out, when systemd's user manager does not answer.
  base::Status checkUserManager(std::string_view config) const;
  // systemd's words when its user manager does not answer; none when it does.
  std::optional<std::string> userManagerSilence() const;
};

// Whether a failed unload only means that the service was not loaded.
bool isNotLoaded(const base::Error& err, std::string_view output);

// The installer for the user whose home folder is home (HOME) and whose configuration folder is
// configHome (XDG_CONFIG_HOME, may be empty), running the tools it finds in searchPath (PATH);
// fails with "resolve home dir: ..." without a home.
base::Result<Installer> DefaultInstaller(std::string_view home, std::string_view configHome,
                                         std::string searchPath);

// The running executable's absolute path with links resolved.
base::Result<std::string> ServiceBinary();

// The jobs a running daemon runs: where it answers, and one "<slot> (job <name>)" each.
struct RunningJobs {
  std::string url;
  std::vector<std::string> jobs;
  // Gives back the fleet that was held so that no job starts between the count and a stop; a
  // stopped daemon's hold ended with it. Unset when nothing was held.
  std::function<base::Status()> giveBack;
};

// What install-service and uninstall-service need besides their flags.
struct ServiceOptions {
  // The --config value as given; made absolute against the working folder.
  std::string ConfigPath;
  // Locates the running executable.
  std::function<base::Result<std::string>()> Binary = ServiceBinary;
  // The user's home folder, configuration folder and search path (HOME, XDG_CONFIG_HOME and
  // PATH, read by the command).
  std::string Home;
  std::string ConfigHome;
  std::string SearchPath;
  // Makes the installer; DefaultInstaller over Home, ConfigHome and SearchPath when unset.
  std::function<base::Result<Installer>()> MakeInstaller;
  // The dashboard address of a listen address (the serve command's lanURL).
  std::function<std::string(std::string_view listen)> DashboardURL;
  // The jobs the daemon of a unit's ExecStart= words runs now, held so that no other starts
  // until the fleet is given back; a daemon that cannot be asked counts as running some.
  // Stopping the service would end them. Unset: none are asked for.
  std::function<RunningJobs(const std::vector<std::string>& execStart)> Jobs;
  // uninstall-service --force: stop the service even while it runs jobs.
  bool Force = false;
};

// Refuses an executable in a temporary or removable place, where the service would lose it.
base::Status checkServiceLocation(std::string_view binary);

// The note printed when the executable lives inside the app bundle, whose app manages the
// service itself.
extern const std::string_view appManagedNote;

// install-service after its flags: loads the configuration, installs and starts the unit and
// prints what it did. A service that runs jobs is not restarted: the unit is rewritten and the
// note says how to take it without ending them.
base::Status InstallService(const ServiceOptions& opts, std::ostream& out);

// uninstall-service after its flags: stops the service and removes the unit. Goes ahead when the
// executable cannot be located. Refuses, naming the jobs and the way to let them finish, while
// the service runs jobs, unless Force.
base::Status UninstallService(const ServiceOptions& opts, std::ostream& out);

}  // namespace skeldrin::launchd
