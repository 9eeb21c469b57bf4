#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/fleet/fleet.h"
#include "internal/fleet/interfaces.h"
#include "internal/httpclient/httpclient.h"

namespace skeldrin::github {

// The public GitHub API.
inline constexpr std::string_view PublicBaseURL = "https://api.github.com";

// "github: no API token configured"
extern const base::Error ErrNoToken;

// A successful answer past this is refused whole: what a cut page holds is not known.
inline constexpr size_t maxBodyBytes = 10 << 20;
// Of a refusal, only the head is read: its message is all that is kept of it.
inline constexpr size_t maxErrorBodyBytes = 64 << 10;
inline constexpr size_t maxErrorMessage = 300;
inline constexpr base::Duration defaultTimeout = std::chrono::seconds(30);
inline constexpr int runnersPerPage = 100;
inline constexpr int maxRunnerPages = 20;
inline constexpr int runsPerPage = 100;
inline constexpr int maxRunPages = 5;
// What a listing keeps of a runner's labels: any runner of the target is listed, with as many
// labels as whoever made it gave, and every one reaches the status. The rest are left out.
inline constexpr size_t maxRunnerLabels = 32;
inline constexpr size_t maxRunnerLabelBytes = 4096;  // the kept labels' bytes together

// Where a token comes from when none is cached.
using TokenSource = std::function<base::Result<std::string>()>;

// The transport's settings: every request is one libcurl transfer that follows no redirect.
struct HTTPClient {
  // Overall time limit of one request; zero means none.
  base::Duration timeout = defaultTimeout;
};

// A workflow file of a repository as the contents listing reports it.
struct WorkflowFile {
  std::string Path;  // e.g. .github/workflows/ci.yml
  int64_t Size = 0;
  bool operator==(const WorkflowFile&) const = default;
};

// The daemon's GitHub REST client. One value serves the whole process: requests run in
// parallel, only the token cache is locked.
class Client : public fleet::GitHub {
 public:
  // hc absent: a 30 s overall time-out per request. Trailing slashes of baseURL are dropped.
  Client(std::string baseURL, TokenSource source, std::optional<HTTPClient> hc = std::nullopt);

  // Replaces the clock used for rate-limit reset times. Call before the client is shared.
  void SetClock(std::function<base::Time()> now) { now_ = std::move(now); }
  const std::string& BaseURL() const { return baseURL_; }

  // fleet::GitHub. DeleteRunner, GenerateJITConfig and ListRunners fail with the failed request's
  // own text: each caller says once what it was doing and for which target.
  base::Status DeleteRunner(const base::Context& ctx, const fleet::Target& target,
                            int64_t runnerID) override;
  base::Result<fleet::JITConfig> GenerateJITConfig(const base::Context& ctx,
                                                   const fleet::Target& target,
                                                   const fleet::JITRequest& req) override;
  base::Result<fleet::ActiveRuns> ListActiveRuns(const base::Context& ctx, const std::string& owner,
                                                 const std::string& repo) override;
  // Past maxRunnerPages, the pages read, with Cut saying so.
  base::Result<fleet::RunnerList> ListRunners(const base::Context& ctx,
                                              const fleet::Target& target) override;
  base::Result<fleet::Download> RunnerDownload(const base::Context& ctx,
                                               const fleet::Target& target, const std::string& os,
                                               const std::string& arch) override;

  // The repository reads of the public-repository guard.
  base::Result<std::string> ForkPRApprovalPolicy(const base::Context& ctx, const std::string& owner,
                                                 const std::string& repo);
  // An empty list when the repository has no workflow folder.
  base::Result<std::vector<WorkflowFile>> ListWorkflowFiles(const base::Context& ctx,
                                                            const std::string& owner,
                                                            const std::string& repo);
  base::Result<bool> RepoIsPublic(const base::Context& ctx, const std::string& owner,
                                  const std::string& repo);
  base::Result<std::string> WorkflowFileContent(const base::Context& ctx, const std::string& owner,
                                                const std::string& repo, const std::string& path);

 private:
  // Reads a 2xx body; json exceptions it throws become the decode failure.
  using Decoder = std::function<void(const nlohmann::json& body)>;

  // The request routine: method and a path relative to the base URL (no leading "/", may carry a
  // query). request, when set, is sent as the JSON body; decode, when set, reads a 2xx body.
  // A refused request is a fleet::APIError (attached as payload), not wrapped.
  base::Status Do(const base::Context& ctx, std::string_view method, const std::string& path,
                  const nlohmann::ordered_json* request, const Decoder& decode);
  // The cached token, else one read of the source shared by every request that asks
  // meanwhile; a waiting request gives up when its ctx ends.
  base::Result<std::string> currentToken(const base::Context& ctx);
  void forgetToken(const std::string& rejected);
  base::Result<fleet::Download> latestRunnerRelease(const base::Context& ctx, const std::string& os,
                                                    const std::string& arch);
  base::Result<int64_t> listRunsWithStatus(const base::Context& ctx, const std::string& owner,
                                           const std::string& repo, const std::string& status,
                                           const std::function<void(fleet::WorkflowRun)>& each);

  std::string baseURL_;
  TokenSource source_;
  HTTPClient hc_;
  std::function<base::Time()> now_;
  // Follows no redirect and reaches loopback hosts without a proxy.
  httpclient::Client http_{httpclient::Options{.compressed = true}};
  // The outcome of one read of the token source.
  struct tokenRead {
    bool done = false;
    base::Result<std::string> token;
  };

  std::mutex mu_;  // guards token_ and reading_; never held while the source runs
  std::condition_variable_any readDone_;
  std::string token_;
  std::shared_ptr<tokenRead> reading_;  // the read in progress, if any
};

// A client whose token comes from source.
std::shared_ptr<Client> NewWithTokenSource(std::string baseURL, TokenSource source,
                                           std::optional<HTTPClient> hc = std::nullopt);
// A client whose source always returns token.
std::shared_ptr<Client> New(std::string baseURL, std::string token,
                            std::optional<HTTPClient> hc = std::nullopt);

// The checksum of the platform ("linux-x64") between its BEGIN and END SHA markers in release
// notes, lower-cased.
base::Result<std::string> releaseChecksum(std::string_view notes, std::string_view platform);

// One path segment percent-escaped: letters, digits, "-_.~$&+:=@" stay, every other byte becomes
// %XX (upper-case hex); the segments "." and ".." become "%2E" and "%2E%2E".
std::string escapeSegment(std::string_view s);
// "repos/<owner>/<repo>", each name escaped.
std::string repoPath(std::string_view owner, std::string_view repo);
// The target's REST scope, "orgs/<name>" or "repos/<owner>/<repo>", each name escaped. Every path
// the client builds from a name goes through escapeSegment, so no name moves or cuts the path.
std::string scopePath(const fleet::Target& target);

}  // namespace skeldrin::github
