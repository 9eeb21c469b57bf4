#pragma once

// The secrets a redactor holds by value, and how it finds them: every run of 8 bytes of a held
// secret (or of its base64 at each alignment), read in any case, is indexed, and one pass over a
// text finds them wherever they stand, whatever a tool wrote around or between them.

#include <bitset>
#include <cstdint>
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

class HeldSet {
 public:
  // The length of the pieces indexed: a run of a held secret this long or longer goes.
  static constexpr size_t kPiece = 8;

  HeldSet() = default;
  explicit HeldSet(std::vector<std::string> secrets);

  const std::vector<std::string>& Secrets() const { return secrets_; }
  bool Empty() const { return pieces_.empty(); }

  // Appends where each run of a held secret stands in text, read past what shows nothing between
  // its characters (blanks, line breaks and the stamp at a line's head, quote marks, terminal
  // codes, soft hyphens and zero-width characters), which stays; letters in any case.
  void Find(std::string_view text, std::vector<Span>& out) const;
  // Whether text holds any run of a held secret.
  bool In(std::string_view text) const;

 private:
  void Index(std::string_view form);

  std::vector<std::string> secrets_;
  // Each piece as its 8 folded bytes, sorted.
  std::vector<uint64_t> pieces_;
  // A first look at a piece by a few of its bits: most of a text's pieces are none.
  std::bitset<1 << 16> filter_;
};

}  // namespace skeldrin::redact
