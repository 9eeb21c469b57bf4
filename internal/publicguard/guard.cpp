// The guard: reads a repository's visibility, approval policy and workflows, caches what it
// read successfully, and turns the findings into a verdict.

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/publicguard/detail.h"
#include "internal/publicguard/publicguard.h"

namespace skeldrin::publicguard {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kRiskyTriggersArticle =
    "https://securitylab.github.com/research/github-actions-preventing-pwn-requests/";

std::string fixHint(const std::string& fullName) {
  return fmt::format(
      "open {}, section \"Approval for running fork pull request workflows from contributors\", "
      "and choose \"Require approval for all external contributors\"",
      SettingsURL(fullName));
}

// The name appears twice in the hint, through ShellCommand for pasting into a shell and through
// Quote for the config list: acme/web gives `skeldrin setup --allow-public acme/web` and
// ["acme/web"].
Error notOptedIn(const fleet::Target& t, const std::string& tokenHome) {
  const std::string name = t.String();
  const std::string hint = fmt::format(
      "opt in explicitly with `{}` (config pools[].publicTargets: [{}]) after requiring approval "
      "for all external contributors (docs/SECURITY-RUNNERS.md)",
      base::ShellCommand({"skeldrin", "setup", {"--allow-public", name}}), base::Quote(name));
  return Errorf(
      "{} is a PUBLIC repository: anyone could run code on this computer through a fork pull "
      "request, "
      "including reading the GitHub token in {}. Use a private repo, or {}",
      name, tokenHome, hint);
}

Error weakPolicy(const std::string& fullName, const std::string& policy) {
  return Errorf(
      "{} is public and its fork pull request approval policy is {}, but Skeldrin requires {} so "
      "that a maintainer approves every outside contributor's workflow run before it reaches this "
      "computer: {}",
      fullName, base::Quote(policy), base::Quote(RequiredApprovalPolicy), fixHint(fullName));
}

Error policyUnreadable(const std::string& fullName, const Error& cause) {
  return Errorf(
      "{} is public and Skeldrin cannot read its fork pull request approval policy ({}). The token "
      "needs the classic `repo` scope or the fine-grained repository permission \"Administration: "
      "read\"; Skeldrin refuses public repos it cannot verify. Also make sure to {}",
      fullName, cause, fixHint(fullName));
}

// The command that serves a public repository whatever its workflows' triggers.
std::string acceptRisk(const std::string& fullName) {
  return base::ShellCommand({"skeldrin", "setup", {"--allow-risky-triggers", fullName}});
}

Error riskyTriggers(const std::string& fullName, const std::vector<Finding>& finds) {
  return Errorf(
      "{} is public and a workflow on its default branch can run on this computer without any "
      "approval "
      "(GitHub's fork pull request approval does not hold pull_request_target, issue_comment or "
      "workflow_run): {}. Remove the trigger or move those jobs to GitHub-hosted runners, or "
      "accept the risk with `{}` (config "
      "pools[].allowRiskyTriggers). See {}",
      fullName, detail::listFindings(finds), acceptRisk(fullName), kRiskyTriggersArticle);
}

// The kind of cause picks the remedy: a workflowFault brings its own, while other errors, such as
// a 403 on a file read, get advice about the token. Both texts end with the command from
// acceptRisk; once RiskyAllowed says yes for the repository, judge skips the scan.
Error unscannable(const std::string& fullName, const Error& cause) {
  // A file the scan cannot read is mended in the repository; the token has nothing to do with it.
  if (const auto* fault = base::As<detail::workflowFault>(cause)) {
    return Errorf(
        "{} is public and Skeldrin cannot check its workflows for pull_request_target, "
        "issue_comment or workflow_run triggers ({}); it refuses public repos it cannot verify. "
        "To serve it, {}, or accept the risk with `{}`",
        fullName, cause, fault->fix, acceptRisk(fullName));
  }
  return Errorf(
      "{} is public and Skeldrin cannot check its workflows for pull_request_target, "
      "issue_comment or workflow_run triggers ({}); it refuses public repos it cannot verify. The "
      "token needs the classic `repo` scope or the fine-grained repository permission \"Contents: "
      "read\", or accept the risk with `{}`",
      fullName, cause, acceptRisk(fullName));
}

Error tooLarge(const std::string& path, int64_t size) {
  return detail::faultOf(
      fmt::format("{} is {} bytes; at most {} are checked", path, size, MaxWorkflowBytes),
      fmt::format("keep {} at {} bytes or less on the default branch", path, MaxWorkflowBytes));
}

// The extension from the last "." after the last "/", lower-cased; empty when there is none.
bool isWorkflowFile(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot of the file name decides, so ci.YML passes, old.yml.bak fails on .bak, and a file
  // named just yml has no dot and fails.
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = base::ASCIILower(base.substr(dot));
  return ext == ".yml" || ext == ".yaml";
}

std::string joinLabels(const std::vector<std::string>& labels) {
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i];
  }
  return out;
}

}  // namespace

Guard::Guard(std::shared_ptr<API> api, Options opts)
    : api_(std::move(api)),
      opts_(std::move(opts)),
      now_([] { return std::chrono::steady_clock::now(); }) {
  // Calling an empty std::function throws, so these callbacks get defaults and the rest of the
  // class can call them without a test. OptedIn gets none, as Check takes an empty one for a no.
  if (!opts_.RiskyAllowed) opts_.RiskyAllowed = [](std::string_view) { return false; };
  if (!opts_.Labels) opts_.Labels = [](const fleet::Target&) { return std::vector<std::string>{}; };
  if (!opts_.TokenHome) opts_.TokenHome = [] { return std::string("Skeldrin's vault"); };
}

std::shared_ptr<Guard> New(std::shared_ptr<API> api, Options opts) {
  return std::make_shared<Guard>(std::move(api), std::move(opts));
}

// Returns a copy, so the caller can use or move from it after the lock is released. An entry of
// exactly CacheTTL's age is already a miss; it stays in the map until store overwrites it.
std::optional<Guard::cached> Guard::lookup(const std::string& key) {
  const base::SteadyTime now = now_();
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || now - it->second.at >= CacheTTL) return std::nullopt;
  return it->second;
}

void Guard::store(const std::string& key, cached entry) {
  // Stamped when the answer is stored, not when the request began, so a slow read does not shorten
  // the entry's life.
  entry.at = now_();
  std::lock_guard lock(mu_);
  cache_[key] = std::move(entry);
}

// The three reads share one pattern: look up, call the API with no lock held, store only on
// success. Two threads that miss together both call the API and the later store wins, which costs
// a request but blocks nobody.
Result<bool> Guard::repoIsPublic(const base::Context& ctx, const std::string& owner,
                                 const std::string& repo) {
  // The prefix keeps the three kinds of entry apart in one map. Without it a policy lookup could
  // hit a visibility entry, whose policy field was not filled.
  const std::string key = "vis:" + base::ASCIILower(owner + "/" + repo);
  if (auto c = lookup(key)) return c->isPublic;
  auto pub = api_->RepoIsPublic(ctx, owner, repo);
  if (!pub) return Fail(pub.error());
  store(key, cached{.isPublic = *pub});
  return *pub;
}

Result<std::string> Guard::approvalPolicy(const base::Context& ctx, const std::string& owner,
                                          const std::string& repo) {
  const std::string key = "pol:" + base::ASCIILower(owner + "/" + repo);
  if (auto c = lookup(key)) return c->policy;
  auto policy = api_->ForkPRApprovalPolicy(ctx, owner, repo);
  if (!policy) return Fail(policy.error());
  store(key, cached{.policy = *policy});
  return *policy;
}

// All or nothing: the first failure to list, read or parse ends the scan, findings already
// gathered are dropped and nothing is stored. An empty list therefore means that the workflow
// files were all scanned, and judge relies on that.
Result<std::vector<Finding>> Guard::scanWorkflows(const base::Context& ctx,
                                                  const std::string& owner, const std::string& repo,
                                                  const std::vector<std::string>& labels) {
  // ScanWorkflow's result depends on the labels, so they belong in the key; otherwise a changed
  // pool label would be answered from the old scan. Their order counts too: the same labels
  // rearranged make another entry.
  const std::string key = "wf:" + base::ASCIILower(owner + "/" + repo + "|" + joinLabels(labels));
  if (auto c = lookup(key)) return std::move(c->finds);

  auto listed = api_->ListWorkflowFiles(ctx, owner, repo);
  if (!listed) return Fail(listed.error());
  std::vector<github::WorkflowFile> files;
  for (auto& f : *listed) {
    if (isWorkflowFile(f.Path)) files.push_back(std::move(f));
  }
  // Path order fixes which file is named when several fail, and the order of the findings in the
  // refusal text.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.Path < b.Path; });
  // Counted after the filter, so other files in the folder do not use up the limit, and before the
  // loop, so a list that is too long costs no downloads.
  if (files.size() > MaxWorkflowFiles) {
    return Fail(detail::faultOf(
        fmt::format("{} workflow files; at most {} are checked", files.size(), MaxWorkflowFiles),
        fmt::format("keep at most {} workflow files in .github/workflows on the default branch",
                    MaxWorkflowFiles)));
  }

  std::vector<Finding> finds;
  for (const auto& f : files) {
    // The listed size is checked first so that an oversized file is never downloaded.
    if (f.Size > MaxWorkflowBytes) {
      return Fail(tooLarge(f.Path, f.Size));
    }
    auto content = api_->WorkflowFileContent(ctx, owner, repo, f.Path);
    if (!content) return Fail(content.error());
    // Measured again since the listed size may not match: a file listed at 10 bytes but holding
    // 262145 is refused here, before it is parsed.
    if (content->size() > static_cast<size_t>(MaxWorkflowBytes)) {
      return Fail(tooLarge(f.Path, static_cast<int64_t>(content->size())));
    }
    auto found = ScanWorkflow(f.Path, *content, labels);
    if (!found) return Fail(found.error());
    finds.insert(finds.end(), std::make_move_iterator(found->begin()),
                 std::make_move_iterator(found->end()));
  }
  store(key, cached{.finds = finds});
  return finds;
}

// Completes the verdict of a public, opted-in repository. Allowed is set in one place, when the
// policy matches exactly and nothing was found or left unread; the other outcomes leave it as the
// caller had it.
void Guard::judge(const base::Context& ctx, const std::string& fullName,
                  const std::vector<std::string>& labels, Verdict& v) {
  std::vector<Error> weak, risky, unreadable;
  // Matters only in the Unknown branch. One lasting failure clears it: a policy read failing with
  // 500 beside a listing refused with 403 gives false, as trying again would not cure the 403.
  bool allTransient = true;

  const size_t slash = fullName.find('/');
  const std::string owner = fullName.substr(0, slash);
  // Without the test a name with no slash would give npos + 1, which wraps to 0, and the whole
  // name would become the repo as well as the owner.
  const std::string repo = slash == std::string::npos ? "" : fullName.substr(slash + 1);

  // Both reads are made even when the first already refuses, so the user learns of every
  // problem at once.
  auto policy = approvalPolicy(ctx, owner, repo);
  if (!policy) {
    unreadable.push_back(policyUnreadable(fullName, policy.error()));
    if (!detail::isTransient(policy.error())) allTransient = false;
  } else if (*policy != RequiredApprovalPolicy) {
    weak.push_back(weakPolicy(fullName, *policy));
  }

  if (!opts_.RiskyAllowed(fullName)) {
    auto finds = scanWorkflows(ctx, owner, repo, labels);
    if (!finds) {
      unreadable.push_back(unscannable(fullName, finds.error()));
      if (!detail::isTransient(finds.error())) allTransient = false;
    } else if (!finds->empty()) {
      risky.push_back(riskyTriggers(fullName, *finds));
    }
  }

  auto all = [&] {
    std::vector<Error> errs = weak;
    errs.insert(errs.end(), risky.begin(), risky.end());
    errs.insert(errs.end(), unreadable.begin(), unreadable.end());
    return detail::joinErrors(std::move(errs));
  };
  // A known problem outranks an unread one. A weak policy with a listing that fails with 503 gives
  // Weak with both texts, and Transient is not set, since a retry cannot mend the policy.
  if (!weak.empty()) {
    v.Check = publicguard::Check::Weak;
    v.Err = all();
  } else if (!risky.empty()) {
    v.Check = publicguard::Check::Risky;
    v.Err = all();
  } else if (unreadable.empty()) {
    v.Check = publicguard::Check::OK;
    v.Allowed = true;
  } else {
    v.Check = publicguard::Check::Unknown;
    v.Err = detail::joinErrors(std::move(unreadable));
    v.Transient = allTransient;
  }
}

Verdict Guard::Check(const base::Context& ctx, const fleet::Target& target) {
  Verdict v;
  v.Target = target;
  if (target.Kind == fleet::TargetKind::Org) {
    v.Allowed = true;
    return v;
  }

  auto pub = repoIsPublic(ctx, target.Owner, target.Repo);
  if (!pub) {
    v.Err = Errorf("check visibility of {}: {}", target.String(), pub.error());
    v.Transient = detail::isTransient(pub.error());
    return v;
  }
  if (!*pub) {
    v.Allowed = true;
    return v;
  }
  v.Public = true;

  // Asked before the policy and the workflows are read, so a repository that is not opted in costs
  // at most the visibility request.
  if (!opts_.OptedIn || !opts_.OptedIn(target)) {
    v.Check = publicguard::Check::Unknown;
    v.Err = notOptedIn(target, opts_.TokenHome());
    return v;
  }

  // PublicLabel does not depend on the pool, so ScanWorkflow receives it even when opts_.Labels
  // returns nothing.
  std::vector<std::string> labels{std::string(PublicLabel)};
  for (auto& l : opts_.Labels(target))
    labels.push_back(std::move(l));
  judge(ctx, target.String(), labels, v);
  return v;
}

}  // namespace skeldrin::publicguard
