// The GitHub client's repository reads, passed through unchanged.

#include "internal/publicguard/publicguard.h"

namespace skeldrin::publicguard {

// client_ is used without a check, so it must be set before any of these calls. A failure returns
// with the client's own error, with no text added.
base::Result<std::string> ClientAPI::ForkPRApprovalPolicy(const base::Context& ctx,
                                                          const std::string& owner,
                                                          const std::string& repo) {
  return client_->ForkPRApprovalPolicy(ctx, owner, repo);
}

// An empty list is handed on as a success, not turned into an error.
base::Result<std::vector<github::WorkflowFile>> ClientAPI::ListWorkflowFiles(
    const base::Context& ctx, const std::string& owner, const std::string& repo) {
  return client_->ListWorkflowFiles(ctx, owner, repo);
}

// A failed read is distinct from false: callers must test the Result before using the bool in it.
base::Result<bool> ClientAPI::RepoIsPublic(const base::Context& ctx, const std::string& owner,
                                           const std::string& repo) {
  return client_->RepoIsPublic(ctx, owner, repo);
}

// The path goes to the client as given, without any normalising here.
base::Result<std::string> ClientAPI::WorkflowFileContent(const base::Context& ctx,
                                                         const std::string& owner,
                                                         const std::string& repo,
                                                         const std::string& path) {
  return client_->WorkflowFileContent(ctx, owner, repo, path);
}

}  // namespace skeldrin::publicguard
