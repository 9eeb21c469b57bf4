#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/skeldrin/flags.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/capacity/capacity.h"
#include "internal/config/config.h"
#include "internal/fleet/fleet.h"
#include "internal/fleet/status_json.h"
#include "internal/httpclient/httpclient.h"

namespace skeldrin::cmd {

using Args = std::vector<std::string>;

// Every fault in how the program was called wraps this ("usage error: ...").
extern const base::Error errUsage;

// The program's usage text and version line.
extern const std::string_view usageText;
std::string versionText();

// The whole command line: runs the subcommand named by args[0] and turns its result into an exit
// status (0, 1 for failures, 2 for usage errors), writing "skeldrin: <error>" to err on failure.
int Main(const Args& args, std::istream& in, std::ostream& out, std::ostream& err);
// The exit status of a command's result, as Main turns it: 0 on success and for a help request,
// 2 for usage errors and 1 for every other failure, writing "skeldrin: <error>" to err.
int exitStatus(const base::Status& result, std::ostream& err);

// Dispatches on the first argument. Diagnostics (usage text, flag lists) go to err.
base::Status run(const Args& args, std::istream& in, std::ostream& out, std::ostream& err);

// Parses a subcommand's flags: parse failures wrap errUsage, leftover arguments too; a help
// request comes back as ErrHelp.
base::Status parseFlags(FlagSet& fs, const Args& args);

// Defines --config with the default configuration path; fails when the home folder is unknown.
base::Result<std::string*> configFlag(FlagSet& fs);

// An environment variable's value; empty when unset. The commands read the environment, the
// packages get what they need of it passed in.
std::string envValue(const char* name);
// The GitHub API: SKELDRIN_GITHUB_API when set and not empty, else the public API.
std::string githubURL();

// Subcommands. Each gets the arguments after its name.
base::Status runSetup(const Args& args, std::istream& in, std::ostream& out, std::ostream& err);
base::Status runServe(const Args& args, std::ostream& err);
base::Status runStatus(const Args& args, std::ostream& out, std::ostream& err);
base::Status runDrain(const Args& args, std::ostream& out, std::ostream& err);
base::Status runResume(const Args& args, std::ostream& out, std::ostream& err);
base::Status runCapacity(const Args& args, capacity::Probe& probe, std::ostream& out,
                         std::ostream& err);
base::Status runAdminToken(const Args& args, std::ostream& out, std::ostream& err);
base::Status runInstallService(const Args& args, std::ostream& out, std::ostream& err);
base::Status runUninstallService(const Args& args, std::ostream& out, std::ostream& err);

// When a daemon answers at served (a listen address as serve binds it), the note that it goes on
// with the old what until it is restarted, and how for the way it runs: the user service when
// its unit is installed, else the foreground serve of configPath. Empty when none answers.
std::string restartNote(std::string_view served, std::string_view what,
                        std::string_view configPath);

// Client side of the daemon's HTTP API.

// How long one answer of the daemon is waited for.
inline constexpr base::Duration kAnswerDeadline = std::chrono::seconds(10);

// Every read of the daemon goes through one exchange with these bounds: an answer of any status
// that says or shows it is longer than `whole` is refused as too large; of an answer with the
// status `want` the body is used whole, of another only its first `message` bytes (for the error
// text); the whole exchange, connecting included, ends at `deadline`.
struct answerBound {
  long want;
  size_t whole;
  size_t message;
  base::Duration deadline = kAnswerDeadline;
};

// Sends req and reads its answer within bound. The failure names the method and URL: "<METHOD>
// <url>: the answer is larger than <size>", or "<METHOD> <url> (is `skeldrin serve` running?):
// <why>" when no answer came.
base::Result<httpclient::Response> exchange(httpclient::Client& http, httpclient::Request req,
                                            const answerBound& bound);

// Where the client commands look without a config to read.
inline const std::string defaultURL = config::DefaultLocalURL();

// The pause between status reads of `drain --wait`. Tests shorten it.
extern base::Duration drainPollInterval;

extern const base::Error errDrainTimeout;  // "timed out waiting for the fleet to drain"

// A daemon that answers more is not one to wait for.
inline constexpr size_t kStatusBodyLimit = fleet::kMaxStatusBytes;
// Both make their request with http, whose connection the next request of a command reuses;
// each waits kAnswerDeadline for its answer, or less when given less.
base::Result<fleet::Status> fetchStatus(httpclient::Client& http, std::string_view baseURL,
                                        size_t bodyLimit = kStatusBodyLimit,
                                        base::Duration deadline = kAnswerDeadline);
// POSTs to baseURL + path and returns the mode the daemon answered.
base::Result<std::string> postMode(httpclient::Client& http, std::string_view baseURL,
                                   std::string_view path,
                                   base::Duration deadline = kAnswerDeadline);

// reached: the daemon's address the status came from, which opens in a browser here; printed
// beside a dashboard address on the local network, which may need an mDNS resolver.
base::Status printStatus(std::ostream& out, const fleet::Status& st, base::Time now,
                         std::string_view reached = "");
std::string capacityLine(const fleet::CapacityStatus& c);
// How long ago t was, in whole seconds ("3h2m1s", "-5s"); "-" for the zero time.
std::string ago(base::Time t, base::Time now);

}  // namespace skeldrin::cmd
