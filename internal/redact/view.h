#pragma once

// The views the rules read a text through, each with a map back to the text's own bytes: its
// terminal codes removed, its escapes decoded, its seams (line breaks, stamped line heads,
// continuations, quotes) marked, and the name/value pairs of a structured document.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skeldrin::redact {

// Stands for a seam in a text read across its seams.
constexpr char kSeam = '\x01';

// A part of a text, by byte offsets.
struct Span {
  size_t begin;
  size_t end;
  const char* rule = nullptr;  // the id of the rule that found it
};

// A text as the rules read it (its escapes decoded, or its seams marked), and where each of its
// bytes stands in the text it was read from.
struct View {
  // Bytes that stand for others in the source: a decoded escape or a seam, or a run of alike
  // escapes one after another (a run of backslashes), each still its own.
  struct Piece {
    size_t at;         // where they start in text
    size_t from;       // where the source's bytes start
    uint32_t length;   // how many there are
    uint32_t written;  // and how many there are in the source
    uint32_t count;    // how many such in a row
    bool seam;         // a seam stays when the secret around it goes

    size_t End() const { return at + size_t{length} * count; }
    size_t SourceEnd() const { return from + size_t{written} * count; }
  };
  // The most bytes one piece stands for: a longer seam or run is two.
  static constexpr size_t kMostInPiece = UINT32_MAX;

  std::string text;
  std::vector<Piece> pieces;     // in order
  const View* source = nullptr;  // null: the text handed to the redactor

  // Appends the spans of the redactor's text that span d of text stands for: an escape partly
  // inside goes whole, a seam stays.
  void Original(Span d, std::vector<Span>& out) const;
};

// c in lower case when it is an ASCII letter.
inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The length of the UTF-8 character at s[i], or 0 when the bytes there are none.
size_t utf8Length(std::string_view s, size_t i);

// The length of the head a log stamps on each of its lines at t[i] (an ISO 8601 timestamp, a
// runner's "##[debug]"), or 0.
size_t stampLength(std::string_view t, size_t i);

// text with its terminal control sequences (CSI, 8-bit CSI, OSC and the other escapes) and the
// characters that show nothing (zero-width spaces and joiners, soft hyphens, byte order marks)
// removed: a colour code or an invisible break parts no secret from its name; nullopt when it
// holds none. They stay in the text when the secrets around them go.
std::optional<View> terminal(std::string_view text);

// Whether text holds a terminal string (an operating system command, a device control string):
// the view without codes leaves its words out, a link's address among them.
bool terminalStrings(std::string_view text);

// text with its percent escapes, backslash escapes (JSON's and C's) and HTML character
// references decoded, one layer deep; nullopt when it holds none.
std::optional<View> decode(std::string_view raw, const View* source);

// text with each seam replaced by kSeam; nullopt when it has none. A line's head that a log
// stamps on every line (a timestamp, "##[debug]") is part of the seam before it, so a secret
// wrapped over stamped lines reads whole.
std::optional<View> seams(std::string_view text, const View* source);

// A value bound to a name by a document's structure rather than by a sign right after the name.
struct Pair {
  Span name;
  Span value;
};

// The pairs as lines of `name="value"`, each byte of a name and a value standing for its own.
View pairs(std::vector<Pair> found, std::string_view text, const View* source);
}  // namespace skeldrin::redact
