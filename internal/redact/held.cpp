#include "internal/redact/held.h"

#include <algorithm>
#include <array>

namespace skeldrin::redact {

namespace {

// A code point's lower case, for the letters of the scripts a secret is written in (Latin,
// Greek, Cyrillic); others stay.
uint32_t foldCase(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0xC0) return cp;
  if (cp <= 0xDE) return cp == 0xD7 ? cp : cp + 32;
  if (cp == 0x1E9E) return 0xDF;
  if (cp == 0x178) return 0xFF;
  if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177))
    return cp % 2 == 0 ? cp + 1 : cp;
  if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E))
    return cp % 2 == 1 ? cp + 1 : cp;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}

// What shows nothing to a reader, or parts a secret where a tool wrapped it, beyond ASCII: a
// no-break space, a soft hyphen, the next-line character, zero-width characters and joiners,
// line and paragraph separators, typographic quotes, a byte order mark.
bool invisible(uint32_t cp) {
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0xAD:
    case 0x200B:
    case 0x200C:
    case 0x200D:
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D:
    case 0x2028:
    case 0x2029:
    case 0x2060:
    case 0xFEFF:
      return true;
    default:
      return false;
  }
}

// The length of a control sequence's parameters and final byte from t[i]: "31m" of a colour.
size_t controlTail(std::string_view t, size_t i) {
  size_t k = i;
  while (k < t.size() && t[k] >= 0x20 && t[k] <= 0x3F)
    ++k;
  return k < t.size() && t[k] >= 0x40 && t[k] <= 0x7E ? k + 1 - i : k - i;
}

// What a byte is to the reader below.
enum class Kind : uint8_t { Letter, Skip, Break, Other };

constexpr auto kKinds = [] {
  std::array<Kind, 256> kinds{};
  for (unsigned c = 0; c < 256; ++c)
    kinds[c] = c >= 0x21 && c < 0x7F ? Kind::Letter : Kind::Other;
  for (unsigned char c : std::string_view(" \t\f\v\x01\x07\"'`\\^>"))
    kinds[c] = Kind::Skip;
  kinds['\n'] = Kind::Break;
  kinds['\r'] = Kind::Break;
  return kinds;
}();

// Reads a text a character at a time as the held set compares it: what shows nothing skipped,
// letters in lower case, each character's bytes with where it stands.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Calls each(folded byte, place) for the run of plain ASCII bytes from here, most of a text.
  template <class Each>
  void Plain(Each each) {
    const size_t n = text_.size();
    if (lineStart_) return;
    for (; i_ < n; ++i_) {
      const auto c = static_cast<unsigned char>(text_[i_]);
      if (kKinds[c] != Kind::Letter) return;
      each(static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c), i_);
    }
  }

  // The next character's folded bytes (at most 4) and its place; false at the end.
  bool Next(std::array<char, 4>& bytes, size_t& length, Span& at) {
    if (i_ < text_.size() && !lineStart_) {
      // Most bytes: an ASCII letter, digit or sign, read as it is, here rather than in a call.
      const auto c = static_cast<unsigned char>(text_[i_]);
      if (kKinds[c] == Kind::Letter) {
        at = {i_, i_ + 1};
        ++i_;
        bytes[0] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        length = 1;
        return true;
      }
    }
    return NextSlow(bytes, length, at);
  }

 private:
  [[gnu::noinline]] bool NextSlow(std::array<char, 4>& bytes, size_t& length, Span& at) {
    while (i_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[i_]);
      const Kind kind = kKinds[c];
      if (kind == Kind::Letter && !lineStart_) {
        at = {i_, i_ + 1};
        ++i_;
        bytes[0] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        length = 1;
        return true;
      }
      if (kind == Kind::Break) {
        lineStart_ = true;
        ++i_;
        continue;
      }
      if (kind == Kind::Skip) {
        ++i_;
        continue;
      }
      if (lineStart_) {
        lineStart_ = false;
        if (const size_t n = stampLength(text_, i_); n > 0) {
          i_ += n;
          continue;
        }
      }
      if (c == 0x1B) {
        // A control sequence goes whole; an operating system command's head only, so that a
        // title's or a link's words are read.
        const char next = i_ + 1 < text_.size() ? text_[i_ + 1] : '\0';
        if (next == '[') {
          i_ += 2 + controlTail(text_, i_ + 2);
        } else if (next == ']') {
          i_ += 2;
          while (i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9')
            ++i_;
          if (i_ < text_.size() && text_[i_] == ';') ++i_;
        } else {
          i_ += 2;
        }
        continue;
      }
      if (c == 0x9B) {
        i_ += 1 + controlTail(text_, i_ + 1);
        continue;
      }
      size_t n = c < 0x80 ? 1 : utf8Length(text_, i_);
      uint32_t cp = c;
      if (n > 1) {
        cp = c & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k)
          cp = cp << 6 | (static_cast<unsigned char>(text_[i_ + k]) & 0x3F);
        if (cp == 0x9B) {
          i_ += n + controlTail(text_, i_ + n);
          continue;
        }
        if (invisible(cp)) {
          i_ += n;
          continue;
        }
        cp = foldCase(cp);
      } else if (n == 0) {
        n = 1;  // a byte of no character is itself
      } else {
        cp = foldCase(cp);
      }
      at = {i_, i_ + n};
      i_ += n;
      lineStart_ = false;
      if (cp < 0x80 || (n == 1 && c >= 0x80)) {
        bytes[0] = static_cast<char>(n == 1 && c >= 0x80 ? c : cp);
        length = 1;
      } else if (cp < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
        bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        length = 2;
      } else if (cp < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        length = 3;
      } else {
        bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
        length = 4;
      }
      return true;
    }
    return false;
  }

  std::string_view text_;
  size_t i_ = 0;
  bool lineStart_ = true;
};

size_t filterIndex(uint64_t piece) {
  return static_cast<size_t>((piece * 0x9E3779B97F4A7C15ULL) >> 48);
}

// The runs of base64 that bytes alone make, in the standard and the URL alphabet, wherever in a
// longer text the encoding starts: one for each of its three alignments.
std::vector<std::string> base64Forms(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::string> out;
  for (size_t align = 0; align < 3; ++align) {
    const std::string padded = std::string(align, '\0') + std::string(bytes);
    std::string encoded;
    for (size_t i = 0; i + 3 <= padded.size(); i += 3) {
      const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(padded[i])) << 16 |
                         static_cast<uint32_t>(static_cast<unsigned char>(padded[i + 1])) << 8 |
                         static_cast<unsigned char>(padded[i + 2]);
      for (int k = 0; k < 4; ++k)
        encoded += kAlphabet[(v >> (18 - 6 * k)) & 63];
    }
    // The characters before the secret's first whole six bits hold the bytes before it.
    const size_t first = (8 * align + 5) / 6;
    const size_t last = std::min(encoded.size(), 8 * padded.size() / 6);
    if (last <= first) continue;
    std::string form = encoded.substr(first, last - first);
    out.push_back(form);
    std::replace(form.begin(), form.end(), '+', '-');
    std::replace(form.begin(), form.end(), '/', '_');
    out.push_back(std::move(form));
  }
  return out;
}

bool heldSeam(char c) {
  return c == kSeam || c == ' ' || c == '\t';
}

}  // namespace

std::string normalHeld(std::string_view secret) {
  const auto seamed = seams(secret, nullptr);
  std::string out;
  for (char c : seamed ? std::string_view(seamed->text) : secret)
    if (!heldSeam(c)) out += c;
  return out;
}

std::string twoLetterForm(std::string_view secret) {
  static constexpr std::pair<std::string_view, std::string_view> kTwoLetters[] = {
      {"\u00df", "ss"},  {"\u1e9e", "ss"},  {"\ufb00", "ff"}, {"\ufb01", "fi"}, {"\ufb02", "fl"},
      {"\ufb03", "ffi"}, {"\ufb04", "ffl"}, {"\ufb05", "st"}, {"\ufb06", "st"}};
  std::string out;
  for (size_t i = 0; i < secret.size();) {
    bool replaced = false;
    for (const auto& [letter, letters] : kTwoLetters) {
      if (secret.substr(i).starts_with(letter)) {
        out += letters;
        i += letter.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += secret[i++];
  }
  return out;
}

HeldSet::HeldSet(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
  for (const std::string& secret : secrets_) {
    Index(secret);
    for (const std::string& form : base64Forms(secret))
      Index(form);
  }
  std::sort(pieces_.begin(), pieces_.end());
  pieces_.erase(std::unique(pieces_.begin(), pieces_.end()), pieces_.end());
}

namespace {

// Calls each(piece, count, at) for every byte read from text as the held set compares it: piece
// holds the last kPiece bytes read, count how many were read, at where the byte's character
// stands.
template <class Each>
void eachPiece(std::string_view text, Each each) {
  Reader read(text);
  std::array<char, 4> bytes{};
  size_t length = 0;
  Span at{};
  uint64_t piece = 0;
  size_t count = 0;
  while (true) {
    read.Plain([&](unsigned char folded, size_t i) {
      piece = piece << 8 | folded;
      each(piece, ++count, Span{i, i + 1});
    });
    if (!read.Next(bytes, length, at)) break;
    for (size_t k = 0; k < length; ++k) {
      piece = piece << 8 | static_cast<unsigned char>(bytes[k]);
      each(piece, ++count, at);
    }
  }
}

}  // namespace

void HeldSet::Index(std::string_view form) {
  eachPiece(form, [&](uint64_t piece, size_t count, const Span&) {
    if (count < kPiece) return;
    pieces_.push_back(piece);
    filter_.set(filterIndex(piece));
  });
}

void HeldSet::Find(std::string_view text, std::vector<Span>& out) const {
  if (pieces_.empty() || text.size() < kPiece) return;
  // Where each of the last kPiece bytes read stands, and how many read are already out.
  std::array<std::pair<size_t, size_t>, kPiece> places{};
  size_t emitted = 0;
  eachPiece(text, [&](uint64_t piece, size_t count, const Span& at) {
    places[(count - 1) % kPiece] = {at.begin, at.end};
    if (count < kPiece || !filter_.test(filterIndex(piece)) ||
        !std::binary_search(pieces_.begin(), pieces_.end(), piece))
      return;
    // The piece's characters go; what stands between them stays.
    for (size_t b = std::max(emitted, count - kPiece); b < count; ++b) {
      const Span s{places[b % kPiece].first, places[b % kPiece].second};
      if (!out.empty() && out.back().end >= s.begin && out.back().begin <= s.begin) {
        out.back().end = std::max(out.back().end, s.end);
      } else {
        out.push_back({s.begin, s.end, "held"});
      }
    }
    emitted = count;
  });
}

bool HeldSet::In(std::string_view text) const {
  std::vector<Span> found;
  Find(text, found);
  return !found.empty();
}

}  // namespace skeldrin::redact
