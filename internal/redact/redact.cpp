#include "internal/redact/redact.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace skeldrin::redact {

namespace {

// The names of members and parameters that hold a secret, as an expression without groups.
constexpr const char* kSecretName =
    "[A-Za-z0-9_.-]*(?:token|password|passwd|secret|jitconfig|jit_config|api[_-]?key|apikey|"
    "authorization|cookie)";

// The break of a wrapped line: a line feed, a carriage return or both, then the next line's
// indentation.
constexpr std::string_view kLineBreak = R"((?:\r\n|\r|\n)[ \t]*)";

// A token's prefix cut by a line break, or parted from its body by one, as alternatives that each
// capture what stands before the break and what after (two groups for each of prefix's
// characters): the body must then be whole after it. prefix lists the prefix's characters as
// expressions.
std::string cutPrefix(const std::vector<std::string>& prefix, const std::string& body) {
  std::string out = "(?:";
  for (size_t cut = 1; cut <= prefix.size(); ++cut) {
    std::string before;
    std::string after;
    for (size_t i = 0; i < prefix.size(); ++i)
      (i < cut ? before : after) += prefix[i];
    if (cut > 1) out += '|';
    out += "(" + before + ")" + std::string(kLineBreak) + "(" + after + body + ")";
  }
  return out + ")";
}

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

// A text as it reads with its percent escapes and its JSON or C-style backslash escapes decoded,
// one layer deep, and where each escape stood in the written text.
struct Decoded {
  struct Escape {
    size_t at;       // where its decoded bytes start in text
    size_t length;   // how many there are
    size_t from;     // where the escape starts in the written text
    size_t written;  // and how long it is there
  };
  std::string text;
  std::vector<Escape> escapes;  // in order

  // The written bytes that encode the decoded span d: an escape partly inside goes whole.
  Span Written(Span d) const { return {writtenStart(d.begin), writtenEnd(d.end - 1)}; }

 private:
  // The last escape at or before decoded byte i, or null.
  const Escape* escapeBefore(size_t i) const {
    auto it = std::upper_bound(escapes.begin(), escapes.end(), i,
                               [](size_t v, const Escape& e) { return v < e.at; });
    return it == escapes.begin() ? nullptr : &*(it - 1);
  }
  size_t writtenStart(size_t i) const {
    const Escape* e = escapeBefore(i);
    if (e == nullptr) return i;
    if (i < e->at + e->length) return e->from;
    return e->from + e->written + (i - e->at - e->length);
  }
  // Where the written bytes of decoded byte i end.
  size_t writtenEnd(size_t i) const {
    const Escape* e = escapeBefore(i);
    if (e == nullptr) return i + 1;
    if (i < e->at + e->length) return e->from + e->written;
    return e->from + e->written + (i - e->at - e->length) + 1;
  }
};

// The escape at raw[i] (a '%' or a backslash) decoded into bytes; its written length, 0 when it
// is none.
size_t decodeEscape(std::string_view raw, size_t i, std::string& bytes) {
  bytes.clear();
  const char c = raw[i];
  if (c == '%') {
    if (i + 2 >= raw.size() || hexDigit(raw[i + 1]) < 0 || hexDigit(raw[i + 2]) < 0) return 0;
    bytes += static_cast<char>(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
    return 3;
  }
  if (i + 1 >= raw.size()) return 0;
  static constexpr std::string_view simple = "\"\\/'nrtbf";
  static constexpr std::string_view meaning = "\"\\/'\n\r\t\b\f";
  const char e = raw[i + 1];
  if (size_t at = simple.find(e); at != std::string_view::npos) {
    bytes += meaning[at];
    return 2;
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

// nullopt when the text holds no escape, so that it reads as written.
std::optional<Decoded> decode(std::string_view raw) {
  size_t i = raw.find_first_of("%\\");
  if (i == std::string_view::npos) return std::nullopt;
  Decoded d;
  std::string bytes;
  size_t copied = 0;  // raw bytes up to here are in d.text
  for (; i != std::string_view::npos; i = raw.find_first_of("%\\", i)) {
    const size_t written = decodeEscape(raw, i, bytes);
    if (written == 0) {
      ++i;
      continue;
    }
    if (d.text.empty()) d.text.reserve(raw.size());
    d.text.append(raw.substr(copied, i - copied));
    d.escapes.push_back({d.text.size(), bytes.size(), i, written});
    d.text += bytes;
    i += written;
    copied = i;
  }
  if (d.escapes.empty()) return std::nullopt;
  d.text.append(raw.substr(copied));
  return d;
}

}  // namespace

struct Redactor::Rules {
  struct Rule {
    std::unique_ptr<RE2> re;
    std::vector<int> secrets;  // the groups that hold the secret; the rest of a match stays
  };
  std::vector<Rule> list;
  RE2 secretName{std::string("(?i)") + kSecretName};
  // Every pattern at once: most texts match none, and one pass tells so.
  RE2::Set any{RE2::DefaultOptions, RE2::UNANCHORED};

  // The secrets handed to Hold, replaced whole on each change so that a reader keeps its copy.
  std::mutex heldMu;
  std::shared_ptr<const std::vector<std::string>> held =
      std::make_shared<const std::vector<std::string>>();

  Rules() {
    // A prefixed token after anything but a letter: "x_", a digit or an escape's last character
    // may stand before it, while a prefix inside a word is no token.
    const std::string lead = "(?:^|[^A-Za-z])";
    const std::string classic = "(?:ghp|gho|ghu|ghs|ghr)_";
    const std::string lineBreak(kLineBreak);
    Add(lead + "(" + classic + "[A-Za-z0-9]{16,})", {1});
    Add(lead + "(github_pat_[A-Za-z0-9_]{20,})", {1});
    // A token cut by a line break: both parts go, the break stays.
    Add(lead + "(" + classic + "[A-Za-z0-9]+)" + lineBreak + "([A-Za-z0-9]+)", {1, 2});
    Add(lead + "(github_pat_[A-Za-z0-9_]+)" + lineBreak + "([A-Za-z0-9_]+)", {1, 2});
    const std::vector<std::string> classicCut = {"g", "h", "[pousr]", "_"};
    std::vector<std::string> fineGrainedCut;
    for (char c : std::string_view("github_pat_"))
      fineGrainedCut.emplace_back(1, c);
    for (const auto& [prefix, body] : {std::pair{classicCut, "[A-Za-z0-9]{16,}"},
                                       std::pair{fineGrainedCut, "[A-Za-z0-9_]{20,}"}}) {
      std::vector<int> groups(2 * prefix.size());
      for (size_t g = 0; g < groups.size(); ++g)
        groups[g] = static_cast<int>(g) + 1;
      Add(lead + cutPrefix(prefix, body), std::move(groups));
    }
    // A JSON web token's header and payload; the signature after them stays.
    Add(R"(\b(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{40,}))", {1});
    // A no-break space counts as a gap: pasted text carries them.
    const std::string credentialGap = R"((?:[\s\pZ]*[=:][\s\pZ]*|[\s\pZ]+))";
    const std::string credential = "([A-Za-z0-9._~+/=-]{16,})";
    Add(R"((?i)\bbearer)" + credentialGap + credential, {1});
    // After the word token, lower-case words are prose ("invalid token verification-required").
    const std::string words = R"((?-i:[a-z]+(?:[-_.][a-z]+)*)(?:$|[^A-Za-z0-9._~+/=-]))";
    Add(R"((?i)\btoken)" + credentialGap + "(?:" + words + "|" + credential + ")", {1});
    // A value after a name that says what it holds: up to its closing quote when quoted, else
    // up to a blank, a quote, a comma or a closing brace.
    const std::string gap = R"(["']?[\s\pZ]*[=:][\s\pZ]*)";
    const std::string doubleQuoted = R"("((?:[^"\\\n]|\\.)+))";
    const std::string singleQuoted = R"('([^'\n]+))";
    // A backslash before a quote or a line break's letter is the text's escape, no part of it.
    const std::string bare = R"(((?:[^\s\pZ"',}\\]|\\[^"'\\/bfnrtu\s])+))";
    // Words that, where a secret would stand, say how it stands: "password: not set",
    // "authorization: denied for acme". A quoted value is a value whatever it says.
    const std::string ordinary =
        R"((?i:not|no|none|null|nil|empty|unset|missing|required|optional|invalid|incorrect|)"
        R"(wrong|expired|revoked|denied|rejected|refused|failed|disabled|hidden|true|false|header))"
        R"((?:$|[\s\pZ"',}.;:)!?\]]))";
    // The names a secret is commonly written under; token alone is a word of prose, so only a
    // name that ends in it counts ("GH_TOKEN", "adminToken"). A name in a link's path or query,
    // encoded or not, is none: a path names a resource ("runners/registration-token: 403"), and a
    // query has its own rule below.
    const std::string names =
        R"((?i)(?:^|[^?&/%A-Za-z0-9_.-])(?:ACTIONS_RUNNER_INPUT_JITCONFIG|[A-Za-z0-9_.-]*)"
        R"((?:[A-Za-z0-9_.-]token|password|passwd|secret|api[_-]?key|apikey)))";
    Add(names + gap + "(?:" + doubleQuoted + "|" + singleQuoted + "|" + ordinary + "|" + bare + ")",
        {1, 2, 3});
    // The word token before a quoted value.
    Add(R"((?i)\btoken)" + gap + "(?:" + doubleQuoted + "|" + singleQuoted + ")", {1, 2});
    // An Authorization header's credentials of any length (Basic, a short token); the name of a
    // known scheme stays.
    const std::string scheme = R"((?:(?:basic|bearer|token|digest|negotiate|ntlm|dpop)[\s\pZ]+)?)";
    const std::string header = R"((?i)\bauthorization)" + gap;
    Add(header + "\"" + scheme + R"(((?:[^"\\\n]|\\.)+))", {1});
    Add(header + "'" + scheme + R"(([^'\n]+))", {1});
    Add(header + "(?:" + ordinary + "|" + scheme + bare + ")", {1});
    // A cookie header's whole value, to the end of its line.
    Add(R"((?i)\b(?:set-)?cookie)" + gap + "(?:" + ordinary + "|" + R"(([^\s\pZ"'\\][^\r\n"\\]*)))",
        {1});
    // A link's user and password; a user alone goes only when it is as long as a token.
    Add(R"(\b[A-Za-z][A-Za-z0-9+.-]*://([^\s/?#@"'<>:]*:[^\s/?#@"'<>]*)@)", {1});
    Add(R"(\b[A-Za-z][A-Za-z0-9+.-]*://([A-Za-z0-9._~%+=-]{16,})@)", {1});
    Add(R"((?i)[?&][A-Za-z0-9_.-]*(?:token|password|passwd|secret|api[_-]?key|apikey)=([^\s&#"'<>]+))",
        {1});
    // A quoted member whose name says it holds a secret, in JSON or a language's literal: its
    // string or its number.
    for (const char* quote : {"\"", "'"}) {
      const std::string q(quote);
      const std::string member =
          "(?i)" + q + "(?:" + kSecretName + ")" + q + R"([\s\pZ]*:[\s\pZ]*)";
      Add(member + q + "((?:[^" + q + R"(\\]|\\.)+))", {1});
      Add(member + "(-?[0-9][0-9.eE+-]*)", {1});
    }
    // Encoded JSON, as a runner's just-in-time configuration travels, without its name.
    Add(R"(\b(ey[IJ][A-Za-z0-9+/_-]{40,}={0,2}))", {1});
    // A private key's body (PEM or PGP armour), to its end line or, cut short, to the end of the
    // text. The body starts on the next line with encoded text, an armour header or a blank line,
    // or, in a key written on one line, after a blank with encoded text: prose that names the
    // header keeps its words.
    const std::string keyLine = "[A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----";
    const std::string keyBody =
        R"([ \t]*\r?\n(?:[A-Za-z0-9+/=]+(?:\r?\n|$)|[A-Za-z-]+: |[ \t]*\r?\n)|[ \t][A-Za-z0-9+/]{16})";
    Add("(?s)-----BEGIN " + keyLine + "((?:" + keyBody + ").*?)(?:-----END " + keyLine + "|$)",
        {1});
    if (!any.Compile()) std::abort();
  }

  void Add(const std::string& pattern, std::vector<int> secrets) {
    auto re = std::make_unique<RE2>(pattern);
    // The patterns are fixed; a bad one is a programming error.
    if (!re->ok()) std::abort();
    for (int g : secrets)
      if (g > re->NumberOfCapturingGroups()) std::abort();
    list.push_back(Rule{std::move(re), std::move(secrets)});
    if (any.Add(pattern, nullptr) < 0) std::abort();
  }

  std::shared_ptr<const std::vector<std::string>> Held() {
    std::lock_guard lock(heldMu);
    return held;
  }

  // Appends the spans of text that hold a secret by the rules.
  void Find(std::string_view text, std::vector<Span>& out) const {
    // A set that runs out of memory cannot tell; then every rule looks.
    RE2::Set::ErrorInfo error{};
    if (!any.Match(text, nullptr, &error) && error.kind == RE2::Set::kNoError) return;
    std::vector<re2::StringPiece> groups;
    for (const Rule& rule : list) {
      groups.resize(static_cast<size_t>(rule.re->NumberOfCapturingGroups()) + 1);
      size_t pos = 0;
      while (pos <= text.size() && rule.re->Match(text, pos, text.size(), RE2::UNANCHORED,
                                                  groups.data(), static_cast<int>(groups.size()))) {
        for (int g : rule.secrets) {
          const re2::StringPiece& s = groups[static_cast<size_t>(g)];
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
};

namespace {

// Where the first line break at or after from stands in text, or npos. A plain loop: a search
// for either of two characters calls memchr once per character of text.
size_t findLineBreak(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i)
    if (text[i] == '\n' || text[i] == '\r') return i;
  return std::string_view::npos;
}

// Appends where each secret stands in text, and where it stands cut by line breaks (a wrapped
// line): then each part goes and the breaks stay.
void findHeld(std::string_view text, const std::vector<std::string>& held, std::vector<Span>& out) {
  if (held.empty()) return;
  for (const std::string& secret : held) {
    for (size_t at = text.find(secret); at != std::string_view::npos;
         at = text.find(secret, at + secret.size()))
      out.push_back({at, at + secret.size()});
  }
  size_t cut = findLineBreak(text, 0);
  if (cut == std::string_view::npos) return;
  // The text without its line breaks and the indentation after each, as the runs of text between
  // them: where each run starts in the joined text and in text.
  struct Run {
    size_t joined;
    size_t written;
  };
  std::string joined;
  joined.reserve(text.size());
  std::vector<Run> runs;
  for (size_t from = 0; from < text.size();) {
    runs.push_back({joined.size(), from});
    joined.append(text.substr(from, cut - from));
    if (cut == std::string_view::npos) break;
    from = text.find_first_not_of("\r\n \t", cut);
    if (from == std::string_view::npos) break;
    cut = findLineBreak(text, from);
  }
  for (const std::string& secret : held) {
    for (size_t at = joined.find(secret); at != std::string::npos;
         at = joined.find(secret, at + secret.size())) {
      const size_t end = at + secret.size();
      auto run = std::upper_bound(runs.begin(), runs.end(), at,
                                  [](size_t v, const Run& r) { return v < r.joined; }) -
                 1;
      for (size_t part = at; part < end; ++run) {
        const size_t runEnd = run + 1 == runs.end() ? joined.size() : (run + 1)->joined;
        const size_t partEnd = std::min(end, runEnd);
        out.push_back(
            {run->written + (part - run->joined), run->written + (partEnd - run->joined)});
        part = partEnd;
      }
    }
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
  findHeld(text, *held, spans);
  rules_->Find(text, spans);
  if (auto decoded = decode(text)) {
    std::vector<Span> found;
    findHeld(decoded->text, *held, found);
    rules_->Find(decoded->text, found);
    for (const Span& s : found)
      spans.push_back(decoded->Written(s));
  }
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
  return Secrets(text, *rules_->Held());
}

std::string Secrets(std::string_view text, std::span<const std::string> secrets) {
  std::vector<std::string> held;
  for (const std::string& s : secrets)
    if (s.size() >= kMinHeldSecret) held.push_back(s);
  if (held.empty()) return std::string(text);
  std::vector<Span> spans;
  findHeld(text, held, spans);
  if (auto decoded = decode(text)) {
    std::vector<Span> found;
    findHeld(decoded->text, held, found);
    for (const Span& s : found)
      spans.push_back(decoded->Written(s));
  }
  return replaceSpans(text, spans);
}

void Redactor::Hold(std::string_view value) {
  if (value.size() < kMinHeldSecret) return;
  std::lock_guard lock(rules_->heldMu);
  const auto& held = *rules_->held;
  if (std::find(held.begin(), held.end(), value) != held.end()) return;
  auto next = std::make_shared<std::vector<std::string>>(held);
  next->emplace_back(value);
  rules_->held = std::move(next);
}

bool Redactor::SecretName(std::string_view name) const {
  return RE2::FullMatch(name, rules_->secretName);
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
