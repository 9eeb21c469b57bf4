#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/log.h"

namespace skeldrin::redact {

inline constexpr std::string_view kMarker = "[REDACTED]";

// Removes token-shaped texts and shortens a home folder (the caller's HOME) to "~"; without one,
// only the tokens go.
class Redactor {
 public:
  explicit Redactor(std::string home = {});
  ~Redactor();
  std::string String(std::string_view text) const;
  // Whether a member or parameter of this name holds a secret ("token", "adminToken",
  // "client_secret", "Authorization"), so its whole value goes.
  bool SecretName(std::string_view name) const;
  // The logger's attribute hook: cleans texts and logs errors as their cleaned text.
  base::Attr ReplaceAttr(std::span<const std::string> groups, base::Attr a) const;

 private:
  struct Rules;
  std::unique_ptr<Rules> rules_;
  std::string home_;
};

// r's ReplaceAttr as a logger's hook; the hook keeps r.
base::Logger::ReplaceAttr Hook(std::shared_ptr<const Redactor> r);

// text with every occurrence of secret replaced by the marker.
std::string Secret(std::string_view text, std::string_view secret);

}  // namespace skeldrin::redact
