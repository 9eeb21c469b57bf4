#pragma once

// The secrets a redactor holds by value, and how it finds them in any case and across seams.

#include <re2/re2.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/redact/view.h"

namespace skeldrin::redact {

// A secret as the held set looks for it: without seams or blanks.
std::string normalHeld(std::string_view secret);

// The held secrets as two expressions: each whole, and a head of one (eight bytes or more) that
// ends the text, as a line cut off leaves it. Either finds a secret in any case (Unicode's, not
// only ASCII's) with seams or blanks between any two of its characters.
class HeldSet {
 public:
  HeldSet() = default;
  explicit HeldSet(std::vector<std::string> secrets);

  const std::vector<std::string>& Secrets() const { return secrets_; }

  // Appends where each held secret stands in text; the seams and blanks inside one stay.
  void Find(std::string_view text, std::vector<Span>& out) const;

  // Whether a held secret may stand in text, which holds only ASCII and no escape: some secret's
  // first two characters stand in it, in any case, with only seams or blanks between them. Most
  // of a log's lines hold none, and this one pass tells.
  bool MayStandIn(std::string_view text) const;

 private:
  // What may stand between two characters of a held secret.
  static constexpr std::string_view kGap = R"([\x01 \t]*)";
  std::vector<std::string> secrets_;
  std::unique_ptr<RE2> whole_[2];
  std::unique_ptr<RE2> head_[2];
  // Each secret's first two bytes in lower case, when both are ASCII; any false when one is not.
  std::vector<std::pair<char, char>> heads_;
  // Whether a byte, in either case, is some secret's first.
  std::array<bool, 256> first_{};
  bool any_ = false;
};

}  // namespace skeldrin::redact
