#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/log.h"

namespace skeldrin::redact {

inline constexpr std::string_view kMarker = "[REDACTED]";

// Removes token-shaped texts and shortens a home folder to "~". The process-wide one reads HOME
// once, at first use.
class Redactor {
 public:
  explicit Redactor(std::string home);
  ~Redactor();
  std::string String(std::string_view text) const;

 private:
  struct Rules;
  std::unique_ptr<Rules> rules_;
  std::string home_;
};

std::string String(std::string_view text);
// text with every occurrence of secret replaced by the marker.
std::string Secret(std::string_view text, std::string_view secret);
// The logger's attribute hook: cleans texts and logs errors as their cleaned text.
base::Attr ReplaceAttr(std::span<const std::string> groups, base::Attr a);

}  // namespace skeldrin::redact
