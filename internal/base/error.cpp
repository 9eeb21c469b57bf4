/*
 * Builds and searches trees of shared error nodes: Join and Wrap both go through WithCauses, which
 * stores a finished text beside the causes, and Is later walks those causes.
 */
#include "internal/base/error.h"

namespace skeldrin::base {

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  Error e;
  e.node_ = MakeNode(std::move(text), std::move(causes));
  return e;
}

const std::string& Error::Text() const {
  // The returned reference needs storage that outlives the call even when there is no node.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

std::span<const Error> Error::Causes() const {
  if (!node_) return {};
  return node_->causes;
}

bool Is(const Error& err, const Error& target) {
  // Two empty errors share a null node and would pass SameAs, so they are ruled out first.
  if (!err || !target) return false;
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return {};
  std::string text;
  for (const Error& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.Text();
  }
  return Error::WithCauses(std::move(text), std::move(errs));
}

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return {};
  return Error::WithCauses(std::string(context) + ": " + cause.Text(), {cause});
}

}  // namespace skeldrin::base
