#include "internal/redact/view.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/redact/decode.h"

namespace skeldrin::redact {

void View::Original(Span d, std::vector<Span>& out) const {
  std::vector<Span> local;
  std::vector<Span>& into = source != nullptr ? local : out;
  auto it = std::upper_bound(pieces.begin(), pieces.end(), d.begin,
                             [](size_t v, const Piece& p) { return v < p.at; });
  const Piece* prev = nullptr;
  if (it != pieces.begin()) {
    if (d.begin < (it - 1)->End()) {
      --it;
    } else {
      prev = &*(it - 1);
    }
  }
  for (size_t i = d.begin; i < d.end;) {
    if (it == pieces.end() || i < it->at) {
      const size_t stop = it == pieces.end() ? d.end : std::min(d.end, it->at);
      const size_t from = prev == nullptr ? i : prev->SourceEnd() + (i - prev->End());
      into.push_back({from, from + (stop - i), d.rule});
      i = stop;
      continue;
    }
    // The escapes of a run that d touches, each whole.
    size_t first = 0;
    size_t last = it->count;
    if (it->length > 0) {
      first = (i - it->at) / it->length;
      last = (std::min(d.end, it->End()) - 1 - it->at) / it->length + 1;
    }
    if (!it->seam)
      into.push_back({it->from + first * it->written, it->from + last * it->written, d.rule});
    i = it->at + last * it->length;
    if (last < it->count) break;
    prev = &*it;
    ++it;
  }
  for (const Span& s : local)
    source->Original(s, out);
}

// The length of the UTF-8 character at s[i], or 0 when the bytes there are none.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

namespace {

// Whether the byte at t[i] continues a UTF-8 character that starts before it.
bool insideUTF8(std::string_view t, size_t i) {
  for (size_t k = 1; k <= 3 && k <= i; ++k) {
    const auto b = static_cast<unsigned char>(t[i - k]);
    if ((b & 0xC0) == 0x80) continue;
    return utf8Length(t, i - k) > k;
  }
  return false;
}

// What follows an escape to open a string to its terminator.
constexpr std::string_view kStringOpeners = "]PX^_";

// The 8-bit control at t[i] (a lone byte from 0x80 to 0x9F, or the character U+0080 to U+009F)
// as its byte, and its length; a zero length when none stands there.
std::pair<unsigned char, size_t> eightBit(std::string_view t, size_t i) {
  const auto b = static_cast<unsigned char>(t[i]);
  if (b >= 0x80 && b <= 0x9F && !insideUTF8(t, i)) return {b, 1};
  if (b == 0xC2 && i + 1 < t.size()) {
    const auto c = static_cast<unsigned char>(t[i + 1]);
    if (c >= 0x80 && c <= 0x9F) return {c, 2};
  }
  return {0, 0};
}

// Where the terminal string that opens at t[i] (ESC and one of kStringOpeners, or the 8-bit
// DCS, SOS, OSC, PM or APC) has its text, or 0 when none opens there.
size_t stringText(std::string_view t, size_t i) {
  if (t[i] == '\x1b')
    return i + 1 < t.size() && kStringOpeners.find(t[i + 1]) != std::string_view::npos ? i + 2 : 0;
  const auto [c, n] = eightBit(t, i);
  return n > 0 && (c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F) ? i + n : 0;
}

bool inRange(char c, int low, int high) {
  const auto b = static_cast<unsigned char>(c);
  return b >= low && b <= high;
}

// The length of the terminal control sequence at t[i], or 0 when none starts there. A string
// that does not close on its line leaves the rest of the line where no string closes: unclosed
// says where that ends, so that many openers cost one scan.
size_t terminalCode(std::string_view t, size_t i, size_t& unclosed) {
  size_t k = 0;
  const auto [control, controlLength] = eightBit(t, i);
  if (control == 0x9B) {
    // The 8-bit CSI, unless the byte is part of a character.
    k = i + controlLength;
  } else if (const size_t text = stringText(t, i); text > 0) {
    // A string (a title, a link) to its BEL or string terminator (ESC \ or the 8-bit ST), on
    // its line.
    if (i < unclosed) return 0;
    for (k = text; k < t.size() && t[k] != '\n'; ++k) {
      if (t[k] == '\x07') return k + 1 - i;
      if (t[k] == '\x1b' && k + 1 < t.size() && t[k + 1] == '\\') return k + 2 - i;
      if (const auto [end, endLength] = eightBit(t, k); end == 0x9C) return k + endLength - i;
    }
    unclosed = k;
    return 0;
  } else if (t[i] != '\x1b' || i + 1 >= t.size()) {
    return 0;
  } else if (t[i + 1] == '[') {
    k = i + 2;
  } else {
    // An escape with intermediates and a final byte (a character set, a keypad mode).
    for (k = i + 1; k < t.size() && inRange(t[k], 0x20, 0x2F); ++k) {
    }
    return k < t.size() && inRange(t[k], 0x30, 0x7E) ? k + 1 - i : 0;
  }
  // A control sequence: parameters, intermediates, a final byte.
  while (k < t.size() && inRange(t[k], 0x20, 0x3F))
    ++k;
  return k < t.size() && inRange(t[k], 0x40, 0x7E) ? k + 1 - i : 0;
}

// The length of the character at t[i] if it shows nothing (a zero-width space, non-joiner or
// joiner, a word joiner, a byte order mark, a soft hyphen), which pages put inside long words.
size_t invisibleLength(std::string_view t, size_t i) {
  const std::string_view rest = t.substr(i);
  if (rest.starts_with("\xc2\xad")) return 2;
  for (std::string_view c : {"\u200b", "\u200c", "\u200d", "\u2060", "\ufeff"})
    if (rest.starts_with(c)) return 3;
  return 0;
}

}  // namespace

std::optional<View> terminal(std::string_view text) {
  View v;
  size_t copied = 0;    // text's bytes up to here are in v.text
  size_t unclosed = 0;  // no terminal string closes before here
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b != 0x1B && !(b >= 0x80 && b <= 0x9F) && b != 0xC2 && b != 0xE2 && b != 0xEF) {
      ++i;
      continue;
    }
    size_t n = terminalCode(text, i, unclosed);
    if (n == 0) n = invisibleLength(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (v.text.empty()) v.text.reserve(text.size());
    v.text.append(text.substr(copied, i - copied));
    if (!v.pieces.empty() && v.pieces.back().length == 0 && v.pieces.back().at == v.text.size() &&
        v.pieces.back().SourceEnd() == i && v.pieces.back().written + n <= View::kMostInPiece) {
      v.pieces.back().written += static_cast<uint32_t>(n);
    } else {
      v.pieces.push_back({.at = v.text.size(),
                          .from = i,
                          .length = 0,
                          .written = static_cast<uint32_t>(n),
                          .count = 1,
                          .seam = true});
    }
    i += n;
    copied = i;
  }
  if (v.pieces.empty()) return std::nullopt;
  v.text.append(text.substr(copied));
  return v;
}

bool terminalStrings(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Most bytes open no string: ESC, the 8-bit controls and the lead of their characters may.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b != 0x1B && b != 0xC2 && (b < 0x90 || b > 0x9F)) continue;
    if (stringText(text, i) > 0) return true;
  }
  return false;
}

// text with its percent escapes, backslash escapes (JSON's and C's) and HTML character
// references decoded, one layer deep; nullopt when it holds none.
std::optional<View> decode(std::string_view raw, const View* source) {
  size_t i = findEscape(raw, 0);
  if (i == std::string_view::npos) return std::nullopt;
  View d;
  d.source = source;
  std::string bytes;
  size_t copied = 0;  // raw bytes up to here are in d.text
  for (; i != std::string_view::npos; i = findEscape(raw, i)) {
    const size_t written = decodeEscape(raw, i, bytes);
    if (written == 0) {
      ++i;
      continue;
    }
    if (d.text.empty()) d.text.reserve(raw.size());
    d.text.append(raw.substr(copied, i - copied));
    if (View::Piece* run = d.pieces.empty() ? nullptr : &d.pieces.back();
        run != nullptr && run->End() == d.text.size() && run->SourceEnd() == i &&
        run->length == bytes.size() && run->written == written && run->count < View::kMostInPiece) {
      ++run->count;
    } else {
      d.pieces.push_back({.at = d.text.size(),
                          .from = i,
                          .length = static_cast<uint32_t>(bytes.size()),
                          .written = static_cast<uint32_t>(written),
                          .count = 1,
                          .seam = false});
    }
    d.text += bytes;
    i += written;
    copied = i;
  }
  if (d.pieces.empty()) return std::nullopt;
  d.text.append(raw.substr(copied));
  return d;
}

namespace {

bool digits(std::string_view t, size_t at, size_t n) {
  if (at + n > t.size()) return false;
  for (size_t k = at; k < at + n; ++k)
    if (t[k] < '0' || t[k] > '9') return false;
  return true;
}

}  // namespace

size_t stampLength(std::string_view t, size_t i) {
  if (t.substr(i, 3) == "##[") {
    size_t k = i + 3;
    while (k < t.size() && std::isalpha(static_cast<unsigned char>(t[k])))
      ++k;
    return k > i + 3 && k < t.size() && t[k] == ']' ? k + 1 - i : 0;
  }
  // 2024-05-01T10:00:00.1234567Z
  if (!digits(t, i, 4) || t.substr(i + 4, 1) != "-" || !digits(t, i + 5, 2) ||
      t.substr(i + 7, 1) != "-" || !digits(t, i + 8, 2) || t.substr(i + 10, 1) != "T" ||
      !digits(t, i + 11, 2) || t.substr(i + 13, 1) != ":" || !digits(t, i + 14, 2) ||
      t.substr(i + 16, 1) != ":" || !digits(t, i + 17, 2))
    return 0;
  size_t k = i + 19;
  if (k < t.size() && t[k] == '.') {
    do {
      ++k;
    } while (k < t.size() && t[k] >= '0' && t[k] <= '9');
  }
  if (k < t.size() && t[k] == 'Z') ++k;
  return k - i;
}

namespace {

// The length of the character at t[i] if it may stand in a seam, else 0. A seam is a run of
// blanks, line breaks (form feeds, next-line characters and line and paragraph separators too),
// shell and batch continuations, e-mail quote markers after a break, and quote marks; blanks alone
// part words and are none. lineBreak says the character ends a line; strong that it makes its run a
// seam.
size_t seamChar(std::string_view t, size_t i, bool afterBreak, bool& lineBreak, bool& strong) {
  lineBreak = false;
  strong = true;
  switch (static_cast<unsigned char>(t[i])) {
    case ' ':
    case '\t':
      strong = false;
      return 1;
    case '\n':
    case '\r':
    case '\f':
    case '\v':
      lineBreak = true;
      return 1;
    case '"':
    case '\'':
    case '`':
      return 1;
    case '\\':
    case '^':  // a batch file's continuation
      return i + 1 < t.size() && (t[i + 1] == '\n' || t[i + 1] == '\r') ? 1 : 0;
    case '>':
      return afterBreak ? 1 : 0;
    case 0xC2:  // a next-line character or a no-break space
      if (i + 1 >= t.size()) return 0;
      if (t[i + 1] == '\x85') {
        lineBreak = true;
        return 2;
      }
      strong = false;
      return t[i + 1] == '\xA0' ? 2 : 0;
    case 0xE2:  // a line or paragraph separator, or a typographic quote mark
      if (i + 2 >= t.size() || t[i + 1] != '\x80') return 0;
      switch (t[i + 2]) {
        case '\xA8':
        case '\xA9':
          lineBreak = true;
          return 3;
        case '\x98':
        case '\x99':
        case '\x9C':
        case '\x9D':
          return 3;
        default:
          return 0;
      }
    default:
      return 0;
  }
}

// Whether a seam's character may start with c: most bytes of a text do not.
bool mayStartSeam(char c) {
  static constexpr auto table = [] {
    std::array<bool, 256> t{};
    for (unsigned char b : std::string_view(" \t\n\r\f\v\"'`\\^\xC2\xE2"))
      t[b] = true;
    return t;
  }();
  return table[static_cast<unsigned char>(c)];
}

// The length of the head of the line at t[i] that repeats the head of the line at t[previous]
// (the same text, or the same with other digits, ending after a sign or a blank: a tool's own
// prefix on each line it passes on, "web-1  | ", "[pod/x/c] "), or 0.
size_t repeatedHead(std::string_view t, size_t previous, size_t i) {
  size_t k = 0;
  while (previous + k < i && i + k < t.size() && t[previous + k] != '\n') {
    const char a = t[previous + k];
    const char b = t[i + k];
    const bool digits =
        std::isdigit(static_cast<unsigned char>(a)) && std::isdigit(static_cast<unsigned char>(b));
    if (a != b && !digits) break;
    ++k;
  }
  while (k > 0 && std::isalnum(static_cast<unsigned char>(t[previous + k - 1])))
    --k;
  // A head of blanks alone is the seam's own; one of a single sign is a list's or a quote's.
  size_t signs = 0;
  for (size_t j = 0; j < k; ++j)
    signs += t[i + j] != ' ' && t[i + j] != '\t';
  return signs >= 2 ? k : 0;
}

}  // namespace

std::optional<View> seams(std::string_view text, const View* source) {
  View v;
  v.source = source;
  size_t copied = 0;  // text's bytes up to here are in v.text
  bool lineBreak = false;
  bool strong = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == '\t') {
      // Blanks between words, the most common case, part nothing.
      size_t next = i + 1;
      while (next < text.size() && (text[next] == ' ' || text[next] == '\t'))
        ++next;
      if (next == text.size() || !mayStartSeam(text[next])) {
        i = next;
        continue;
      }
    } else if (!mayStartSeam(text[i]) || seamChar(text, i, false, lineBreak, strong) == 0) {
      ++i;
      continue;
    }
    const size_t start = i;
    bool seam = false;
    bool afterBreak = false;
    bool headed = false;  // the line's head is in the seam already
    while (i < text.size()) {
      size_t n = seamChar(text, i, afterBreak, lineBreak, strong);
      if (lineBreak) headed = false;
      if (n == 0 && afterBreak) {
        n = stampLength(text, i);
        if (n == 0 && !headed) {
          headed = true;
          const size_t previous = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
          n = repeatedHead(text, previous == std::string_view::npos ? 0 : previous + 1, i);
        }
        strong = true;
      }
      if (n == 0 || i + n - start > View::kMostInPiece) break;
      seam = seam || strong;
      afterBreak = afterBreak || lineBreak;
      i += n;
    }
    if (!seam) continue;
    if (v.text.empty()) v.text.reserve(text.size());
    v.text.append(text.substr(copied, start - copied));
    v.pieces.push_back({.at = v.text.size(),
                        .from = start,
                        .length = 1,
                        .written = static_cast<uint32_t>(i - start),
                        .count = 1,
                        .seam = true});
    v.text += kSeam;
    copied = i;
  }
  if (v.pieces.empty()) return std::nullopt;
  v.text.append(text.substr(copied));
  return v;
}

View pairs(std::vector<Pair> found, std::string_view text, const View* source) {
  std::sort(found.begin(), found.end(),
            [](const Pair& a, const Pair& b) { return a.value.begin < b.value.begin; });
  View v;
  v.source = source;
  for (const Pair& p : found) {
    const size_t name = p.name.end - p.name.begin;
    if (name > View::kMostInPiece) continue;  // no name a document binds
    const std::string_view value = text.substr(p.value.begin, p.value.end - p.value.begin);
    // A quote the value does not hold, so the value reads whole.
    char quote = '"';
    for (char q : {'"', '\'', '`'}) {
      quote = q;
      if (value.find(q) == std::string_view::npos) break;
    }
    // A name stays, whatever a rule finds around it.
    const auto stays = [&](size_t from, size_t length, size_t written) {
      v.pieces.push_back({.at = v.text.size(),
                          .from = from,
                          .length = static_cast<uint32_t>(length),
                          .written = static_cast<uint32_t>(written),
                          .count = 1,
                          .seam = true});
    };
    stays(p.name.begin, name, name);
    v.text.append(text.substr(p.name.begin, name));
    stays(p.value.begin, 2, 0);
    v.text += '=';
    v.text += quote;
    v.text.append(value);
    stays(p.value.end, 2, 0);
    v.text += quote;
    v.text += '\n';
  }
  return v;
}

}  // namespace skeldrin::redact
