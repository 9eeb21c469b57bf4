#include "internal/redact/decode.h"

#include <cctype>
#include <utility>

namespace skeldrin::redact {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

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

}  // namespace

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

namespace {

// The named character references of HTML that stand for ASCII, and for the characters that show
// nothing between a secret's (the no-break space, the soft hyphen, the zero-width ones), by name.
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
    {"shy", "\u00ad"},     {"ZeroWidthSpace", "\u200b"},
    {"zwnj", "\u200c"},    {"zwj", "\u200d"},
    {"NoBreak", "\u2060"},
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

}  // namespace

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

// A plain loop: find_first_of calls memchr once per character of raw.
size_t findEscape(std::string_view raw, size_t from) {
  for (size_t i = from; i < raw.size(); ++i)
    if (raw[i] == '%' || raw[i] == '\\' || raw[i] == '&') return i;
  return std::string_view::npos;
}

}  // namespace skeldrin::redact
