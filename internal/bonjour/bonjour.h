#pragma once

// Advertises the dashboard on the local network as an _http._tcp DNS-SD service under a .local
// host name of its own, through a registration tool (skeldrin-dnssd) run as a child process.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/fleet/fleet.h"
#include "internal/fleet/line_stream.h"

namespace skeldrin::bonjour {

// How many host names the advertiser tries: Base.local, then Base-2.local up to Base-9.local.
inline constexpr int MaxNames = 9;

// A started registration tool.
class Process {
 public:
  virtual ~Process() = default;
  // Its output lines; closed when the output ends.
  virtual fleet::LineStream& Lines() = 0;
  // Waits for the process; its exit error, empty for a clean exit. May be called again.
  virtual base::Error Wait() = 0;
};

// Starts the registration tool with args; the process is stopped when ctx ends.
using Runner = std::function<base::Result<std::unique_ptr<Process>>(
    const base::Context& ctx, const std::vector<std::string>& args)>;

// The address to advertise, in dotted form.
using AddressFunc = std::function<base::Result<std::string>()>;
// The wait after the attempt-th failure.
using BackoffFunc = std::function<base::Duration(int attempt)>;
// Receives the advertiser's events (kinds network, warning and error).
using EventFunc = std::function<void(fleet::EventKind kind, const std::string& message)>;

struct Options {
  std::string Base{};          // first label of the host names
  int Port = 0;                // the dashboard's TCP port
  std::string ServiceName{};   // DNS-SD instance name; "Skeldrin" when empty
  Runner Run{};                // ExecRunner(ToolPath()) when unset
  AddressFunc PrimaryIP{};     // PrimaryIPv4 when unset
  base::Duration PollEvery{};  // address re-check period; 30s when zero or less
  BackoffFunc Backoff{};       // defaultBackoff when unset
  EventFunc OnEvent{};         // when unset, events are logged
  base::Logger Log{};          // standard error at info by default
};

// Registers the first free candidate name and keeps it registered. Its events: each
// registration that works ("again" when a failure came before it); the first name in use of a
// series, which ends when a registration works; each failure that differs from the one before.
class Advertiser {
 public:
  explicit Advertiser(Options opts);
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;

  // Advertises until ctx ends; never fails.
  base::Status Run(const base::Context& ctx);

  // The host name registered now, "" when none.
  std::string Name() const;
  // The last failure's text, "" when none or after a registration.
  std::string Err() const;
  // The host names the advertiser may use, in the order it tries them.
  std::vector<std::string> Candidates() const;

 private:
  enum class outcome { stopped, ipChanged, conflict, failed };
  struct ended {
    outcome out;
    base::Error err;
  };

  ended registerName(const base::Context& ctx, const std::string& host, const std::string& ip);
  // Records a failure as err, with the wait before the next attempt when there is one. It is
  // posted only when it differs from the failure posted last, so a retry that fails the same
  // way fills no event log.
  void fail(const base::Error& err, std::optional<base::Duration> retryIn = std::nullopt);
  void emit(fleet::EventKind kind, const std::string& message);
  void setName(std::string name);

  const Options opts_;
  mutable std::mutex mu_;
  std::string name_;
  std::string err_;
  // The failure last posted, without its wait; cleared when a registration works.
  std::string posted_;
  // Whether a name in use was posted since the last registration that worked.
  bool conflictWarned_ = false;
};

// An advertiser with the defaults filled in.
std::unique_ptr<Advertiser> New(Options opts);

// Runs the tool at path as a real child process in a process group of its own. When ctx ends the
// group gets SIGTERM, and SIGKILL 3 seconds later if the tool is still there.
Runner ExecRunner(std::string path);

// The registration tool: $SKELDRIN_DNSSD when set and not empty, else skeldrin-dnssd beside the
// running executable.
std::string ToolPath();

// The best LAN IPv4 address of this machine, in dotted form.
base::Result<std::string> PrimaryIPv4();

// This machine's host name on the local link: the Avahi daemon's host name, else the system host
// name up to its first dot.
base::Result<std::string> LocalHostName();

// What ReapOrphans did: the processes it stopped (or found gone) and what went wrong.
struct ReapResult {
  std::vector<int> PIDs;
  base::Error Err;
};

// Terminates registrations of the tool at path that an earlier daemon left behind: this user's
// processes whose command line starts with the tool registering a Skeldrin service, and whose
// parent has exited (they were adopted by process 1 or the user's service manager).
ReapResult ReapOrphans(const std::string& path);

}  // namespace skeldrin::bonjour
