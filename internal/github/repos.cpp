// Reads of repositories: active workflow runs, visibility, the fork-PR approval policy and
// workflow files.

#include <openssl/evp.h>

#include <algorithm>
#include <unordered_set>

#include "internal/github/client.h"
#include "internal/github/wire.h"

namespace skeldrin::github {

using json = nlohmann::json;

namespace {

// Each "/"-separated part escaped on its own, the separators kept.
std::string EscapePath(std::string_view path) {
  std::string out;
  // With no slash left, find returns npos, substr takes the whole rest and the loop ends after it.
  // Empty parts go through the loop as well, so "a//b" keeps both separators. Example:
  // ".github/workflows/my flow.yml" becomes ".github/workflows/my%20flow.yml".
  while (true) {
    size_t slash = path.find('/');
    out += escapeSegment(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "=" and line breaks fall outside these ranges: DecodeBase64 counts padding apart, and
// WorkflowFileContent strips the newlines beforehand.
bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard Base64 with padding, strictly: a length that is a multiple of 4, only the alphabet,
// and "=" only as the last one or two characters.
base::Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return base::Fail(
        base::Errorf("illegal base64 data: length {} is not a multiple of 4", text.size()));
  }
  // Padding is looked for in the last two characters, and the loop below refuses "=" anywhere
  // before it. "b2=u" counts pad 1 for its third character, so the loop covers indexes 0 to 2 and
  // fails at byte 2.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  // EVP_DecodeBlock trims blanks at the ends by itself, so this check is what makes the decoding
  // strict.
  for (size_t i = 0; i < text.size() - pad; ++i) {
    if (!IsBase64Char(text[i])) {
      return base::Fail(base::Errorf("illegal base64 data at input byte {}", i));
    }
  }
  // Four characters become three bytes, and EVP_DecodeBlock includes the zero bytes that stand for
  // padding in its count. For "b24=" the buffer is 3 bytes, n is 3, and the resize takes off 1 to
  // leave 2.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return base::Fail(base::Error("illegal base64 data"));
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Repo is the caller's unescaped "owner/repo" and does not come from the reply.
fleet::WorkflowRun ReadRun(const json& j, const std::string& fullName) {
  wire::ExpectObject(j, "run");
  fleet::WorkflowRun r;
  wire::Read(j, "id", r.ID);
  r.Repo = fullName;
  wire::Read(j, "name", r.Name);
  wire::Read(j, "display_title", r.Title);
  wire::Read(j, "head_branch", r.Branch);
  wire::Read(j, "event", r.Event);
  wire::Read(j, "status", r.Status);
  wire::Read(j, "html_url", r.HTMLURL);
  wire::Read(j, "created_at", r.CreatedAt);
  wire::Read(j, "run_started_at", r.RunStartedAt);
  return r;
}

}  // namespace

// Merges two listings by run ID and sorts them oldest first. If either listing fails, what was
// gathered is dropped. The totals are per status and can exceed Runs, because paging stops at
// maxRunPages and a run found in both listings counts in both.
base::Result<fleet::ActiveRuns> Client::ListActiveRuns(const base::Context& ctx,
                                                       const std::string& owner,
                                                       const std::string& repo) {
  fleet::ActiveRuns out;
  std::unordered_set<int64_t> seen;
  // The order matters: a run that starts between the two listings turns up in both and is dropped
  // once by its ID. With in_progress first, such a run could be missed by both.
  for (const char* status : {"queued", "in_progress"}) {
    auto count = listRunsWithStatus(ctx, owner, repo, status, [&](fleet::WorkflowRun r) {
      // A run that moved on between the two listings is kept as first seen.
      if (seen.insert(r.ID).second) out.Runs.push_back(std::move(r));
    });
    if (!count) {
      // The caller names the repository, as does the request in the cause.
      return base::Fail(base::Errorf("list {} runs: {}", status, count.error()));
    }
    (std::string_view(status) == "queued" ? out.QueuedTotal : out.InProgressTotal) = *count;
  }
  // The sort is stable, so runs with equal CreatedAt keep the listing order, queued before
  // in_progress.
  std::stable_sort(out.Runs.begin(), out.Runs.end(),
                   [](const fleet::WorkflowRun& a, const fleet::WorkflowRun& b) {
                     return a.CreatedAt < b.CreatedAt;
                   });
  return out;
}

// Walks the pages of one status and hands the runs over page by page. When a later page fails,
// runs of earlier pages have already gone to the callback, so the caller must discard them itself,
// as ListActiveRuns does.
base::Result<int64_t> Client::listRunsWithStatus(
    const base::Context& ctx, const std::string& owner, const std::string& repo,
    const std::string& status, const std::function<void(fleet::WorkflowRun)>& each) {
  const std::string fullName = owner + "/" + repo;
  int64_t reported = 0;
  int64_t seen = 0;
  for (int page = 1; page <= maxRunPages; ++page) {
    int64_t total = 0;
    std::vector<fleet::WorkflowRun> runs;
    // No more than the pages hold, however long one is.
    const size_t room = static_cast<size_t>(int64_t{maxRunPages} * runsPerPage - seen);
    // The callback fills total and runs for this page; both start afresh, so a reply without
    // total_count leaves total at 0.
    auto st = Do(ctx, "GET",
                 fmt::format("{}/actions/runs?page={}&per_page={}&status={}", repoPath(owner, repo),
                             page, runsPerPage, status),
                 nullptr, [&](const json& j) {
                   wire::ExpectObject(j, "runs page");
                   wire::Read(j, "total_count", total);
                   if (auto it = j.find("workflow_runs"); it != j.end()) {
                     wire::ExpectArray(*it, "workflow_runs");
                     if (!it->is_array()) return;
                     for (const auto& r : *it) {
                       if (runs.size() >= room) break;
                       runs.push_back(ReadRun(r, fullName));
                     }
                   }
                 });
    if (!st) return base::Fail(st.error());
    reported = std::max(reported, total);
    for (auto& r : runs)
      each(std::move(r));
    seen += static_cast<int64_t>(runs.size());
    // A short page is the last one, and a full page ends the walk once total is reached. With 150
    // runs at 100 per page, page 1 leaves 100 below 150 and page 2 brings the remaining 50. A
    // missing total ends the walk after the first page.
    if (runs.size() < static_cast<size_t>(runsPerPage) || total <= seen) break;
  }
  // Listing 40 runs with a reported total of 10 gives 40; listing 500 of 730 gives 730.
  return std::max(seen, reported);
}

// Either sign of being public is enough. A reply without "private" keeps the starting false and so
// yields true, and visibility "public" outweighs private true.
base::Result<bool> Client::RepoIsPublic(const base::Context& ctx, const std::string& owner,
                                        const std::string& repo) {
  bool isPrivate = false;
  std::string visibility;
  auto st = Do(ctx, "GET", repoPath(owner, repo), nullptr, [&](const json& j) {
    wire::ExpectObject(j, "repository");
    wire::Read(j, "private", isPrivate);
    wire::Read(j, "visibility", visibility);
  });
  // The request in the error names the repository.
  if (!st) return base::Fail(st.error());
  return !isPrivate || visibility == "public";
}

base::Result<std::string> Client::ForkPRApprovalPolicy(const base::Context& ctx,
                                                       const std::string& owner,
                                                       const std::string& repo) {
  std::string policy;
  auto st =
      Do(ctx, "GET", repoPath(owner, repo) + "/actions/permissions/fork-pr-contributor-approval",
         nullptr, [&](const json& j) {
           wire::ExpectObject(j, "approval setting");
           wire::Read(j, "approval_policy", policy);
         });
  if (!st) return base::Fail(st.error());
  // A successful reply without a policy is an error, so callers do not take an empty string for a
  // setting.
  if (policy.empty()) return base::Fail(base::Error("empty approval_policy in response"));
  return policy;
}

base::Result<std::vector<WorkflowFile>> Client::ListWorkflowFiles(const base::Context& ctx,
                                                                  const std::string& owner,
                                                                  const std::string& repo) {
  std::vector<WorkflowFile> files;
  auto st = Do(ctx, "GET", repoPath(owner, repo) + "/contents/.github/workflows", nullptr,
               [&](const json& j) {
                 wire::ExpectArray(j, "contents");
                 if (!j.is_array()) return;
                 for (const auto& e : j) {
                   wire::ExpectObject(e, "content entry");
                   std::string type;
                   WorkflowFile f;
                   wire::Read(e, "type", type);
                   wire::Read(e, "path", f.Path);
                   wire::Read(e, "size", f.Size);
                   // Subfolders come as entries of another type, so the result holds just the
                   // files directly in the folder.
                   if (type == "file") files.push_back(std::move(f));
                 }
               });
  if (!st) {
    // The APIError is looked up in the error's chain. A 404 is the usual answer for a repository
    // without the folder; other failures go back to the caller.
    if (const auto* e = base::As<fleet::APIError>(st.error()); e != nullptr && e->Status == 404) {
      return std::vector<WorkflowFile>{};  // no workflow folder
    }
    return base::Fail(st.error());
  }
  return files;
}

base::Result<std::string> Client::WorkflowFileContent(const base::Context& ctx,
                                                      const std::string& owner,
                                                      const std::string& repo,
                                                      const std::string& path) {
  std::string content, encoding;
  auto st = Do(ctx, "GET", repoPath(owner, repo) + "/contents/" + EscapePath(path), nullptr,
               [&](const json& j) {
                 wire::ExpectObject(j, "content entry");
                 wire::ReadWhole(j, "content", content);
                 wire::Read(j, "encoding", encoding);
               });
  if (!st) return base::Fail(st.error());
  // Checked before decoding, because a reply with encoding "none" and empty content would
  // otherwise decode without complaint to an empty file.
  if (encoding != "base64") {
    return base::Fail(base::Errorf("read {}: unexpected encoding {}", path, base::Quote(encoding)));
  }
  // The reply wraps the Base64 into lines, and DecodeBase64 refuses newlines. Padding at the end
  // of an inner line still fails, since it lands inside the joined text.
  std::erase(content, '\n');
  auto data = DecodeBase64(content);
  if (!data) {
    return base::Fail(base::Errorf("read {}: decode content: {}", path, data.error()));
  }
  return std::move(*data);
}

}  // namespace skeldrin::github
