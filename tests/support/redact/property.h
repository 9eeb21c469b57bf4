#pragma once

// Generated texts for the redactors' property tests, shared by the daemon's and the app's: a
// secret of any kind, wrapped in what the rules see through, goes whole, and ordinary texts come
// back unchanged. A failure tells its seed and the smallest input that still fails.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/redact/cases.h"

namespace skeldrin::redact::testing {

// A redactor under test: a text and the secrets it holds by value, to the cleaned text.
using Cleaner =
    std::function<std::string(const std::string& text, const std::vector<std::string>& held)>;

namespace property {

// splitmix64: the same numbers on every machine and library.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }
  size_t Between(size_t low, size_t high) { return low + Below(high - low + 1); }
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(v.size())];
  }
  std::string From(std::string_view alphabet, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
      out += alphabet[Below(alphabet.size())];
    return out;
  }

 private:
  uint64_t state_;
};

inline constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kHex = "0123456789abcdef";

// Letters beyond ASCII, lower case first.
inline const std::vector<std::pair<std::string, std::string>>& letters() {
  static const std::vector<std::pair<std::string, std::string>> pairs = {
      {"\u00e4", "\u00c4"}, {"\u00f6", "\u00d6"}, {"\u00fc", "\u00dc"}, {"\u00df", "\u1e9e"},
      {"\u00e9", "\u00c9"}, {"\u00f1", "\u00d1"}, {"\u03c9", "\u03a9"}, {"\u03c0", "\u03a0"},
      {"\u043f", "\u041f"}, {"\u0436", "\u0416"}};
  return pairs;
}

// The characters of a UTF-8 text, each as its bytes.
inline std::vector<std::string> characters(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

inline uint32_t codePoint(std::string_view c) {
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(c[i])); };
  switch (c.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

inline std::string hex(uint32_t v, int digits) {
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4)
    out[static_cast<size_t>(i)] = "0123456789ABCDEF"[v & 15];
  return out;
}

// The named HTML references the generator writes, and the reader below reads back.
inline const std::vector<std::pair<std::string, char>>& entities() {
  static const std::vector<std::pair<std::string, char>> named = {
      {"lowbar", '_'}, {"UnderBar", '_'}, {"period", '.'}, {"equals", '='}, {"sol", '/'},
      {"plus", '+'},   {"excl", '!'},     {"commat", '@'}, {"num", '#'},    {"dollar", '$'},
      {"ast", '*'},    {"midast", '*'},   {"amp", '&'},    {"percnt", '%'}, {"bsol", '\\'},
      {"colon", ':'},  {"semi", ';'},     {"quot", '"'},   {"lt", '<'},     {"gt", '>'}};
  return named;
}

// c written as an escape of a random kind, one layer deep.
inline std::string escape(Random& r, const std::string& c) {
  const uint32_t cp = codePoint(c);
  std::vector<std::string> ways;
  auto bytes = [&](auto each) {
    std::string out;
    for (char b : c)
      out += each(static_cast<unsigned char>(b));
    return out;
  };
  ways.push_back(bytes([](unsigned v) { return "%" + hex(v, 2); }));
  ways.push_back(bytes([](unsigned v) { return "\\x" + hex(v, 2); }));
  ways.push_back(bytes([](unsigned v) {
    return std::string{'\\', static_cast<char>('0' + (v >> 6)),
                       static_cast<char>('0' + ((v >> 3) & 7)), static_cast<char>('0' + (v & 7))};
  }));
  if (cp < 0x10000) ways.push_back("\\u" + hex(cp, 4));
  ways.push_back("&#" + std::to_string(cp) + ";");
  ways.push_back("&#x" + hex(cp, cp > 0xFF || r.Chance(50) ? 4 : 2) + ";");
  for (const auto& [name, meaning] : entities())
    if (c.size() == 1 && c[0] == meaning) ways.push_back("&" + name + ";");
  return r.Pick(ways);
}

// text without its terminal codes and the stamps at its lines' heads: a log's lines as read.
inline std::string withoutCodes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (i == 0 || text[i - 1] == '\n') {
      if (text.substr(i, 9) == "##[debug]") {
        i += 9;
        continue;
      }
      if (text.substr(i, 17) == "2024-05-01T10:00:") {
        const size_t z = text.find("Z ", i);
        if (z != std::string_view::npos && z < i + 30) {
          i = z + 2;
          continue;
        }
      }
    }
    size_t k = i;
    if (text.substr(i, 2) == "\u009b") {
      k = i + 2;
    } else if (text.substr(i, 2) == "\x1b[") {
      k = i + 2;
    } else if (text.substr(i, 2) == "\x1b]") {
      const size_t bel = text.find('\x07', i);
      const size_t st = text.find("\x1b\\", i + 2);
      const size_t end = std::min(bel == std::string_view::npos ? text.size() : bel + 1,
                                  st == std::string_view::npos ? text.size() : st + 2);
      i = end;
      continue;
    }
    if (k == i) {
      out += text[i++];
      continue;
    }
    while (k < text.size() && text[k] >= 0x20 && text[k] <= 0x3F)
      ++k;
    i = k < text.size() ? k + 1 : k;
  }
  return out;
}

// What a reader of the redactor's output sees: escapes read (twice, as two layers need), seams
// and blanks gone, letters in lower case. A secret's run surviving anywhere survives here.
inline std::string reading(std::string_view text) {
  auto once = [](std::string_view t) {
    std::string out;
    auto hexAt = [&](size_t at, size_t n, uint32_t& v) {
      if (at + n > t.size()) return false;
      v = 0;
      for (size_t k = 0; k < n; ++k) {
        const char d = t[at + k];
        const int x = d >= '0' && d <= '9'   ? d - '0'
                      : d >= 'a' && d <= 'f' ? d - 'a' + 10
                      : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                             : -1;
        if (x < 0) return false;
        v = v * 16 + static_cast<uint32_t>(x);
      }
      return true;
    };
    auto utf8 = [&](uint32_t cp) {
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    };
    for (size_t i = 0; i < t.size();) {
      uint32_t v = 0;
      if (t[i] == '%' && hexAt(i + 1, 2, v)) {
        out += static_cast<char>(v);
        i += 3;
      } else if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == 'x' && hexAt(i + 2, 2, v)) {
        out += static_cast<char>(v);
        i += 4;
      } else if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == 'u' && hexAt(i + 2, 4, v)) {
        utf8(v);
        i += 6;
      } else if (t[i] == '\\' && i + 3 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '3' &&
                 t[i + 2] >= '0' && t[i + 2] <= '7' && t[i + 3] >= '0' && t[i + 3] <= '7') {
        out += static_cast<char>((t[i + 1] - '0') * 64 + (t[i + 2] - '0') * 8 + (t[i + 3] - '0'));
        i += 4;
      } else if (t[i] == '\\' && i + 1 < t.size()) {
        const char e = t[i + 1];
        out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        i += 2;
      } else if (t[i] == '&' && i + 2 < t.size() && t[i + 1] == '#') {
        const bool isHex = t[i + 2] == 'x';
        size_t k = i + (isHex ? 3 : 2);
        uint32_t cp = 0;
        for (; k < t.size() && t[k] != ';' && k < i + 12; ++k) {
          uint32_t d = 0;
          if (isHex ? !hexAt(k, 1, d) : !(t[k] >= '0' && t[k] <= '9')) break;
          cp = cp * (isHex ? 16 : 10) + (isHex ? d : static_cast<uint32_t>(t[k] - '0'));
        }
        if (k < t.size() && t[k] == ';') {
          utf8(cp);
          i = k + 1;
        } else {
          out += t[i++];
        }
      } else if (t[i] == '&') {
        bool read = false;
        for (const auto& [name, meaning] : entities()) {
          if (t.substr(i + 1, name.size() + 1) == name + ";") {
            out += meaning;
            i += name.size() + 2;
            read = true;
            break;
          }
        }
        if (!read) out += t[i++];
      } else {
        out += t[i++];
      }
    }
    return out;
  };
  const std::string decoded = once(once(withoutCodes(text)));
  std::string out;
  for (const std::string& c : characters(decoded)) {
    if (c.size() == 1 && std::string_view(" \t\r\n\f\v\"'`\\^>").find(c[0]) != std::string::npos)
      continue;
    if (c == "\u2028" || c == "\u2029" || c == "\u0085" || c == "\u00a0" || c == "\u201c" ||
        c == "\u201d" || c == "\u2018" || c == "\u2019")
      continue;
    std::string folded = c;
    for (const auto& [lower, upper] : letters())
      if (c == upper) folded = lower;
    if (folded.size() == 1 && folded[0] >= 'A' && folded[0] <= 'Z') folded[0] += 'a' - 'A';
    out += folded;
  }
  return out;
}

// What the generators write secrets and ordinary texts among.
inline std::string logLine(Random& r) {
  const std::string hash = r.From(kHex, 40);
  const std::vector<std::string> lines = {
      "2024-05-01T10:00:0" + std::to_string(r.Below(10)) +
          ".1234567Z ##[group]Run actions/checkout@v4",
      "Downloading https://github.com/actions/runner/releases/download/v2.319.1/"
      "actions-runner-linux-x64-2.319.1.tar.gz",
      "HEAD is now at " + hash.substr(0, 7) + " Fix the flaky upload test",
      "commit " + hash,
      "Merge pull request #" + std::to_string(r.Between(1, 9999)) + " from acme/feature/retry",
      "/srv/work/web/src/main.cpp:" + std::to_string(r.Between(1, 999)) +
          ":7: warning: unused variable 'count' [-Wunused-variable]",
      "npm ERR! code ERESOLVE",
      "Error: Process completed with exit code " + std::to_string(r.Below(256)) + ".",
      "slot mini-" + std::to_string(r.Between(1, 32)) + " started; 3 of 8 runners idle",
      "[2024-05-01 10:00:00Z INFO JobDispatcher] Job build completed with result: Succeeded",
      "  at Object.<anonymous> (/srv/app/index.js:10:15)",
      "Total: " + std::to_string(r.Below(1000)) + " MB (45%) in 3.2s",
      "GET /repos/acme/web/actions/runs?per_page=100&page=2 200",
      "Bump lodash from 4.17.20 to 4.17.21 in /frontend",
      "caf\u00e9 cr\u00e8me & na\u00efve r\u00e9sum\u00e9; 100% done",
      "<li class=\"item\">a &lt;b&gt; &amp; c</li>",
      "C:\\Users\\build\\work\\x64\\Release\\app.exe exited 0",
      "sha256:" + r.From(kHex, 64),
      "the token expired; request a new one",
      "expected -----BEGIN RSA PRIVATE KEY----- at line 1 of key.pem",
      "see https://docs.github.com/en/actions/security-guides/automatic-token-authentication",
      "git push origin HEAD:refs/heads/main",
      "secret scanning found 0 alerts in acme/web",
      "C:\\Program Files\\Git\\bin\\bash.exe -c 'echo %PATH%'",
      "Run ./configure --prefix=/usr --with-openssl && make -j" + std::to_string(r.Between(1, 64)),
  };
  return r.Pick(lines);
}

// The terminal codes test runners, grep, jq and job logs write: colours, erasures, a window's
// title, a link, the 8-bit CSI.
inline const std::vector<std::string>& terminalCodes() {
  static const std::vector<std::string> codes = {
      "\x1b[32m",          "\x1b[0m",
      "\x1b[01;31m\x1b[K", "\x1b[m\x1b[K",
      "\x1b[38;5;196m",    "\x1b[38;2;255;0;0m",
      "\x1b[1m",           "\x1b[K",
      "\x1b]0;build\x07",  "\x1b]8;;https://example.com/x\x1b\\",
      "\u009b1m",          "\x1b[0;32m"};
  return codes;
}

// The head a log stamps on each of its lines.
inline std::string stamp(Random& r) {
  return r.Pick(
      std::vector<std::string>{"2024-05-01T10:00:0" + std::to_string(r.Below(10)) + ".1234567Z ",
                               "##[debug]", "2024-05-01T10:00:00Z "});
}

// The names a secret is written under.
inline const std::vector<std::string>& secretNames() {
  static const std::vector<std::string> names = {"password",     "passwd",
                                                 "DB_PASSWORD",  "client_secret",
                                                 "api_key",      "apiKey",
                                                 "GITHUB_TOKEN", "GH_TOKEN",
                                                 "adminToken",   "access_token",
                                                 "x-api-key",    "SSH_PRIVATE_KEY",
                                                 "passphrase",   "AWS_SECRET_ACCESS_KEY",
                                                 "npm_token"};
  return names;
}

inline std::string anyCase(Random& r, std::string name) {
  switch (r.Below(4)) {
    case 0:
      for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      break;
    case 1:
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      break;
    case 2:
      if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
      break;
    default:
      break;
  }
  return name;
}

// A way to write a value after a secret's name: N stands for the name, {} for the value.
inline std::string nameForm(Random& r) {
  return r.Pick(std::vector<std::string>{
      "N={}", "N: {}", "N = \"{}\"", "N: '{}'", "export N={}", "\"N\": \"{}\"", "{\"N\": [\"{}\"]}",
      "{\"N\": {\"value\": \"{}\"}}", "N=(\"{}\")", "<N>{}</N>", "<N><![CDATA[{}]]></N>", "--N {}",
      "--N={}", "[\"cmd\", \"--N\", \"{}\"]", "N => '{}'", "GET /x?N={}&y=1", "**N:** {}",
      "N := {}", "N: [\"{}\", 1]"});
}

enum class Kind {
  Held,
  Classic,
  FineGrained,
  WebToken,
  JitConfig,
  Bearer,
  Named,
  Link,
  KeyBlock,
  Structured
};

// A document that binds a value to a name by its structure: N stands for the name, {} for the
// value.
inline std::string structuredForm(Random& r, bool dashes) {
  std::vector<std::string> forms = {"N: |\n  {}\nnext: 1",
                                    "db:\n  N: >-\n    {}\n  host: x",
                                    "env:\n  - name: N\n    value: {}",
                                    "N: &secret {}",
                                    "N: !!str {}",
                                    "N = \"\"\"\n{}\n\"\"\"",
                                    "[\"N\"]=>\n  string(20) \"{}\"",
                                    "<add key=\"N\" value=\"{}\" />",
                                    "Server=db;Uid=sa;Pwd={};Encrypt=true"};
  // fish names no variable with a dash.
  if (!dashes) forms.push_back("set -gx N {}");
  return r.Pick(forms);
}

// One generated text with a secret in it, kept as the choices that made it so that a failure
// can be made smaller by dropping them one by one.
struct Sample {
  enum class Wrap {
    Case,
    Seams,
    Escape,
    Escape2,
    Quote,
    Bracket,
    Prefix,
    EscapeName,
    Terminal,
    Stamped
  };
  Kind kind = Kind::Held;
  std::string secret;  // as drawn
  std::string around;  // what holds it, "{}" where it stands, a name's form N where it is
  std::string name;    // the name it is written under
  std::vector<std::string> lines;  // a key block's lines, BEGIN and END first and last
  size_t layout = 0;               // how they are laid out
  std::vector<std::pair<Wrap, uint64_t>> wraps;  // each with its own seed
  std::vector<std::string> before;
  std::vector<std::string> after;
  std::string lead;   // prose on the secret's line before it
  std::string trail;  // and after it

  // The runs of the secret that must not survive, as reading gives them.
  std::vector<std::string> Parts() const {
    if (kind != Kind::KeyBlock) return {reading(secret)};
    std::vector<std::string> body;
    for (size_t i = 1; i + 1 < lines.size(); ++i)
      if (!lines[i].starts_with("Comment: ")) body.push_back(reading(lines[i]));
    return body;
  }

  std::string Render() const {
    std::string written = kind == Kind::KeyBlock ? block() : secretWritten();
    std::string holder = around;
    if (!name.empty()) {
      std::string n = name;
      if (const auto* w = find(Wrap::EscapeName)) {
        // A letter of the name escaped, as a link or a page writes it.
        Random r(w->second);
        const size_t at = r.Below(n.size());
        n = n.substr(0, at) + escape(r, n.substr(at, 1)) + n.substr(at + 1);
      }
      for (size_t at = 0; (at = holder.find('N', at)) != std::string::npos; at += n.size())
        holder.replace(at, 1, n);
    }
    const std::string::size_type at = holder.find("{}");
    if (at != std::string::npos) written = holder.substr(0, at) + written + holder.substr(at + 2);
    for (const auto& [wrap, seed] : wraps) {
      Random r(seed);
      if (wrap == Wrap::Quote) {
        const std::vector<std::pair<std::string, std::string>> quotes = {
            {"\"", "\""}, {"'", "'"}, {"`", "`"}, {"\u201c", "\u201d"}, {"\u2018", "\u2019"}};
        const auto& [open, close] = r.Pick(quotes);
        written = open + written + close;
      } else if (wrap == Wrap::Bracket) {
        const std::vector<std::pair<std::string, std::string>> brackets = {
            {"[", "]"}, {"(", ")"}, {"{", "}"}, {"<", ">"}};
        const auto& [open, close] = r.Pick(brackets);
        written = open + written + close;
      } else if (wrap == Wrap::Prefix && kind != Kind::KeyBlock) {
        written = linePrefix(r, 1) + written;
      }
    }
    std::string text;
    for (const std::string& line : before)
      text += line + "\n";
    text += lead + written + trail;
    for (const std::string& line : after)
      text += "\n" + line;
    return text;
  }

 private:
  static std::string linePrefix(Random& r, int line) {
    const std::vector<std::string> prefixes = {
        "2024-05-01T10:00:00.1234567Z ",
        "# ",
        "// ",
        " * ",
        std::to_string(line) + ": ",
        "  " + std::to_string(line) + " | ",
        "[2024-05-01 10:00:00Z INFO ProcessInvokerWrapper] ",
        "> ",
        "    ",
    };
    return r.Pick(prefixes);
  }

  const std::pair<Wrap, uint64_t>* find(Wrap w) const {
    for (const auto& wrap : wraps)
      if (wrap.first == w) return &wrap;
    return nullptr;
  }

  // The secret with its case changed, seams put between its characters and some of them
  // escaped, as the wraps drawn say.
  std::string secretWritten() const {
    std::vector<std::string> chars = characters(secret);
    if (const auto* w = find(Wrap::Case)) {
      Random r(w->second);
      for (std::string& c : chars) {
        const bool up = r.Chance(50);
        for (const auto& [lower, upper] : letters())
          if (c == lower || c == upper) c = up ? upper : lower;
        if (c.size() == 1 && std::isalpha(static_cast<unsigned char>(c[0])))
          c[0] = static_cast<char>(up ? std::toupper(c[0]) : std::tolower(c[0]));
      }
    }
    std::vector<std::string> seamsBefore(chars.size());
    if (const auto* w = find(Wrap::Seams)) {
      Random r(w->second);
      const auto all = seams();
      for (size_t n = r.Between(1, 3); n > 0; --n)
        seamsBefore[r.Between(1, chars.size() - 1)] = r.Pick(all).text;
    }
    for (Wrap layers : {Wrap::Escape, Wrap::Escape2}) {
      const auto* w = find(layers);
      if (w == nullptr) continue;
      Random r(w->second);
      for (size_t n = r.Between(1, 4); n > 0; --n) {
        std::string& c = chars[r.Below(chars.size())];
        if (c.size() > 1 && (c[0] == '%' || c[0] == '\\' || c[0] == '&')) continue;  // once only
        c = escape(r, c);
        if (layers == Wrap::Escape2) c = escape(r, c.substr(0, 1)) + c.substr(1);
      }
    }
    std::string around[2];
    if (const auto* w = find(Wrap::Terminal)) {
      // Codes around the secret, inside it, or both.
      Random r(w->second);
      const auto& codes = terminalCodes();
      if (r.Chance(60)) {
        around[0] = r.Pick(codes);
        around[1] = r.Pick(codes);
      }
      // A link wraps words; colours and titles fall anywhere.
      for (size_t n = r.Below(3); n > 0; --n) {
        std::string code = r.Pick(codes);
        if (code.starts_with("\x1b]8;")) code = "\x1b[K";
        seamsBefore[r.Between(1, chars.size() - 1)] += code;
      }
    }
    if (const auto* w = find(Wrap::Stamped)) {
      // Wrapped onto a stamped line at any point.
      Random r(w->second);
      seamsBefore[r.Between(1, chars.size() - 1)] += "\n" + stamp(r);
    }
    std::string out = around[0];
    for (size_t i = 0; i < chars.size(); ++i)
      out += seamsBefore[i] + chars[i];
    return out + around[1];
  }

  // A key block laid out in one of the ways keys are pasted.
  std::string block() const {
    const auto* w = find(Wrap::Prefix);
    Random r(w != nullptr ? w->second : 0);
    const std::string prefix = w != nullptr ? linePrefix(r, 1) : "";
    const std::string eol = r.Chance(20) ? "\r\n" : "\n";
    switch (layout) {
      case 0: {  // a JSON array of lines
        std::string out = "[";
        for (size_t i = 0; i < lines.size(); ++i)
          out += (i > 0 ? ",\n  " : "") + ("\"" + lines[i] + "\"");
        return out + "]";
      }
      case 1: {  // a JSON string
        std::string out = "{\"key\": \"";
        for (const std::string& line : lines)
          out += line + "\\n";
        return out + "\"}";
      }
      default: {  // lines, each under the same prefix (a line's number counts up)
        std::string out;
        int n = 0;
        for (const std::string& line : lines) {
          std::string p = prefix;
          if (!p.empty() && p.find(": ") != std::string::npos && std::isdigit(p[0]))
            p = std::to_string(++n) + ": ";
          out += (out.empty() ? "" : eol) + p + line;
        }
        return out;
      }
    }
  }
};

// A secret of a random kind the daemon keeps or the rules know by shape, in a random place.
inline Sample secretSample(Random& r) {
  using Wrap = Sample::Wrap;
  Sample s;
  s.kind = static_cast<Kind>(r.Below(10));
  // A value with a digit in it is no word of prose.
  auto value = [&](std::string_view alphabet, size_t n) {
    std::string v = r.From(kAlnum.substr(0, 52), 1) + r.From(alphabet, n - 2);
    v.insert(r.Between(1, v.size()), 1, static_cast<char>('0' + r.Below(10)));
    return v;
  };
  std::vector<Wrap> allowed;
  switch (s.kind) {
    case Kind::Held: {
      const size_t n = r.Between(10, 40);
      for (size_t i = 0; i < n; ++i) {
        if (r.Chance(15)) {
          s.secret += r.Chance(50) ? r.Pick(letters()).first : r.Pick(letters()).second;
        } else {
          s.secret += r.From(std::string(kAlnum) + "-_.~+/=!@#$*", 1);
        }
      }
      allowed = {Wrap::Case,    Wrap::Seams,  Wrap::Escape,   Wrap::Escape2, Wrap::Quote,
                 Wrap::Bracket, Wrap::Prefix, Wrap::Terminal, Wrap::Stamped};
      // Held secrets go wherever they stand, after a name too.
      if (r.Chance(30)) {
        s.name = anyCase(r, r.Pick(secretNames()));
        s.around = nameForm(r);
      }
      break;
    }
    case Kind::Classic:
      s.secret = r.Pick(std::vector<std::string>{"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}) +
                 r.From(kAlnum, 36);
      allowed = {Wrap::Seams,   Wrap::Escape, Wrap::Escape2,  Wrap::Quote,
                 Wrap::Bracket, Wrap::Prefix, Wrap::Terminal, Wrap::Stamped};
      break;
    case Kind::FineGrained:
      s.secret = "github_pat_" + r.From(kAlnum, 22) + "_" + r.From(kAlnum, 59);
      allowed = {Wrap::Seams,   Wrap::Escape, Wrap::Escape2,  Wrap::Quote,
                 Wrap::Bracket, Wrap::Prefix, Wrap::Terminal, Wrap::Stamped};
      break;
    case Kind::WebToken: {
      const std::string b64url = std::string(kAlnum) + "-_";
      s.secret =
          "eyJ" + r.From(b64url, r.Between(10, 20)) + ".eyJ" + r.From(b64url, r.Between(40, 80));
      s.around = "{}." + r.From(b64url, 43);
      allowed = {Wrap::Escape,  Wrap::Escape2, Wrap::Quote,
                 Wrap::Bracket, Wrap::Prefix,  Wrap::Terminal};
      break;
    }
    case Kind::JitConfig:
      s.secret = std::string("ey") + (r.Chance(50) ? "I" : "J") +
                 r.From(std::string(kAlnum) + "+/", r.Between(60, 120)) +
                 (r.Chance(50) ? "==" : "");
      allowed = {Wrap::Escape,  Wrap::Escape2, Wrap::Quote,
                 Wrap::Bracket, Wrap::Prefix,  Wrap::Terminal};
      break;
    case Kind::Bearer:
      s.secret = value(std::string(kAlnum) + "._~+/=-", r.Between(20, 40));
      s.around = r.Pick(std::vector<std::string>{"Authorization: Bearer {}", "bearer {}",
                                                 "token {}", "Authorization: token {}",
                                                 "curl -H 'Authorization: Bearer {}' x"});
      allowed = {Wrap::Escape, Wrap::Escape2, Wrap::Prefix, Wrap::Terminal};
      break;
    case Kind::Named: {
      s.secret = value(std::string(kAlnum) + "-_.~+/=!@$*", r.Between(10, 24));
      s.name = anyCase(r, r.Pick(secretNames()));
      s.around = nameForm(r);
      allowed = {Wrap::Escape, Wrap::Escape2, Wrap::Prefix, Wrap::EscapeName, Wrap::Terminal};
      break;
    }
    case Kind::Link:
      s.secret = value(std::string(kAlnum) + "-_.~+=!$*", r.Between(8, 24));
      s.around = "https://" + r.From(kLower, 5) + ":{}@git.example.com/acme/web.git";
      allowed = {Wrap::Escape, Wrap::Escape2, Wrap::Prefix, Wrap::Terminal};
      break;
    case Kind::KeyBlock: {
      const std::string label = r.Pick(std::vector<std::string>{
          "RSA PRIVATE KEY", "OPENSSH PRIVATE KEY", "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY",
          "PRIVATE KEY", "PGP PRIVATE KEY BLOCK"});
      const bool ssh2 = r.Chance(20);
      s.lines.push_back(ssh2 ? "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----"
                             : "-----BEGIN " + label + "-----");
      if (ssh2) s.lines.push_back("Comment: \"rsa-key-" + std::to_string(r.Below(99999)) + "\"");
      const std::string b64 = std::string(kAlnum) + "+/";
      for (size_t n = r.Between(1, 4); n > 0; --n)
        s.lines.push_back(r.From(b64, 64));
      s.lines.push_back(r.From(b64, r.Between(8, 60)) + "=");
      s.lines.push_back(ssh2 ? "---- END SSH2 ENCRYPTED PRIVATE KEY ----"
                             : "-----END " + label + "-----");
      s.secret = s.lines[2];
      s.layout = r.Below(4);
      allowed = {Wrap::Prefix};
      break;
    }
    case Kind::Structured: {
      s.secret = value(std::string(kAlnum) + "-_.~+/=!@$*", r.Between(10, 24));
      s.name = anyCase(r, r.Pick(secretNames()));
      s.around = structuredForm(r, s.name.find('-') != std::string::npos);
      allowed = {Wrap::Terminal};
      break;
    }
  }
  for (Wrap w : allowed)
    if (r.Chance(40)) s.wraps.emplace_back(w, r.Next());
  for (size_t n = r.Below(3); n > 0; --n)
    s.before.push_back(logLine(r));
  for (size_t n = r.Below(3); n > 0; --n)
    s.after.push_back(logLine(r));
  // Prose on the secret's own line, parted from it by a blank or a sign.
  if (r.Chance(30)) s.before.push_back("");
  // A document's line starts with its own indentation.
  if (r.Chance(50) && s.kind != Kind::Structured) {
    s.lead = r.Pick(std::vector<std::string>{"error: ", "echo ", "got ", "Run ", "| ", "- ",
                                             "\u00e9chec: ", "2024-05-01 10:00:00 INFO "});
  }
  if (r.Chance(50)) {
    s.trail = r.Pick(std::vector<std::string>{" (exit 1)", " done", ";", ",", ".", " |",
                                              " \u2014 retry", "\tnext"});
  }
  return s;
}

// A run of 8 characters of one of parts that a reader still finds in cleaned, or "".
inline std::string survivingRun(const std::vector<std::string>& parts, const std::string& cleaned) {
  const std::string read = reading(cleaned);
  for (const std::string& part : parts) {
    const std::vector<std::string> chars = characters(part);
    for (size_t i = 0; i + 8 <= chars.size(); ++i) {
      std::string run;
      for (size_t k = i; k < i + 8; ++k)
        run += chars[k];
      if (read.find(run) != std::string::npos) return run;
    }
  }
  return "";
}

// A run of 8 characters of a part that the cleaned text still holds, or "".
inline std::string survivor(const Sample& s, const std::string& cleaned) {
  return survivingRun(s.Parts(), cleaned);
}

// An ordinary text: log lines (stamped and coloured too), paths, hashes, commit messages, prose
// after a secret's name, documents that bind ordinary values to ordinary names.
inline std::string ordinaryText(Random& r) {
  const std::vector<std::string> words = {"reset",
                                          "changed",
                                          "rotated",
                                          "expired",
                                          "required",
                                          "none",
                                          "pending",
                                          "denied",
                                          "invalid",
                                          "missing",
                                          "r\u00e9initialis\u00e9",
                                          "\u00e9chou\u00e9",
                                          "ge\u00e4ndert",
                                          "\u0438\u0437\u043c\u0435\u043d\u0451\u043d"};
  auto word = [&] {
    std::string w = r.Pick(words);
    if (r.Chance(25)) w += "-" + r.Pick(words);
    switch (r.Below(3)) {
      case 0:
        return w;
      case 1: {
        for (const auto& [lower, upper] : letters())
          if (w.starts_with(lower)) return upper + w.substr(lower.size());
        w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        return w;
      }
      default: {
        std::string up;
        for (const std::string& c : characters(w)) {
          std::string u = c;
          for (const auto& [lower, upper] : letters())
            if (c == lower) u = upper;
          if (c == "\u00e9") u = "\u00c9";
          if (c == "\u0438") u = "\u0418";
          if (c == "\u0437") u = "\u0417";
          if (c == "\u043c") u = "\u041c";
          if (c == "\u0435") u = "\u0415";
          if (c == "\u043d") u = "\u041d";
          if (c == "\u0451") u = "\u0401";
          if (u.size() == 1)
            u[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(u[0])));
          up += u;
        }
        return up;
      }
    }
  };
  std::string text;
  for (size_t n = r.Between(1, 5); n > 0; --n) {
    std::string line;
    switch (r.Below(8)) {
      case 0: {
        // The five names' value goes whatever it says: prose stays after the others only.
        std::string name;
        do {
          name = r.Pick(secretNames());
        } while (name == "GITHUB_TOKEN" || name == "GH_TOKEN" || name == "adminToken");
        name = anyCase(r, name);
        switch (r.Below(6)) {
          case 0:
            line = name + ": " + word();
            break;
          case 1:
            line = name + ": " + std::to_string(r.Between(1, 999)) + " attempts left";
            break;
          case 2:
            line = "**" + name + ":** not set";
            break;
          case 3:
            line = name + ": (" + word() + ")";
            break;
          case 4:
            line = "the " + name + " was " + word() + " yesterday";
            break;
          default:
            line = name + ": " + word() + ".";
            break;
        }
        break;
      }
      case 1:
        line = "/home/runner/work/" + r.From(kLower, 6) + "/" + r.From(kLower, 4) + ".txt";
        break;
      case 2:
        line = "commit " + r.From(kHex, 40) + " (HEAD -> main, origin/main)";
        break;
      case 3:
        line = "Fix " + r.From(kLower, 7) + " in src/" + r.From(kLower, 5) + ".cpp (#" +
               std::to_string(r.Between(1, 9999)) + ")";
        break;
      case 6:
        // A log line under a stamp, in colours.
        line = stamp(r) + r.Pick(terminalCodes()) + logLine(r) + r.Pick(terminalCodes());
        break;
      case 7: {
        // A document whose structure binds ordinary values to ordinary names.
        const std::string name = r.Pick(std::vector<std::string>{"description", "EDITOR", "title",
                                                                 "LogLevel", "runs_on", "ref"});
        const std::string value = r.Pick(std::vector<std::string>{
            "v" + std::to_string(r.Between(1, 9)) + ".2.0", "Build the web app", "ubuntu-latest",
            "refs/heads/main", r.From(kHex, 40)});
        line = r.Pick(std::vector<std::string>{
            name + ": |\n  " + value, "- name: " + name + "\n  value: " + value,
            name + ": &base " + value, name + " = \"\"\"\n" + value + "\n\"\"\"",
            "set -gx " + name + " " + value, "[\"" + name + "\"]=>\n  string(9) \"" + value + "\"",
            "<add key=\"" + name + "\" value=\"" + value + "\" />",
            "Server=db;Uid=sa;Database=" + name + ";",
            "\x1b[1;39m{\x1b[0m\x1b[34;1m\"" + name + "\"\x1b[0m\x1b[1;39m:\x1b[0;32m\"" + value +
                "\"\x1b[0m"});
        break;
      }
      default:
        line = logLine(r);
        break;
    }
    text += (text.empty() ? "" : "\n") + line;
  }
  return text;
}

// The seed a run draws from: SKELDRIN_REDACT_SEED when set, else a fixed one.
inline uint64_t seed() {
  if (const char* s = std::getenv("SKELDRIN_REDACT_SEED")) return std::strtoull(s, nullptr, 10);
  return 20261217;
}

// How many texts each generator draws: SKELDRIN_REDACT_CASES when set.
inline size_t count(size_t fallback) {
  if (const char* s = std::getenv("SKELDRIN_REDACT_CASES")) return std::strtoull(s, nullptr, 10);
  return fallback;
}

}  // namespace property

// Holds that no run of 8 characters of a secret survives clean, over texts drawn from seed;
// the failure, made as small as dropping choices makes it, when one does.
inline std::optional<std::string> NoSecretSurvives(const Cleaner& clean, uint64_t seed,
                                                   size_t cases) {
  using property::Kind;
  using property::Sample;
  property::Random r(seed);
  for (size_t i = 0; i < cases; ++i) {
    Sample s = property::secretSample(r);
    auto fails = [&](const Sample& t) {
      const std::vector<std::string> held =
          t.kind == Kind::Held ? std::vector<std::string>{t.secret} : std::vector<std::string>{};
      return !property::survivor(t, clean(t.Render(), held)).empty();
    };
    if (!fails(s)) continue;
    // Drop context lines and wraps while it still fails.
    for (bool smaller = true; smaller;) {
      smaller = false;
      for (auto* list : {&s.before, &s.after}) {
        for (size_t k = 0; k < list->size(); ++k) {
          Sample t = s;
          auto* l = list == &s.before ? &t.before : &t.after;
          l->erase(l->begin() + static_cast<std::ptrdiff_t>(k));
          if (fails(t)) {
            s = std::move(t);
            smaller = true;
            break;
          }
        }
      }
      for (auto part : {&Sample::lead, &Sample::trail}) {
        Sample t = s;
        if ((t.*part).empty()) continue;
        (t.*part).clear();
        if (fails(t)) {
          s = std::move(t);
          smaller = true;
        }
      }
      for (size_t k = 0; k < s.wraps.size(); ++k) {
        Sample t = s;
        t.wraps.erase(t.wraps.begin() + static_cast<std::ptrdiff_t>(k));
        if (fails(t)) {
          s = std::move(t);
          smaller = true;
          break;
        }
      }
    }
    const std::vector<std::string> held =
        s.kind == Kind::Held ? std::vector<std::string>{s.secret} : std::vector<std::string>{};
    const std::string out = clean(s.Render(), held);
    return "seed " + std::to_string(seed) + ", text " + std::to_string(i) + ": \"" +
           property::survivor(s, out) + "\" of the secret survives\n  secret: " + s.secret +
           "\n  input:  " + s.Render() + "\n  output: " + out;
  }
  return std::nullopt;
}

// Holds that ordinary texts come back from clean unchanged, over texts drawn from seed; the
// failure, with as few of its lines as still fail, when one does.
inline std::optional<std::string> OrdinaryTextsStay(const Cleaner& clean, uint64_t seed,
                                                    size_t cases) {
  property::Random r(seed);
  for (size_t i = 0; i < cases; ++i) {
    const std::string text = property::ordinaryText(r);
    auto fails = [&](const std::string& t) { return clean(t, {}) != t; };
    if (!fails(text)) continue;
    // Drop lines, each one the generator drew, while it still fails.
    std::vector<std::string> lines;
    for (size_t at = 0, end; at <= text.size(); at = end + 1) {
      end = std::min(text.find('\n', at), text.size());
      lines.push_back(text.substr(at, end - at));
    }
    auto joined = [](const std::vector<std::string>& l) {
      std::string out;
      for (const std::string& line : l)
        out += (out.empty() ? "" : "\n") + line;
      return out;
    };
    for (size_t k = 0; k < lines.size() && lines.size() > 1;) {
      std::vector<std::string> fewer = lines;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(k));
      if (fails(joined(fewer))) {
        lines = std::move(fewer);
      } else {
        ++k;
      }
    }
    const std::string smallest = joined(lines);
    return "seed " + std::to_string(seed) + ", text " + std::to_string(i) +
           " changed\n  input:  " + smallest + "\n  output: " + clean(smallest, {});
  }
  return std::nullopt;
}

}  // namespace skeldrin::redact::testing
