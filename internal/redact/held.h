#pragma once

// The secrets a redactor holds by value, and how it finds them in any case and across seams.

#include <re2/re2.h>

#include <array>
#include <bitset>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/redact/view.h"

namespace skeldrin::redact {

// A secret as the held set looks for it: without seams or blanks.
std::string normalHeld(std::string_view secret);

// secret with each letter whose upper case is two letters (a sharp s, a ligature) written as those
// two in lower case, as upper-casing a text writes it; secret itself when it holds none.
std::string twoLetterForm(std::string_view secret);

// The held secrets as three expressions: each whole, a head of one (eight bytes or more) that
// ends the text, as a line cut off leaves it, and a tail of one that starts it (or a line quoted
// after a colon), as the next line does. Each finds a secret in any case (Unicode's, not only
// ASCII's) with seams or blanks between any two of its characters.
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
  // The head a log stamps on its lines: an ISO 8601 time, a runner's "##[debug]".
  static constexpr std::string_view kStamp =
      R"((?:[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]+)?Z?|##\[[A-Za-z]+\]))";
  std::vector<std::string> secrets_;
  std::unique_ptr<RE2> whole_[2];
  std::unique_ptr<RE2> head_[2];
  // A tail of one (eight bytes or more) that starts the text, after a log's stamp, or follows a
  // colon where a message quotes a line.
  std::unique_ptr<RE2> tail_[2];
  // Each pair of ASCII characters one after the other in a secret, in lower case.
  std::bitset<1 << 16> pairs_;
  // Each secret's first two bytes in lower case, when both are ASCII; any false when one is not.
  std::vector<std::pair<char, char>> heads_;
  // Whether a byte, in either case, is some secret's first.
  std::array<bool, 256> first_{};
  bool any_ = false;
};

}  // namespace skeldrin::redact
