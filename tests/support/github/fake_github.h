#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skeldrin::testsupport {

// A fake GitHub REST API: a real HTTP server on 127.0.0.1 (ephemeral port) that serves the
// endpoints the daemon and the app call from state that tests script. Every setter and getter is
// thread-safe and may be called while the server runs.
//
// Targets are named by their text form: "owner/repo" for a repository, "org:name" for an
// organisation. Repositories for runs, visibility, policies and workflows are "owner/repo".
// Path segments are percent-decoded before they are matched.
class FakeGitHub {
 public:
  // The endpoints the fake knows; used to script answers and count requests.
  enum class Route {
    ListRunners,          // GET    /{scope}/actions/runners
    DeleteRunner,         // DELETE /{scope}/actions/runners/{id}
    GenerateJITConfig,    // POST   /{scope}/actions/runners/generate-jitconfig
    RunnerDownloads,      // GET    /{scope}/actions/runners/downloads
    LatestRunnerRelease,  // GET    /repos/actions/runner/releases/latest
    ListRuns,             // GET    /repos/{owner}/{repo}/actions/runs
    Repo,                 // GET    /repos/{owner}/{repo}
    ForkPRApproval,  // GET /repos/{owner}/{repo}/actions/permissions/fork-pr-contributor-approval
    Contents,        // GET /repos/{owner}/{repo}/contents/{path...}
    User,            // GET /user
    UserRepos,       // GET /user/repos
    UserOrgMemberships,  // GET /user/memberships/orgs
    Unknown,             // anything else (answered 404)
  };
  static std::string_view RouteName(Route r);

  struct Runner {
    int64_t id = 0;
    std::string name{};
    std::string os = "Linux";
    std::string status = "online";  // "online" or "offline"
    bool busy = false;
    std::vector<std::string> labels{};
  };

  struct Run {
    int64_t id = 0;
    std::string name{};
    std::string title{};   // "display_title"
    std::string branch{};  // "head_branch"
    std::string event = "push";
    std::string status = "queued";  // the listing filters on it
    std::string htmlURL{};
    std::string createdAt{};     // RFC 3339; empty is sent as null
    std::string runStartedAt{};  // RFC 3339; empty is sent as null
  };

  struct Download {
    std::string os{};
    std::string arch{};
    std::string url{};
    std::string filename{};
    std::string sha256{};
  };

  struct Asset {
    std::string name{};
    std::string url{};  // "browser_download_url"
  };

  struct Release {
    std::string tag{};
    std::string body{};  // release notes
    std::vector<Asset> assets{};
  };

  // The repository answer. A field left unset is left out of the JSON.
  struct RepoInfo {
    std::optional<bool> isPrivate{};
    std::optional<std::string> visibility{};
    // With an id the answer is a whole record, as GitHub gives it to a signed-in user: the id,
    // the owner (the part of the name before "/", a "User"), the default branch and the
    // permissions (admin).
    std::optional<int64_t> id{};
    std::string defaultBranch = "main";
    bool admin = true;
  };

  // What GenerateJITConfig issued. The encoded configuration is the standard Base64 of the
  // compact JSON {"runner_id":..,"name":..,"labels":[..],"work_folder":..,"runner_group_id":..,
  // "target":..,"api":..}; DecodeJITConfig reads it back.
  struct JITConfig {
    int64_t runnerID = 0;
    std::string name{};
    std::vector<std::string> labels{};
    std::string workFolder{};
    int64_t runnerGroupID = 0;
    std::string target{};
    std::string api{};  // the fake's URL
  };
  static std::optional<JITConfig> DecodeJITConfig(std::string_view encoded);

  // A scripted answer. status 0 keeps the normal answer (useful with a delay or gate alone).
  // A delay holds the answer back for that long; a gate holds it until OpenGate(gate). Stop
  // cuts both short.
  struct Reply {
    int status = 0;
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds delay{0};
    std::string gate{};

    // {"message": message} with the given status.
    static Reply Error(int status, std::string_view message);
  };

  // One request as received.
  struct Request {
    std::string method{};
    std::string target{};  // raw path with its query, as sent
    std::string path{};    // raw path without the query
    Route route = Route::Unknown;
    std::multimap<std::string, std::string> headers{};  // names lower-cased
    std::string body{};

    // The first value of a header (any letter case), empty when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    // A decoded query parameter, empty when absent.
    std::string Query(std::string_view key) const;
  };

  FakeGitHub();
  ~FakeGitHub();  // stops the server
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  // Binds 127.0.0.1 on an ephemeral port and serves on a thread of its own; false when it could
  // not bind. Stop joins that thread; both may be called more than once.
  bool Start();
  void Stop();
  // "http://127.0.0.1:<port>" (empty before Start).
  std::string URL() const;
  int Port() const;

  // Token check: with accepted tokens set, a request whose Authorization is not "Bearer <one of
  // them>" is answered 401 {"message":"Bad credentials"}. An empty list accepts every request
  // (the default).
  void SetAcceptedTokens(std::vector<std::string> tokens);

  // Runners, per target.
  void SetRunners(const std::string& target, std::vector<Runner> runners);
  void AddRunner(const std::string& target, Runner runner);
  // Returns false when the target has no runner with that id.
  bool SetRunnerStatus(const std::string& target, int64_t id, std::string status, bool busy);
  std::vector<Runner> Runners(const std::string& target) const;
  // Removes a registration as GitHub does with an ephemeral runner once its job is done; false
  // when the target has no runner with that id.
  bool RemoveRunner(const std::string& target, int64_t id);
  // The "total_count" the runner listing reports for the target: a value below 0 leaves the key
  // out; unset (ClearRunnerTotalCount) reports the real count.
  void SetRunnerTotalCount(const std::string& target, int64_t total);
  void ClearRunnerTotalCount(const std::string& target);
  // Decides a runner's status and busy flag whenever the fake answers about it (listing and
  // deleting), the way GitHub knows whether a runner's process is connected and running a job.
  // Called with the fake's lock held: it must not call back into the fake. An empty function
  // removes it.
  using Presence = std::function<void(const std::string& target, Runner& runner)>;
  void SetPresence(Presence presence);
  // With on, deleting a busy runner answers 422 as GitHub does; off (the default) deletes it.
  void SetRefuseBusyDelete(bool on);
  // Every configuration GenerateJITConfig issued, in order.
  std::vector<JITConfig> IssuedJITConfigs() const;
  // Runner ids are handed out from here upward (default 1000).
  void SetNextRunnerID(int64_t id);

  // Workflow runs, per repository; the listing filters by "status" and pages by
  // "page"/"per_page" (default 30, at most 100). Ids are not checked for uniqueness, so a run
  // can be listed under two statuses.
  void SetRuns(const std::string& repo, std::vector<Run> runs);
  void AddRun(const std::string& repo, Run run);
  // The "total_count" reported for one status; a value below 0 leaves the key out.
  void SetRunTotalCount(const std::string& repo, const std::string& status, int64_t total);

  // Repository answers; an unknown repository is 404.
  void SetRepo(const std::string& repo, RepoInfo info);
  // The fork-PR approval answer; nullopt answers {} (no policy). Unset is 404.
  void SetForkPRApprovalPolicy(const std::string& repo, std::optional<std::string> policy);

  // Files of a repository, served by the contents endpoint. A folder listing shows the direct
  // children (files as "file", subfolders as "dir"); a folder with nothing in it, and a missing
  // file, is 404. Contents are Base64 with a line feed every 60 characters.
  void SetFile(const std::string& repo, const std::string& path, std::string content);
  // Answers the file with this "encoding" and an empty "content" (as GitHub does for big files).
  void SetFileEncoding(const std::string& repo, const std::string& path, std::string encoding);
  // The "size" reported for a file (default: its content's length).
  void SetFileSize(const std::string& repo, const std::string& path, int64_t size);

  // The account behind the token, as the app asks for it; 404 while unset.
  struct User {
    std::string login{};
    std::optional<std::string> name{};
    std::optional<std::string> avatarURL{};
    std::optional<std::string> scopes{};  // "X-OAuth-Scopes"; unset leaves the header out
  };
  void SetUser(std::optional<User> user);

  // One repository of the user's listing.
  struct UserRepo {
    int64_t id = 0;
    std::string fullName{};  // the owner is the part before "/"
    bool isPrivate = true;
    std::optional<bool> admin = true;  // unset leaves "permissions" out
    std::string pushedAt{};            // RFC 3339; empty is sent as null
    std::string updatedAt{};           // RFC 3339; empty is sent as null
    std::string ownerType = "User";
  };
  // Listed in this order, paged by "page"/"per_page" (default 30, at most 100). A page with more
  // after it carries a Link header whose "next" and "last" URLs keep the request's query as sent
  // (commas included) with "page" replaced.
  void SetUserRepos(std::vector<UserRepo> repos);

  struct OrgMembership {
    std::string org{};
    std::string role = "admin";
    std::string state = "active";
  };
  // Paged as the repositories; the "state" filter is not applied, so clients' own filtering
  // shows.
  void SetOrgMemberships(std::vector<OrgMembership> memberships);

  // The user routes answer 200 with an "ETag" of their body, and 304 without a body to a
  // request whose "If-None-Match" names it; with a rate limit set they also send
  // "X-RateLimit-Remaining" and "X-RateLimit-Reset" (the reset text as given).
  void SetRateLimit(int64_t remaining, std::string reset);
  void ClearRateLimit();

  // Runner distribution: the downloads list (same for every scope) and the latest release
  // (404 while unset).
  void SetDownloads(std::vector<Download> downloads);
  void SetLatestRelease(std::optional<Release> release);

  // The next `times` requests of the route (for the target or repository when `scope` is not
  // empty, e.g. "acme/web" or "org:acme") get this reply instead. Scripts queue in order.
  void ScriptNext(Route route, Reply reply, int times = 1, std::string scope = "");
  // Every later request of the route gets this reply until ClearScripts.
  void ScriptAlways(Route route, Reply reply, std::string scope = "");
  void ClearScripts();
  // Releases every answer held at this gate, now and later, until CloseGate.
  void OpenGate(const std::string& gate);
  void CloseGate(const std::string& gate);

  // The record of requests received, oldest first.
  std::vector<Request> Requests() const;
  std::vector<Request> Requests(Route route) const;
  int Count(Route route) const;
  int TotalCount() const;
  void ClearRequests();
  // Waits until the route has received at least n requests; false when timeout passed first.
  bool WaitForCount(Route route, int n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace skeldrin::testsupport
