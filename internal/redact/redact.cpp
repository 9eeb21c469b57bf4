#include "internal/redact/redact.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace skeldrin::redact {

namespace {

// What a secret's name ends in, besides the word token, as an expression without groups.
constexpr std::string_view kSecretSuffix =
    "password|passwd|passphrase|secret|api[_ -]?key|apikey|(?:access|secret|private)[_ -]?key|"
    "[_.-]pwd";

// The names of members and parameters that hold a secret, as an expression without groups.
std::string secretName() {
  return "[A-Za-z0-9_.-]*(?:token|jitconfig|jit_config|authorization|cookie|" +
         std::string(kSecretSuffix) + ")";
}

// Stands for a seam in a text read across its seams.
constexpr char kSeam = '\x01';

// A part of a text, by byte offsets.
struct Span {
  size_t begin;
  size_t end;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hexadecimal digits at s, or -1.
int hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexDigit(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A text as the rules read it (its escapes decoded, or its seams marked), and where each of its
// bytes stands in the text it was read from.
struct View {
  // Bytes that stand for others in the source: a decoded escape or a seam.
  struct Piece {
    size_t at;       // where they start in text
    size_t length;   // how many there are
    size_t from;     // where the source's bytes start
    size_t written;  // and how many there are
    bool seam;       // a seam stays when the secret around it goes
  };
  std::string text;
  std::vector<Piece> pieces;     // in order
  const View* source = nullptr;  // null: the text handed to the redactor

  // Appends the spans of the redactor's text that span d of text stands for: an escape partly
  // inside goes whole, a seam stays.
  void Original(Span d, std::vector<Span>& out) const {
    std::vector<Span> local;
    std::vector<Span>& into = source != nullptr ? local : out;
    auto it = std::upper_bound(pieces.begin(), pieces.end(), d.begin,
                               [](size_t v, const Piece& p) { return v < p.at; });
    const Piece* prev = nullptr;
    if (it != pieces.begin()) {
      if (d.begin < (it - 1)->at + (it - 1)->length) {
        --it;
      } else {
        prev = &*(it - 1);
      }
    }
    for (size_t i = d.begin; i < d.end;) {
      if (it == pieces.end() || i < it->at) {
        const size_t stop = it == pieces.end() ? d.end : std::min(d.end, it->at);
        const size_t from =
            prev == nullptr ? i : prev->from + prev->written + (i - prev->at - prev->length);
        into.push_back({from, from + (stop - i)});
        i = stop;
        continue;
      }
      if (!it->seam) into.push_back({it->from, it->from + it->written});
      i = it->at + it->length;
      prev = &*it;
      ++it;
    }
    for (const Span& s : local)
      source->Original(s, out);
  }
};

// The named character references of HTML that stand for ASCII (and the no-break space), by name.
constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
    {"Tab", "\t"},         {"NewLine", "\n"},
    {"excl", "!"},         {"quot", "\""},
    {"QUOT", "\""},        {"num", "#"},
    {"dollar", "$"},       {"percnt", "%"},
    {"amp", "&"},          {"AMP", "&"},
    {"apos", "'"},         {"lpar", "("},
    {"rpar", ")"},         {"ast", "*"},
    {"midast", "*"},       {"plus", "+"},
    {"comma", ","},        {"period", "."},
    {"sol", "/"},          {"colon", ":"},
    {"semi", ";"},         {"lt", "<"},
    {"LT", "<"},           {"equals", "="},
    {"gt", ">"},           {"GT", ">"},
    {"quest", "?"},        {"commat", "@"},
    {"lsqb", "["},         {"lbrack", "["},
    {"bsol", "\\"},        {"rsqb", "]"},
    {"rbrack", "]"},       {"Hat", "^"},
    {"lowbar", "_"},       {"UnderBar", "_"},
    {"grave", "`"},        {"DiacriticalGrave", "`"},
    {"lcub", "{"},         {"lbrace", "{"},
    {"verbar", "|"},       {"vert", "|"},
    {"VerticalLine", "|"}, {"rcub", "}"},
    {"rbrace", "}"},       {"fjlig", "fj"},
    {"nbsp", "\u00a0"},    {"NonBreakingSpace", "\u00a0"},
};

// The references a browser reads without their semicolon too.
constexpr std::pair<std::string_view, std::string_view> kBareEntities[] = {
    {"amp", "&"}, {"AMP", "&"}, {"lt", "<"},    {"LT", "<"},
    {"gt", ">"},  {"GT", ">"},  {"quot", "\""}, {"QUOT", "\""}};

// The HTML character reference at raw[i] (an ampersand) decoded into bytes, as a browser reads
// it (a numeric one or one of the old names without its semicolon too); its written length, 0
// when it is none.
size_t decodeEntity(std::string_view raw, size_t i, std::string& bytes) {
  const std::string_view rest = raw.substr(i + 1);
  if (!rest.empty() && rest[0] == '#') {
    const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
    size_t k = hex ? 2 : 1;
    const size_t first = k;
    uint32_t cp = 0;
    for (; k < rest.size(); ++k) {
      const int d =
          hex ? hexDigit(rest[k]) : (rest[k] >= '0' && rest[k] <= '9' ? rest[k] - '0' : -1);
      if (d < 0) break;
      if (cp > 0x10FFFF) return 0;
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    if (k == first || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    if (k < rest.size() && rest[k] == ';') ++k;
    appendUTF8(bytes, cp);
    return k + 1;
  }
  size_t k = 0;
  while (k < rest.size() && k < 32 && std::isalnum(static_cast<unsigned char>(rest[k])))
    ++k;
  const std::string_view name = rest.substr(0, k);
  if (k < rest.size() && rest[k] == ';') {
    for (const auto& [n, meaning] : kEntities) {
      if (name == n) {
        bytes += meaning;
        return k + 2;
      }
    }
  }
  for (const auto& [n, meaning] : kBareEntities) {
    if (name.starts_with(n)) {
      bytes += meaning;
      return n.size() + 1;
    }
  }
  return 0;
}

// The escape at raw[i] (a '%', a backslash or an ampersand) decoded into bytes; its written
// length, 0 when it is none.
size_t decodeEscape(std::string_view raw, size_t i, std::string& bytes) {
  bytes.clear();
  const char c = raw[i];
  if (c == '&') return decodeEntity(raw, i, bytes);
  if (c == '%') {
    if (i + 2 >= raw.size() || hexDigit(raw[i + 1]) < 0 || hexDigit(raw[i + 2]) < 0) return 0;
    bytes += static_cast<char>(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
    return 3;
  }
  if (i + 1 >= raw.size()) return 0;
  static constexpr std::string_view simple = "\"\\/'nrtbfv";
  static constexpr std::string_view meaning = "\"\\/'\n\r\t\b\f\v";
  const char e = raw[i + 1];
  if (size_t at = simple.find(e); at != std::string_view::npos) {
    bytes += meaning[at];
    return 2;
  }
  if (e >= '0' && e <= '7') {
    // C's octal escape: up to three digits.
    size_t k = i + 1;
    int v = 0;
    for (; k < raw.size() && k < i + 4 && raw[k] >= '0' && raw[k] <= '7'; ++k)
      v = v * 8 + (raw[k] - '0');
    if (v > 0xFF) return 0;
    bytes += static_cast<char>(v);
    return k - i;
  }
  if (e == 'x') {
    if (i + 3 >= raw.size() || hexDigit(raw[i + 2]) < 0 || hexDigit(raw[i + 3]) < 0) return 0;
    bytes += static_cast<char>(hexDigit(raw[i + 2]) * 16 + hexDigit(raw[i + 3]));
    return 4;
  }
  if (e != 'u') return 0;
  int cp = hex4(raw.substr(i + 2));
  size_t length = 6;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A surrogate pair is one character; a lone half stays as written.
    const int low = raw.substr(i + 6, 2) == "\\u" ? hex4(raw.substr(i + 8)) : -1;
    if (low < 0xDC00 || low > 0xDFFF) return 0;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    length = 12;
  } else if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) {
    return 0;
  }
  appendUTF8(bytes, static_cast<uint32_t>(cp));
  return length;
}

// text with its percent escapes, backslash escapes (JSON's and C's) and HTML character
// references decoded, one layer deep; nullopt when it holds none.
// Where the first of '%', a backslash or '&' stands in raw at or after from, or npos. A plain
// loop: find_first_of calls memchr once per character of raw.
size_t findEscape(std::string_view raw, size_t from) {
  for (size_t i = from; i < raw.size(); ++i)
    if (raw[i] == '%' || raw[i] == '\\' || raw[i] == '&') return i;
  return std::string_view::npos;
}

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
    d.pieces.push_back({d.text.size(), bytes.size(), i, written, false});
    d.text += bytes;
    i += written;
    copied = i;
  }
  if (d.pieces.empty()) return std::nullopt;
  d.text.append(raw.substr(copied));
  return d;
}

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

// text with each seam replaced by kSeam; nullopt when it has none.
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
    for (size_t n; i < text.size() && (n = seamChar(text, i, afterBreak, lineBreak, strong)) > 0;
         i += n) {
      seam = seam || strong;
      afterBreak = afterBreak || lineBreak;
    }
    if (!seam) continue;
    if (v.text.empty()) v.text.reserve(text.size());
    v.text.append(text.substr(copied, start - copied));
    v.pieces.push_back({v.text.size(), 1, start, i - start, true});
    v.text += kSeam;
    copied = i;
  }
  if (v.pieces.empty()) return std::nullopt;
  v.text.append(text.substr(copied));
  return v;
}

// Whether c parts a held secret: a seam, and a blank too, since a held secret is no word that
// blanks could join by chance.
bool heldSeam(char c) {
  return c == kSeam || c == ' ' || c == '\t';
}

// A secret as the held set looks for it: without seams or blanks.
std::string normalHeld(std::string_view secret) {
  const auto seamed = seams(secret, nullptr);
  std::string out;
  for (char c : seamed ? std::string_view(seamed->text) : secret)
    if (!heldSeam(c)) out += c;
  return out;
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

// The held secrets as two expressions: each whole, and a head of one (eight bytes or more) that
// ends the text, as a line cut off leaves it. Either finds a secret in any case (Unicode's, not
// only ASCII's) with seams or blanks between any two of its characters.
class HeldSet {
 public:
  HeldSet() = default;
  explicit HeldSet(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
    std::string whole[2];  // UTF-8, then bytes that are none
    std::string head[2];
    for (const std::string& secret : secrets_) {
      std::vector<std::string_view> chars;
      bool utf8 = true;
      for (size_t i = 0, n; i < secret.size(); i += n) {
        n = utf8Length(secret, i);
        if (n == 0) utf8 = false;
        chars.push_back(std::string_view(secret).substr(i, std::max<size_t>(n, 1)));
      }
      if (!utf8) {
        chars.clear();
        for (size_t i = 0; i < secret.size(); ++i)
          chars.push_back(std::string_view(secret).substr(i, 1));
      }
      std::string w;
      std::string h;
      size_t bytes = 0;
      size_t opened = 0;
      for (size_t k = 0; k < chars.size(); ++k) {
        const std::string c =
            (k > 0 ? std::string(kGap) : std::string()) + RE2::QuoteMeta(chars[k]);
        w += c;
        if (k + 1 == chars.size()) break;
        if (bytes >= kMinHeldSecret) {
          h += "(?:";
          ++opened;
        }
        h += c;
        bytes += chars[k].size();
      }
      if (bytes < kMinHeldSecret) h.clear();
      for (size_t k = 0; k < opened; ++k)
        h += ")?";
      const int set = utf8 ? 0 : 1;
      whole[set] += (whole[set].empty() ? "" : "|") + w;
      if (!h.empty()) head[set] += (head[set].empty() ? "" : "|") + h;
    }
    for (int set = 0; set < 2; ++set) {
      RE2::Options options;
      options.set_case_sensitive(false);
      // A long secret (a runner's configuration) makes a large expression: room for it to run
      // as a DFA, and no complaint on standard error when it still runs as an NFA.
      options.set_max_mem(64 << 20);
      options.set_log_errors(false);
      options.set_encoding(set == 0 ? RE2::Options::EncodingUTF8 : RE2::Options::EncodingLatin1);
      if (!whole[set].empty()) {
        whole_[set] = std::make_unique<RE2>("(?:" + whole[set] + ")", options);
      }
      if (!head[set].empty()) {
        head_[set] =
            std::make_unique<RE2>("(" + head[set] + ")" + std::string(kGap) + R"(\z)", options);
      }
    }
  }

  const std::vector<std::string>& Secrets() const { return secrets_; }

  // Appends where each held secret stands in text; the seams and blanks inside one stay.
  void Find(std::string_view text, std::vector<Span>& out) const {
    auto add = [&](const re2::StringPiece& m) {
      const size_t begin = static_cast<size_t>(m.data() - text.data());
      for (size_t i = begin, end = begin + m.size(); i < end;) {
        if (heldSeam(text[i])) {
          ++i;
          continue;
        }
        const size_t from = i;
        while (i < end && !heldSeam(text[i]))
          ++i;
        out.push_back({from, i});
      }
    };
    for (int set = 0; set < 2; ++set) {
      re2::StringPiece m;
      if (whole_[set] != nullptr) {
        for (size_t pos = 0; pos < text.size() &&
                             whole_[set]->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1);
             pos = static_cast<size_t>(m.data() - text.data()) + std::max<size_t>(m.size(), 1))
          add(m);
      }
      re2::StringPiece head[2];
      if (head_[set] != nullptr &&
          head_[set]->Match(text, 0, text.size(), RE2::UNANCHORED, head, 2))
        add(head[1]);
    }
  }

 private:
  // What may stand between two characters of a held secret.
  static constexpr std::string_view kGap = R"([\x01 \t]*)";
  std::vector<std::string> secrets_;
  std::unique_ptr<RE2> whole_[2];
  std::unique_ptr<RE2> head_[2];
};

// Where the value that opens at text[begin] (a bracket or a CDATA section) ends: after its
// matching close, whatever quoted strings inside hold; at the text's end when it does not close.
size_t valueEnd(std::string_view text, size_t begin) {
  static constexpr std::string_view cdata = "<![CDATA[";
  if (text.substr(begin).starts_with(cdata)) {
    const size_t close = text.find("]]>", begin + cdata.size());
    return close == std::string_view::npos ? text.size() : close + 3;
  }
  size_t depth = 0;
  char quote = 0;
  for (size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote || c == '\n') {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '"':
        quote = c;
        break;
      case '\'':
        // An apostrophe inside a word opens nothing.
        if (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))) quote = c;
        break;
      case '[':
      case '{':
      case '(':
        ++depth;
        break;
      case ']':
      case '}':
      case ')':
        if (--depth == 0) return i + 1;
        break;
      default:
        break;
    }
  }
  return text.size();
}

// Expressions whose every group holds a secret; the rest of a match stays.
class RuleSet {
 public:
  // keep, for a rule whose one group is where a bracketed value opens: the value goes to its
  // close, unless what it holds inside is all keep matches.
  void Add(const std::string& pattern, const RE2* keep = nullptr) {
    auto re = std::make_unique<RE2>(pattern);
    // The patterns are fixed; a bad one is a programming error.
    if (!re->ok()) std::abort();
    list_.push_back(std::move(re));
    keep_.push_back(keep);
    if (any_.Add(pattern, nullptr) < 0) std::abort();
  }

  void Compile() {
    if (!any_.Compile()) std::abort();
  }

  // Appends the spans of text that hold a secret.
  void Find(std::string_view text, std::vector<Span>& out) const {
    // Only the rules the set names look again, for their groups; a set that runs out of memory
    // cannot tell, and then every rule looks.
    std::vector<int> matched;
    RE2::Set::ErrorInfo error{};
    if (!any_.Match(text, &matched, &error)) {
      if (error.kind == RE2::Set::kNoError) return;
      matched.resize(list_.size());
      for (size_t i = 0; i < matched.size(); ++i)
        matched[i] = static_cast<int>(i);
    }
    std::vector<re2::StringPiece> groups;
    for (int index : matched) {
      const auto& re = list_[static_cast<size_t>(index)];
      const RE2* keep = keep_[static_cast<size_t>(index)];
      groups.resize(static_cast<size_t>(re->NumberOfCapturingGroups()) + 1);
      size_t pos = 0;
      size_t reached = 0;  // a bracketed value found so far ends here
      while (pos <= text.size() && re->Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(),
                                             static_cast<int>(groups.size()))) {
        if (keep != nullptr) {
          // A value inside one already found is part of it: each byte is looked at once.
          const size_t begin = static_cast<size_t>(groups[1].data() - text.data());
          if (begin >= reached) {
            const size_t end = valueEnd(text, begin);
            const size_t open = groups[1].size();
            const std::string_view inside =
                text.substr(begin + open, end - begin - std::min(end - begin, open + 1));
            if (!RE2::FullMatch(inside, *keep)) out.push_back({begin, end});
            reached = end;
          }
        }
        for (size_t g = keep != nullptr ? groups.size() : 1; g < groups.size(); ++g) {
          const re2::StringPiece& s = groups[g];
          if (s.data() == nullptr || s.empty()) continue;
          const size_t begin = static_cast<size_t>(s.data() - text.data());
          out.push_back({begin, begin + s.size()});
        }
        const size_t matchBegin = static_cast<size_t>(groups[0].data() - text.data());
        const size_t matchEnd = matchBegin + groups[0].size();
        pos = matchEnd > matchBegin ? matchEnd : matchBegin + 1;
      }
    }
  }

 private:
  std::vector<std::unique_ptr<RE2>> list_;
  std::vector<const RE2*> keep_;
  // Every pattern at once: most texts match none, and one pass tells so.
  RE2::Set any_{RE2::DefaultOptions, RE2::UNANCHORED};
};

// The rules by shape and name, the same for every redactor: compiled once for the process.
struct Shapes {
  RuleSet plain;   // on a text as written or decoded
  RuleSet seamed;  // on the same with its seams marked
  RE2 secretName{"(?i)" + redact::secretName()};
  // What a bracketed value may hold and still be prose after a colon ("(not set)"); what one
  // assigned may hold: nothing, as a word assigned is the secret.
  std::unique_ptr<RE2> proseInside;
  RE2 nothing{R"([^\s\S])"};

  Shapes() {
    // A prefixed token after anything but a letter: "x_", a digit or an escape's last character
    // may stand before it, while a prefix inside a word is no token.
    const std::string lead = "(?:^|[^A-Za-z])";
    const std::string classic = "(?:ghp|gho|ghu|ghs|ghr)_";
    plain.Add(lead + "(" + classic + "[A-Za-z0-9]{16,})");
    plain.Add(lead + "(github_pat_[A-Za-z0-9_]{20,})");
    // A token's head that the text's end cuts off, as a runner's line of a job name a line feed
    // split: however short, it is part of a token.
    plain.Add(lead + "(" + classic + R"([A-Za-z0-9]+)[\s\pZ]*$)");
    plain.Add(lead + R"((github_pat_[A-Za-z0-9_]+)[\s\pZ]*$)");
    // A token across seams, each character maybe after one, up to a whole token's length: a
    // word on the next line is no part of a token already whole.
    const std::string seam = "\\x01?";
    seamed.Add(lead + "(g" + seam + "h" + seam + "[pousr]" + seam + "_(?:" + seam +
               "[A-Za-z0-9]){16,36})");
    std::string fineGrained;
    for (char c : std::string_view("github_pat"))
      fineGrained += std::string(1, c) + seam;
    seamed.Add(lead + "(" + fineGrained + "_(?:" + seam + "[A-Za-z0-9_]){20,82})");
    seamed.Compile();

    // A JSON web token's header and payload; the signature after them stays.
    plain.Add(R"(\b(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{40,}))");
    // A no-break space counts as a gap: pasted text carries them.
    const std::string credentialGap = R"((?:[\s\pZ]*[=:][\s\pZ]*|[\s\pZ]+))";
    const std::string credential = "([A-Za-z0-9._~+/=-]{16,})";
    plain.Add(R"((?i)\bbearer)" + credentialGap + credential);
    // After the word token, words are prose ("invalid token verification-required", "token:
    // RunnerRegistrationFailed").
    const std::string words =
        R"((?-i:[A-Z]?[a-z]+(?:[A-Z][a-z]+)*(?:[-_.][a-z]+)*)(?:$|[^A-Za-z0-9._~+/=-]))";
    plain.Add(R"((?i)\btoken)" + credentialGap + "(?:" + words + "|" + credential + ")");

    // A value after a name that says what it holds. Quoted, it goes to its closing quote
    // whatever it says.
    const std::string quoted = R"((?:"((?:[^"\\\n]|\\.)+)|'([^'\n]+)|`([^`\n]+)|)"
                               "\u201c([^\u201d\\n]+)|\u2018([^\u2019\\n]+))";
    // Bare, it goes to a blank, a quote, a comma or a closing brace. A backslash before a quote
    // or an escape's letter is the text's escape, no part of it.
    const std::string bareChar = R"((?:[^\s\pZ"'`,}\\]|\\[^"'\\/bfnrtuvx\s]))";
    // A value that opens with a bracket is the bracket rules' below.
    const std::string bare = R"(((?:[^\s\pZ"'`,}\\\[({]|\\[^"'\\/bfnrtuvx\s]))" + bareChar + "*)";
    // After a colon or a flag, which prose writes too, one word of prose says how the secret
    // stands ("password: changed", "authorization: denied for acme"); anything else is the
    // secret, whatever word it starts with. A value after a colon does not start with a sign
    // (":=" assigns) nor with a YAML block's mark.
    // A word is one in any case, accents and hyphens too ("RESET", "reset-required",
    // "r\u00e9initialis\u00e9"), or a small number of things ("3 attempts").
    const std::string word = R"((?-i:\p{Lu}?\p{Ll}+|\p{Lu}+))";
    const std::string proseWord =
        "(?:" + word + "(?:-" + word + R"()*|[0-9]{1,3}[\s\pZ]+(?-i:\p{Ll}+)))";
    const std::string prose = proseWord + "(?:$|[\\s\\pZ]|[.,;:!?)\\]}\"'`\u2026]+(?:$|[\\s\\pZ]))";
    proseInside = std::make_unique<RE2>(R"([\s\pZ]*)" + proseWord + R"((?:[\s\pZ]+)" + proseWord +
                                        R"()*[\s\pZ]*[.!]?)");
    const std::string labelBare =
        R"(((?:[^\s\pZ"'`,}\\=:|>\[({]|\\[^"'\\/bfnrtuvx\s]))" + bareChar + "*)";
    const std::string nameQuote = "[\"'`\u201d\u2019]?";
    // A name in bold carries its marks ("**Password:** not set").
    const std::string label =
        nameQuote + R"((?:\*\*|__)?[\s\pZ]*:(?:(?:\*\*|__)(?:[\s\pZ]+|$)|[\s\pZ]*))";
    const std::string assign = nameQuote + R"([\s\pZ]*(?:=>|::=|:=|\+=|\?=|->|==?)[\s\pZ]*)";
    // The names a secret is commonly written under; token alone is a word of prose, so only a
    // name that ends in it counts ("GH_TOKEN", "adminToken"). A name in a link's path or query,
    // encoded or not, is none: a path names a resource ("runners/registration-token: 403"), and a
    // query has its own rule below.
    const std::string nameCore =
        "(?:ACTIONS_RUNNER_INPUT_JITCONFIG|[A-Za-z0-9_.-]*(?:[A-Za-z0-9_.-]token|" +
        std::string(kSecretSuffix) + "))";
    const std::string name = "(?i)(?:^|[^?&/%A-Za-z0-9_.-])" + nameCore;
    plain.Add(name + label + "(?:" + quoted + "|" + prose + "|" + labelBare + ")");
    plain.Add(name + assign + "(?:" + quoted + "|" + bare + ")");
    // A value that opens with a bracket or a CDATA section goes to its close.
    const std::string open = R"((\[|\{|\(|<!\[CDATA\[))";
    plain.Add(name + label + open, proseInside.get());
    plain.Add(name + assign + open, &nothing);
    // A quoted value after the name or the word token and a blank, "is", a call's parenthesis or
    // a sign.
    const std::string before = "(?:" + label + "|" + assign +
                               R"(|[\s\pZ]+(?:is|was)[\s\pZ]+|[\s\pZ]*\([\s\pZ]*|[\s\pZ]+))";
    plain.Add(R"((?i)(?:(?:^|[^?&/%A-Za-z0-9_.-]))" + nameCore + R"(|\btoken))" + before + quoted);
    // A command's flag and its value after a blank; a flag after it is none.
    const std::string flagBare =
        R"(((?:[^\s\pZ"'`,}\\=:|>\[({-]|\\[^"'\\/bfnrtuvx\s]))" + bareChar + "*)";
    plain.Add(R"((?i)(?:^|[\s\pZ])--?[A-Za-z0-9_.-]*(?:token|)" + std::string(kSecretSuffix) +
              R"()[\s\pZ]+(?:)" + quoted + "|" + prose + "|" + flagBare + ")");
    // An XML element named for a secret.
    const std::string element =
        "(?i)<(?:" + nameCore + R"(|token|authorization|cookie)(?:[\s\pZ][^<>]*)?>)";
    plain.Add(element + "([^<]+)</");
    plain.Add(element + R"([\s\pZ]*(<!\[CDATA\[))", &nothing);
    // A flag and its value as two members of an argument vector: ["mysql", "--password", "x"].
    for (const char* quote : {"\"", "'"}) {
      plain.Add(R"((?i))" + std::string(quote) + "--?[A-Za-z0-9_.-]*(?:token|" +
                std::string(kSecretSuffix) + ")" + quote + R"([\s\pZ]*,[\s\pZ]*)" + quoted);
    }

    // An Authorization header's credentials of any length (Basic, a short token); the name of a
    // known scheme stays.
    const std::string schemes = "(?:basic|bearer|token|digest|negotiate|ntlm|dpop)";
    const std::string scheme = "(?:" + schemes + R"([\s\pZ]+)?)";
    const std::string gap = R"(["']?[\s\pZ]*[=:][\s\pZ]*)";
    const std::string header = R"((?i)\bauthorization)" + gap;
    plain.Add(header + "\"" + scheme + R"(((?:[^"\\\n]|\\.)+))");
    plain.Add(header + "'" + scheme + R"(([^'\n]+))");
    plain.Add(header + "(?:" + schemes + R"([\s\pZ]+)" + bare + "|" + prose + "|" + labelBare +
              ")");
    // A cookie header's whole value, to the end of its line.
    plain.Add(R"((?i)\b(?:set-)?cookie)" + gap + "(?:" + prose + "|" +
              R"(([^\s\pZ"'\\][^\r\n"\\]*)))");
    // A link's user and password; a user alone goes only when it is as long as a token.
    plain.Add(R"(\b[A-Za-z][A-Za-z0-9+.-]*://([^\s/?#@"'<>:]*:[^\s/?#@"'<>]*)@)");
    plain.Add(R"(\b[A-Za-z][A-Za-z0-9+.-]*://([A-Za-z0-9._~%+=-]{16,})@)");
    plain.Add(R"((?i)[?&][A-Za-z0-9_.-]*(?:token|)" + std::string(kSecretSuffix) +
              R"()=([^\s&#"'<>]+))");
    // A quoted member whose name says it holds a secret, in JSON or a language's literal: its
    // string or its number.
    for (const char* quote : {"\"", "'"}) {
      const std::string q(quote);
      const std::string member =
          "(?i)" + q + "(?:" + redact::secretName() + ")" + q + R"([\s\pZ]*:[\s\pZ]*)";
      plain.Add(member + q + "((?:[^" + q + R"(\\]|\\.)+))");
      plain.Add(member + "(-?[0-9][0-9.eE+-]*)");
      plain.Add(member + open, &nothing);
    }
    // Encoded JSON, as a runner's just-in-time configuration travels, without its name.
    plain.Add(R"(\b(ey[IJ][A-Za-z0-9+/_-]{40,}={0,2}))");
    // A private key's body (PEM, PGP or SSH2 armour), from its BEGIN line to its END line or,
    // cut short, to the end of the text, whatever each line carries before it (a timestamp, a
    // comment's mark, a line's number, a string's quote), or on one line. The body starts on
    // the BEGIN line with encoded text, or on the next when the BEGIN line ends there, with
    // encoded text that ends its line or string, a line of it alone, or an armour header: prose
    // that names the header keeps its words.
    const std::string keyLine = "[A-Z0-9 ]*(?:PRIVATE KEY(?: BLOCK)?|SECRET KEY BLOCK) ?-{4,5}";
    const std::string bodyStart =
        R"((?:[A-Za-z0-9+/=]{16,}[ \t]*(?:[\r\n]|$|["',\\])|)"
        R"((?:Version|Comment|Proc-Type|DEK-Info|Hash|Charset|Subject|x-[A-Za-z-]+)[ \t]*:))";
    const std::string keyBody = R"((?:[^\r\n]*?)" + bodyStart + R"(|[ \t"',\\]*[\r\n][\s>]*)" +
                                R"((?:[^\r\n]*?)" + bodyStart +
                                R"(|[^A-Za-z\r\n]*[A-Za-z0-9+/=]+[ \t"',]*(?:[\r\n]|$))))";
    plain.Add("(?s)-{4,5} ?BEGIN " + keyLine + "(" + keyBody + ".*?)(?:-{4,5} ?END " + keyLine +
              "|$)");
    plain.Add("-{4,5} ?BEGIN " + keyLine +
              R"(([^\r\n]*?[A-Za-z0-9+/=]{16,}[^\r\n]*?)-{4,5} ?END )" + keyLine);
    // With its END line on a later line, everything between goes, whatever it looks like.
    plain.Add("(?s)-{4,5} ?BEGIN " + keyLine + R"(([^\r\n]*[\r\n].*?)-{4,5} ?END )" + keyLine);
    // A PuTTY key file after its first line, to the end of its MAC.
    plain.Add(
        R"((?s)PuTTY-User-Key-File-[0-9]+:[ \t]*[A-Za-z0-9@._-]+([\s>]*Encryption:.*?(?:Private-MAC:[ \t]*[0-9A-Fa-f]+|$)))");
    plain.Compile();
  }
};

const Shapes& shapes() {
  static const Shapes compiled;
  return compiled;
}

}  // namespace

struct Redactor::Rules {
  const Shapes& shapes = redact::shapes();
  // The secrets handed to Hold as normalHeld gives them, replaced whole on each change so that a
  // reader keeps its copy.
  std::mutex heldMu;
  std::shared_ptr<const HeldSet> held = std::make_shared<const HeldSet>();

  std::shared_ptr<const HeldSet> Held() {
    std::lock_guard lock(heldMu);
    return held;
  }
};

namespace {

// Appends where secrets stand in text: by the rules when there are some, and each held secret
// (as normalHeld gives it). The rules read the text as written and with its escapes decoded
// (twice, for an escape's own escape: "%2567"); tokens and held secrets are looked for across
// the seams of the text decoded, which holds every seam of the text as written.
void findSecrets(std::string_view text, const RuleSet* plain, const RuleSet* seamed,
                 const HeldSet& held, std::vector<Span>& out) {
  const auto once = decode(text, nullptr);
  const auto twice = once ? decode(once->text, &*once) : std::nullopt;
  const View* last = twice ? &*twice : (once ? &*once : nullptr);
  std::vector<Span> found;
  auto original = [&](const View* view) {
    for (const Span& s : found) {
      if (view == nullptr) {
        out.push_back(s);
      } else {
        view->Original(s, out);
      }
    }
    found.clear();
  };
  if (plain != nullptr) {
    plain->Find(text, found);
    original(nullptr);
    for (const View* view : {once ? &*once : nullptr, twice ? &*twice : nullptr}) {
      if (view == nullptr) continue;
      plain->Find(view->text, found);
      original(view);
    }
  }
  // A held secret written with what decodes ("pa%41ss") is found as written.
  if (last != nullptr) {
    held.Find(text, found);
    original(nullptr);
  }
  const std::string_view decoded = last != nullptr ? std::string_view(last->text) : text;
  if (const auto marked = seams(decoded, last)) {
    if (seamed != nullptr) seamed->Find(marked->text, found);
    held.Find(marked->text, found);
    original(&*marked);
  } else {
    held.Find(decoded, found);
    original(last);
  }
}

// text with each span, and each run of overlapping or touching spans, replaced by the marker.
std::string replaceSpans(std::string_view text, std::vector<Span>& spans) {
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t i = 0; i < spans.size();) {
    const size_t begin = spans[i].begin;
    size_t end = spans[i].end;
    for (++i; i < spans.size() && spans[i].begin <= end; ++i)
      end = std::max(end, spans[i].end);
    out.append(text.substr(pos, begin - pos));
    out += kMarker;
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

Redactor::Redactor(std::string home) : rules_(std::make_unique<Rules>()), home_(std::move(home)) {
  if (!home_.empty() && home_.back() == '/') home_.pop_back();
}

Redactor::~Redactor() = default;

std::string Redactor::String(std::string_view text) const {
  if (text.empty()) return std::string();
  const auto held = rules_->Held();
  std::vector<Span> spans;
  findSecrets(text, &rules_->shapes.plain, &rules_->shapes.seamed, *held, spans);
  std::string out = replaceSpans(text, spans);
  if (home_.size() > 1) {
    std::string result;
    size_t pos = 0;
    while (true) {
      size_t hit = out.find(home_, pos);
      if (hit == std::string::npos) break;
      result.append(out, pos, hit - pos);
      result += '~';
      pos = hit + home_.size();
    }
    if (pos > 0) {
      result.append(out, pos);
      out = std::move(result);
    }
  }
  return out;
}

std::string Redactor::HeldSecrets(std::string_view text) const {
  std::vector<Span> spans;
  findSecrets(text, nullptr, nullptr, *rules_->Held(), spans);
  return replaceSpans(text, spans);
}

std::string Secrets(std::string_view text, std::span<const std::string> secrets) {
  std::vector<std::string> normal;
  for (const std::string& s : secrets) {
    if (s.size() < kMinHeldSecret) continue;
    if (std::string n = normalHeld(s); n.size() >= kMinHeldSecret) normal.push_back(std::move(n));
  }
  if (normal.empty()) return std::string(text);
  // A caller cleans many texts with the same secrets: their expressions are kept for the next.
  thread_local std::shared_ptr<const HeldSet> last;
  if (last == nullptr || last->Secrets() != normal)
    last = std::make_shared<const HeldSet>(std::move(normal));
  std::vector<Span> spans;
  findSecrets(text, nullptr, nullptr, *last, spans);
  return replaceSpans(text, spans);
}

void Redactor::Hold(std::string_view value) {
  if (value.size() < kMinHeldSecret) return;
  std::string normal = normalHeld(value);
  if (normal.size() < kMinHeldSecret) return;
  std::lock_guard lock(rules_->heldMu);
  std::vector<std::string> held = rules_->held->Secrets();
  if (std::find(held.begin(), held.end(), normal) != held.end()) return;
  held.push_back(std::move(normal));
  rules_->held = std::make_shared<const HeldSet>(std::move(held));
}

bool Redactor::SecretName(std::string_view name) const {
  return RE2::FullMatch(name, rules_->shapes.secretName);
}

std::string Secret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  size_t pos = 0;
  while ((pos = out.find(secret, pos)) != std::string::npos) {
    out.replace(pos, secret.size(), kMarker);
    pos += kMarker.size();
  }
  return out;
}

base::Attr Redactor::ReplaceAttr(std::span<const std::string>, base::Attr a) const {
  if (const auto* s = a.value.If<std::string>()) {
    std::string cleaned = String(*s);
    if (cleaned != *s) a.value = std::move(cleaned);
  } else if (const auto* e = a.value.If<base::Error>()) {
    a.value = String(*e ? e->Text() : std::string("<nil>"));
  }
  return a;
}

base::Logger::ReplaceAttr Hook(std::shared_ptr<const Redactor> r) {
  return [r = std::move(r)](std::span<const std::string> groups, base::Attr a) {
    return r->ReplaceAttr(groups, std::move(a));
  };
}

}  // namespace skeldrin::redact
