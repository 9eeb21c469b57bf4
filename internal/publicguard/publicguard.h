#pragma once

// Decides whether the fleet may serve a target that is a public repository: a runner here that
// takes a public repository's jobs could run code written by anyone who opens a pull request.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/fleet/fleet.h"
#include "internal/github/client.h"

namespace skeldrin::publicguard {

// The guard's finding for one target.
enum class Check {
  None,     // "": an organisation, a repository that is not public, or unread visibility
  Unknown,  // "unknown": public, but not opted in or a required read failed
  OK,       // "ok": public and every condition holds
  Weak,     // "weak": public with an approval policy that lets outsiders' runs through
  Risky,    // "risky": public with a workflow that runs risky triggers on the fleet's runners
};
std::string_view ToString(Check c);
inline std::ostream& operator<<(std::ostream& os, Check c) {
  return os << '"' << ToString(c) << '"';
}

inline constexpr base::Duration CacheTTL = std::chrono::minutes(5);
inline constexpr size_t MaxWorkflowFiles = 50;
inline constexpr int64_t MaxWorkflowBytes = 262144;
// Triggers that run without the fork pull-request approval, in this order.
inline constexpr std::array<std::string_view, 3> RiskyTriggers = {"pull_request_target",
                                                                  "issue_comment", "workflow_run"};
inline constexpr std::string_view RequiredApprovalPolicy = "all_external_contributors";
// The label every runner of a public repository carries, and no other runner.
inline constexpr std::string_view PublicLabel = "public";
// The label that always counts as the fleet's own in a workflow.
inline constexpr std::string_view SelfHostedLabel = "self-hosted";

// One job that a risky trigger could run on this fleet's runners.
struct Finding {
  std::string File{};     // the workflow file's path in the repository
  std::string Trigger{};  // the risky trigger
  std::string Job{};      // the job's key under "jobs"

  // "<file>: job "<job>" runs on self-hosted runners and is triggered by <trigger>"
  std::string String() const;
  friend bool operator==(const Finding&, const Finding&) = default;
};

// The guard's answer for one target.
struct Verdict {
  fleet::Target Target{};
  bool Public = false;                                  // the repository is known to be public
  publicguard::Check Check = publicguard::Check::None;  // None whenever Public is false
  bool Allowed = false;
  base::Error Err{};       // why the target is refused; empty exactly when Allowed
  bool Transient = false;  // the refusal rests only on failures that may pass by themselves
};

// The guard's view of the configuration. The operations are called without the guard's lock,
// from any task.
struct Options {
  // Is this public target opted in? Absent: none is.
  std::function<bool(const fleet::Target&)> OptedIn{};
  // May the repository "owner/repo" keep risky triggers? Absent: never.
  std::function<bool(std::string_view fullName)> RiskyAllowed{};
  // The labels of the pool that holds the target. Absent: none.
  std::function<std::vector<std::string>(const fleet::Target&)> Labels{};
  // Where the GitHub token is kept, as in "your keyring". Absent: "Skeldrin's vault".
  std::function<std::string()> TokenHome{};
};

// What the guard reads of GitHub.
class API {
 public:
  virtual ~API() = default;
  virtual base::Result<std::string> ForkPRApprovalPolicy(const base::Context& ctx,
                                                         const std::string& owner,
                                                         const std::string& repo) = 0;
  // An empty list when the repository has no workflow folder.
  virtual base::Result<std::vector<github::WorkflowFile>> ListWorkflowFiles(
      const base::Context& ctx, const std::string& owner, const std::string& repo) = 0;
  virtual base::Result<bool> RepoIsPublic(const base::Context& ctx, const std::string& owner,
                                          const std::string& repo) = 0;
  virtual base::Result<std::string> WorkflowFileContent(const base::Context& ctx,
                                                        const std::string& owner,
                                                        const std::string& repo,
                                                        const std::string& path) = 0;
};

// The GitHub client as the guard's API.
class ClientAPI final : public API {
 public:
  explicit ClientAPI(std::shared_ptr<github::Client> client) : client_(std::move(client)) {}

  base::Result<std::string> ForkPRApprovalPolicy(const base::Context& ctx, const std::string& owner,
                                                 const std::string& repo) override;
  base::Result<std::vector<github::WorkflowFile>> ListWorkflowFiles(
      const base::Context& ctx, const std::string& owner, const std::string& repo) override;
  base::Result<bool> RepoIsPublic(const base::Context& ctx, const std::string& owner,
                                  const std::string& repo) override;
  base::Result<std::string> WorkflowFileContent(const base::Context& ctx, const std::string& owner,
                                                const std::string& repo,
                                                const std::string& path) override;

 private:
  std::shared_ptr<github::Client> client_;
};

// Checks targets against the public-repository rules, caching successful GitHub reads for
// CacheTTL. Built once and shared, so every caller sees one cache. Safe for concurrent use.
class Guard {
 public:
  using Clock = std::function<base::SteadyTime()>;

  // Fills in absent options as New does.
  Guard(std::shared_ptr<API> api, Options opts);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Replaces the clock that dates cache entries. Call before the guard is shared.
  void SetClock(Clock now) { now_ = std::move(now); }

  // Never fails as a call: every problem is inside the verdict.
  Verdict Check(const base::Context& ctx, const fleet::Target& target);

 private:
  struct cached {
    base::SteadyTime at{};
    bool isPublic = false;
    std::string policy{};
    std::vector<Finding> finds{};
  };

  std::optional<cached> lookup(const std::string& key);
  void store(const std::string& key, cached entry);

  base::Result<bool> repoIsPublic(const base::Context& ctx, const std::string& owner,
                                  const std::string& repo);
  base::Result<std::string> approvalPolicy(const base::Context& ctx, const std::string& owner,
                                           const std::string& repo);
  base::Result<std::vector<Finding>> scanWorkflows(const base::Context& ctx,
                                                   const std::string& owner,
                                                   const std::string& repo,
                                                   const std::vector<std::string>& labels);
  void judge(const base::Context& ctx, const std::string& fullName,
             const std::vector<std::string>& labels, Verdict& v);

  std::shared_ptr<API> api_;
  Options opts_;
  Clock now_;
  std::mutex mu_;  // guards cache_
  std::map<std::string, cached> cache_;
};

// A guard over api. An absent RiskyAllowed answers false, an absent Labels no labels, an absent
// TokenHome the vault; OptedIn stays as given.
std::shared_ptr<Guard> New(std::shared_ptr<API> api, Options opts);

// Judges one workflow file: the jobs that a risky trigger could run on runners carrying
// "self-hosted" or one of labels. No GitHub access, no cache.
base::Result<std::vector<Finding>> ScanWorkflow(std::string_view file, std::string_view data,
                                                std::span<const std::string> labels);

// The base labels in order, then "public" when isPublic is set.
std::vector<std::string> Labels(std::span<const std::string> base, bool isPublic);

// The repository's Actions settings page for "owner/repo".
std::string SettingsURL(std::string_view fullName);

}  // namespace skeldrin::publicguard
