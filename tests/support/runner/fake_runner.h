#pragma once

// A fake runner distribution for tests: a small real tar.gz whose run.sh (a POSIX shell script)
// plays GitHub's self-hosted runner on cue, an HTTP server on 127.0.0.1 that serves such
// archives, and the control folder through which tests drive running fakes.
//
// The fake's run.sh reads ACTIONS_RUNNER_INPUT_JITCONFIG (standard Base64) and runs a command
// script:
//   - EncodeScript(script) makes a configuration that carries the script itself;
//   - any other configuration (such as the fake GitHub API's JSON) is searched for its "name",
//     and the script comes from the control folder: scripts/<runner name>, scripts/<slot name>
//     (the runner name without its last "-" part), scripts/default, else "listen; idle".
// The control folder is $FAKE_RUNNER_CONTROL (Control::Export sets it; the launcher passes it on),
// else the runner's working directory.
//
// Commands, separated by ";" or line feeds, words split at blanks; "%n" is replaced by the
// runner name and "%s" by the slot name (both empty for a configuration from EncodeScript):
//   listen            prints "<time>: Listening for Jobs"
//   job NAME...       prints "<time>: Running job: NAME"
//   done NAME...      prints "<time>: Job NAME completed with result: Succeeded"
//   fail NAME...      prints "<time>: Job NAME completed with result: Failed"
//   say TEXT...       prints TEXT on standard output; err TEXT... on standard error
//   lines N           prints "line 1" to "line N"; long N prints one line of N "x"
//   env               prints the environment, one variable a line
//   sleep SECONDS     waits (fractions allowed)
//   idle              waits until a signal ends the runner
//   await CUE         waits until the control file CUE exists, removes it and runs the commands
//                     it holds (Control::Cue writes it)
//   touch FILE        creates the control file FILE; pid FILE writes the runner's pid into it
//   exit N            ends with exit status N (the script's end is exit 0)
//   crash             kills itself with SIGKILL
//   ignore-term       ignores SIGTERM from now on (job processes started later too)
//   on-term N         on SIGTERM prints "fake runner: got SIGTERM" and exits with status N
//   child SECONDS [FILE]   starts a job process (sleep) in the runner's group; its pid to FILE
//   escape SECONDS FILE    starts a sleep in a session of its own that keeps the output open
//                          outside the group; its pid to FILE once it has left the group (the
//                          test must end it)
// An empty configuration ends the fake with status 64, one that is not Base64 with 65, an
// unknown command with 66.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/fleet/fleet.h"

namespace httplib {
class Server;
}

namespace skeldrin::testsupport::runner {

// The lines the fake prints (after a time stamp and ": ").
inline constexpr std::string_view kListening = "Listening for Jobs";
inline constexpr std::string_view kRunningJob = "Running job: ";
// "Job <name> completed with result: Succeeded"
std::string JobCompletedLine(std::string_view job, std::string_view result = "Succeeded");

// The runner architecture name of this machine: "x64" or "arm64".
std::string HostArch();

// The fake's run.sh.
std::string_view RunScript();

// A just-in-time configuration that carries the command script.
std::string EncodeScript(std::string_view script);

// Standard Base64 without line breaks.
std::string Base64(std::string_view data);
// SHA-256 as 64 lower-case hex digits.
std::string SHA256Hex(std::string_view data);

// One entry of an archive or a tree.
struct Entry {
  enum class Type { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  std::string name;
  Type type = Type::File;
  unsigned mode = 0644;
  std::string data;  // a file's content
  std::string link;  // a link's target

  static Entry File(std::string name, std::string data, unsigned mode = 0644);
  static Entry Dir(std::string name, unsigned mode = 0755);
  static Entry Symlink(std::string name, std::string target);
  static Entry Hardlink(std::string name, std::string target);
  static Entry CharDevice(std::string name);
  static Entry Fifo(std::string name);
};

// The fake distribution: run.sh (0755), bin/ with bin/Runner.Listener (0755), the link
// bin/listener -> Runner.Listener, config.sh (0755) and a read-only .runner-version holding the
// version.
std::vector<Entry> DistEntries(std::string_view version = "2.321.0");
// The same distribution grown to a real runner's size: `files` more files of `bytes` in all,
// most of them small and a few large, in nested folders, with content that compresses about as
// well as a real runner's assemblies. The same arguments give the same entries.
std::vector<Entry> BulkDistEntries(std::string_view version, int files, uint64_t bytes);

// Writes a gzip-compressed tar archive (pax format) with the entries in order. Names and link
// targets are written exactly as given, unsafe ones included.
base::Status WriteTarGz(const std::filesystem::path& path, const std::vector<Entry>& entries);
// The same tar stream uncompressed, ending right after its two end blocks.
base::Result<std::string> TarBytes(const std::vector<Entry>& entries);
// data as one gzip member.
std::string Gzip(std::string_view data);
// Writes the entries below dir (made when missing) as the extraction would place them. Device
// entries are not supported.
base::Status WriteTree(const std::filesystem::path& dir, const std::vector<Entry>& entries);

struct Archive {
  std::filesystem::path path;
  std::string filename;  // "actions-runner-linux-<arch>-<version>.tar.gz"
  std::string version;
  std::string sha256;  // lower-case hex
  std::string bytes;
};

// Builds the fake distribution archive for the version in dir.
base::Result<Archive> BuildArchive(const std::filesystem::path& dir,
                                   std::string_view version = "2.321.0",
                                   std::string_view arch = "x64");
// An archive with other entries under the given file name.
base::Result<Archive> BuildArchive(const std::filesystem::path& dir, std::string filename,
                                   const std::vector<Entry>& entries);

// Serves archives over HTTP on 127.0.0.1: GET /dl/<file name> answers the bytes,
// GET /chunked/<file name> the same without declaring their length, and
// GET /redirect/<file name> answers 302 to the first. Thread-safe; may be changed while it serves.
class ArchiveServer {
 public:
  ArchiveServer();
  ~ArchiveServer();
  ArchiveServer(const ArchiveServer&) = delete;
  ArchiveServer& operator=(const ArchiveServer&) = delete;

  // Binds an ephemeral port; false when that fails.
  bool Start();
  void Stop();
  std::string URL() const;  // "http://127.0.0.1:<port>"

  void Add(const Archive& archive);
  void Add(const std::string& filename, std::string bytes);
  // Answers the file with this status and an empty body instead (0 restores).
  void SetStatus(const std::string& filename, int status);
  // Holds answers back until released or the server stops.
  void Stall(bool on);

  std::string URLFor(const std::string& filename) const;
  std::string RedirectURLFor(const std::string& filename) const;
  std::string ChunkedURLFor(const std::string& filename) const;
  // The download entry GitHub would give for the archive.
  fleet::Download DownloadFor(const Archive& archive, bool viaRedirect = false) const;
  // GET requests for the file (every route).
  int Requests(const std::string& filename) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// The control folder of running fakes.
class Control {
 public:
  // Creates dir and dir/scripts.
  explicit Control(std::filesystem::path dir);
  const std::filesystem::path& Dir() const { return dir_; }

  // Sets FAKE_RUNNER_CONTROL in this process's environment, so runners started from now on
  // use this folder; Unexport removes it.
  void Export() const;
  static void Unexport();

  // The script for runners whose configuration names no script: key is a runner name, a slot
  // name or "default".
  base::Status SetScript(std::string_view key, std::string_view script) const;
  // Writes the cue file name (atomically) holding further commands for the runner that awaits it.
  base::Status Cue(std::string_view name, std::string_view commands = "") const;

  bool Exists(std::string_view name) const;
  // Waits until the control file exists (and is complete); false on timeout.
  bool WaitFor(std::string_view name,
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // A pid that a runner wrote with "pid", "child" or "escape", once the file exists.
  std::optional<int> PID(std::string_view name,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace skeldrin::testsupport::runner
