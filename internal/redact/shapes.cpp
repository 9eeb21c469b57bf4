#include "internal/redact/shapes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include "internal/base/jsondepth.h"

namespace skeldrin::redact {

namespace {

// A byte's low seven bits in lower case when it is a letter: two bytes index the first look's
// pairs.
constexpr unsigned pairIndex(unsigned char first, unsigned char second) {
  return (static_cast<unsigned>(first) << 7) | ((second | 0x20u) & 0x7Fu);
}

// What a secret's name ends in, besides the word token, as an expression without groups.
constexpr std::string_view kSecretSuffix =
    "password|passwd|passphrase|secret|api[_ -]?key|apikey|(?:access|secret|private)[_ -]?key|"
    "[_.-]pwd";

// The names whose value goes whatever it says.
constexpr std::string_view kFiveNames =
    "(?:ACTIONS_RUNNER_INPUT_JITCONFIG|SKELDRIN_GITHUB_TOKEN|GITHUB_TOKEN|GH_TOKEN|adminToken)";

// The words that say how a secret stands rather than what it is ("changed", "not set"), and the
// small words prose puts after a colon, as an expression without groups.
std::string statusWords() {
  static constexpr std::string_view kWords[] = {"set",
                                                "unset",
                                                "not",
                                                "none",
                                                "null",
                                                "nil",
                                                "empty",
                                                "blank",
                                                "missing",
                                                "required",
                                                "optional",
                                                "changed",
                                                "reset",
                                                "expired",
                                                "invalid",
                                                "valid",
                                                "revoked",
                                                "denied",
                                                "granted",
                                                "pending",
                                                "rotated",
                                                "removed",
                                                "deleted",
                                                "updated",
                                                "saved",
                                                "stored",
                                                "hidden",
                                                "masked",
                                                "redacted",
                                                "present",
                                                "absent",
                                                "provided",
                                                "configured",
                                                "found",
                                                "ok",
                                                "okay",
                                                "yes",
                                                "no",
                                                "true",
                                                "false",
                                                "on",
                                                "off",
                                                "enabled",
                                                "disabled",
                                                "failed",
                                                "wrong",
                                                "incorrect",
                                                "rejected",
                                                "accepted",
                                                "unknown",
                                                "unavailable",
                                                "available",
                                                "default",
                                                "needed",
                                                "ignored",
                                                "skipped",
                                                "used",
                                                "unused",
                                                "locked",
                                                "unlocked",
                                                "generated",
                                                "created",
                                                "verified",
                                                "correct",
                                                "done",
                                                "succeeded",
                                                "cannot",
                                                "see",
                                                "when",
                                                "if",
                                                "and",
                                                "or",
                                                "for",
                                                "to",
                                                "with",
                                                "in",
                                                "of",
                                                "the",
                                                "a",
                                                "an",
                                                "is",
                                                "was",
                                                "are",
                                                "were",
                                                "will",
                                                "must",
                                                "may",
                                                "can",
                                                "use",
                                                "r\u00e9initialis\u00e9",
                                                "\u00e9chou\u00e9",
                                                "ge\u00e4ndert",
                                                "\u0438\u0437\u043c\u0435\u043d\u0451\u043d"};
  std::string out;
  for (std::string_view w : kWords)
    out += (out.empty() ? "" : "|") + std::string(w);
  return out;
}

}  // namespace

std::string secretName() {
  return "[A-Za-z0-9_.-]*(?:token|jitconfig|jit_config|authorization|cookie|" +
         std::string(kSecretSuffix) + ")";
}

namespace {

// Where the value that opens at text[begin] (a bracket or a CDATA section) ends: after its
// matching close, whatever quoted strings inside hold; at the text's end when it does not close.
size_t valueEnd(std::string_view text, size_t begin) {
  static constexpr std::string_view cdata = "<![CDATA[";
  if (text.substr(begin).starts_with(cdata)) {
    const size_t close = text.find("]]>", begin + cdata.size());
    return close == std::string_view::npos ? text.size() : close + 3;
  }
  static constexpr base::BracketScan prose{"[{(", "]})", "\"'", true};
  const size_t close = base::BracketClose(text, begin, prose);
  return close == std::string_view::npos ? text.size() : close + 1;
}

}  // namespace

namespace {

// Where text[begin, end), a token read across seams, ends without the words after its last seams
// (a short run of letters, one in lower case after a capital, or the head of a path or a digest):
// the next lines' first words, as a token wrapped at a line's end would swallow them; the heads
// only with paths, for a token that holds no dot. An encoded token's tail of eight characters or
// more is hardly ever one.
size_t beforeWord(std::string_view text, size_t begin, size_t end, bool paths) {
  while (true) {
    const size_t seam = text.substr(begin, end - begin).rfind(kSeam);
    if (seam == std::string_view::npos) return end;
    const std::string_view tail = text.substr(begin + seam + 1, end - begin - seam - 1);
    size_t lower = tail.empty() || !std::isupper(static_cast<unsigned char>(tail[0])) ? 0 : 1;
    while (lower < tail.size() && std::islower(static_cast<unsigned char>(tail[lower])))
      ++lower;
    bool letters = true;
    for (char c : tail)
      letters = letters && std::isalpha(static_cast<unsigned char>(c));
    // A path's or a digest's head ("/srv/app/main.cpp:4", "sha256:9f") goes on after a dot or a
    // colon, which no encoded token holds.
    const bool named = paths && end + 1 < text.size() && (text[end] == '.' || text[end] == ':') &&
                       std::isalnum(static_cast<unsigned char>(text[end + 1]));
    if (lower < tail.size() && !(letters && tail.size() < 8) && !named) return end;
    end = begin + seam;
  }
}

}  // namespace

namespace {

// Whether value is a package's version ("9.2.0", "^9.0", "~1.2.3-rc.1"), which is public.
bool version(std::string_view value) {
  static const RE2 re(R"((?:[~^]|[<>]=?)?[0-9]+(?:\.[0-9]+){1,3}(?:-[0-9A-Za-z.]+)?)");
  const bool marked = !value.empty() && std::string_view("~^<>").find(value[0]) != value.npos;
  return (marked || std::count(value.begin(), value.end(), '.') >= 2) && RE2::FullMatch(value, re);
}

}  // namespace

void RuleSet::Find(std::string_view text, std::vector<Span>& out,
                   const std::vector<Hit>* hits) const {
  // Only the rules the set names look again, for their groups; a set that runs out of memory
  // cannot tell, and then every rule looks.
  // Kept from call to call: a log's lines come one after another.
  thread_local std::vector<int> matched;
  thread_local std::vector<re2::StringPiece> groups;
  RE2::Set::ErrorInfo error{};
  if (!any_.Match(text, &matched, &error)) {
    if (error.kind == RE2::Set::kNoError) return;
    matched.resize(list_.size());
    for (size_t i = 0; i < matched.size(); ++i)
      matched[i] = static_cast<int>(i);
  }
  for (int index : matched) {
    const RE2* re = &**list_[static_cast<size_t>(index)];
    const Spare& spare = spare_[static_cast<size_t>(index)];
    const LazyRE2* keep = spare.keep;
    groups.resize(static_cast<size_t>(re->NumberOfCapturingGroups()) + 1);
    size_t pos = 0;
    size_t reached = 0;  // a bracketed value found so far ends here
    // The next of this rule's words at or after pos, with hits.
    const uint64_t mask = hits != nullptr ? masks_[static_cast<size_t>(index)] : 0;
    size_t hit = 0;
    auto start = [&](size_t from) {
      if (hits == nullptr) return from;
      while (hit < hits->size() && ((*hits)[hit].at < from || ((*hits)[hit].words & mask) == 0))
        ++hit;
      if (hit == hits->size()) return std::string_view::npos;
      // The line the word stands on, and a character (of up to four bytes) before it.
      size_t line = (*hits)[hit].at;
      while (line > from && text[line - 1] != '\n')
        --line;
      return std::max(from, line >= 4 ? line - 4 : 0);
    };
    while (pos <= text.size() && (pos = start(pos)) != std::string_view::npos &&
           re->Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(),
                     static_cast<int>(groups.size()))) {
      if (keep != nullptr) {
        // A value inside one already found is part of it: each byte is looked at once.
        const size_t begin = static_cast<size_t>(groups[1].data() - text.data());
        if (begin >= reached) {
          const size_t end = valueEnd(text, begin);
          const size_t open = groups[1].size();
          const std::string_view inside =
              text.substr(begin + open, end - begin - std::min(end - begin, open + 1));
          // An empty value ("[]", "{}") holds nothing.
          if (inside.find_first_not_of(" \t\r\n") != std::string_view::npos &&
              !RE2::FullMatch(inside, **keep))
            out.push_back({begin, end, ids_[static_cast<size_t>(index)].c_str()});
          reached = end;
        }
        // A value that never closes holds every match after it.
        if (reached == text.size()) break;
      }
      const size_t matchBegin = static_cast<size_t>(groups[0].data() - text.data());
      size_t matchEnd = matchBegin + groups[0].size();
      const bool none =
          spare.notBefore != nullptr &&
          (*spare.notBefore)->Match(text, matchEnd, text.size(), RE2::ANCHOR_START, nullptr, 0);
      for (size_t g = keep != nullptr || none ? groups.size() : 1; g < groups.size(); ++g) {
        const re2::StringPiece& s = groups[g];
        // A dash alone is a list's mark, a value no rule's own.
        if (s.data() == nullptr || s.empty() || (s.size() == 1 && s[0] == '-')) continue;
        const size_t begin = static_cast<size_t>(s.data() - text.data());
        re2::StringPiece prose;
        const LazyRE2* words =
            spare.proseNextLine != nullptr &&
                    text.substr(matchBegin, begin - matchBegin).find('\n') != std::string_view::npos
                ? spare.proseNextLine
                : spare.prose;
        if (static_cast<int>(g) == spare.proseGroup &&
            (*words)->Match(text, begin, text.size(), RE2::ANCHOR_START, &prose, 1)) {
          // The match ends with its words of prose: what follows them is looked at again.
          matchEnd = begin + prose.size();
          continue;
        }
        size_t end = begin + s.size();
        if (spare.wordAfterSeam) end = beforeWord(text, begin, end, spare.pathAfterSeam);
        if (!spare.floor && version(text.substr(begin, end - begin))) continue;
        out.push_back({begin, end, ids_[static_cast<size_t>(index)].c_str()});
      }
      pos = matchEnd > matchBegin ? matchEnd : matchBegin + 1;
    }
  }
}

namespace {

// The structures the pairs view reads: each expression's first group is the name; a pair's
// second is the value, a block's the line (or the delimiter) that opens its lines.
enum class Layout {
  Pair,
  ValueFirst,
  YAMLBlock,
  YAMLPlain,
  TOMLString,
  YAMLNested,
  YAMLQuoted,
  YAMLAlias
};

struct StructureRule {
  Layout layout;
  const char* pattern;
};

constexpr StructureRule kStructures[] = {
    // A YAML anchor or tag before the value: "password: &pw value".
    {Layout::Pair,
     R"re((?m)(?:^|[\s{,])["']?([A-Za-z0-9_.-]+)["']?[ \t]*:[ \t]+(?:&[^\s]+|!![A-Za-z]*|![A-Za-z0-9_.-]*)[ \t]+([^\s#][^\r\n]*))re"},
    // A list item's name and the value on the next line: "- name: GITHUB_TOKEN", "  value: x".
    {Layout::Pair,
     R"re((?m)^[ \t]*-[ \t]+(?:name|key)[ \t]*:[ \t]*["']?([A-Za-z0-9_.-]+)["']?[ \t]*\r?\n[ \t]+value[ \t]*:[ \t]*([^\s][^\r\n]*))re"},
    // fish's "set -gx NAME value".
    {Layout::Pair,
     R"re((?m)(?:^|[^A-Za-z0-9_.-])set[ \t]+(?:-[A-Za-z-]+[ \t]+)*([A-Za-z_][A-Za-z0-9_]*)[ \t]+([^\s;][^\r\n;]*))re"},
    // PHP's var_dump: ["password"]=> and string(13) "value" on the next line.
    {Layout::Pair, R"re(\["([^"\r\n]+)"\]=>[ \t]*\r?\n[ \t]*string\([0-9]+\)[ \t]*"([^\r\n]*)")re"},
    // PHP's var_dump of an object's member: ["password":protected]=> and its string.
    {Layout::Pair,
     R"re(\["([^"\r\n]+)":[^\]\r\n]*\]=>[ \t]*\r?\n[ \t]*string\([0-9]+\)[ \t]*"([^\r\n]*)")re"},
    // PHP's print_r: [password] => value.
    {Layout::Pair, R"re((?m)^[ \t]*\[([^\]\r\n]+)\][ \t]*=>[ \t]*([^\s][^\r\n]*))re"},
    // A Dockerfile's ENV NAME value, as written or as a build echoes its step.
    {Layout::Pair, R"re(\bENV[ \t]+([A-Za-z_][A-Za-z0-9_.-]*)[ \t]+([^\s=][^\r\n]*))re"},
    // A .netrc entry's password.
    {Layout::Pair,
     R"re((?:^|\s)machine[ \t]+\S+(?:[ \t]+(?:login|account|port)[ \t]+\S+)*[ \t]+(password)[ \t]+(\S+))re"},
    // A list item's value before its name: "- value: x", "  name: GITHUB_TOKEN".
    {Layout::ValueFirst,
     R"re((?m)^[ \t]*-[ \t]+value[ \t]*:[ \t]*([^\s][^\r\n]*)\r?\n[ \t]+(?:name|key)[ \t]*:[ \t]*["']?([A-Za-z0-9_.-]+))re"},
    // XML's value before its key, an element's text under a key, an element's value attribute.
    {Layout::ValueFirst,
     R"re((?i)<[A-Za-z_][A-Za-z0-9:_.-]*[ \t]+value[ \t]*=[ \t]*"([^"]*)"[ \t]+(?:key|name)[ \t]*=[ \t]*"([^"]+)")re"},
    {Layout::Pair,
     R"re((?i)<[A-Za-z_][A-Za-z0-9:_.-]*[ \t]+(?:key|name)[ \t]*=[ \t]*"([^"]+)"[^<>]*>([^<]+)</)re"},
    {Layout::Pair, R"re(<([A-Za-z_][A-Za-z0-9:_.-]*)[ \t]+value[ \t]*=[ \t]*"([^"]*)")re"},
    // XML's <add key="ClearTextPassword" value="x"/>.
    {Layout::Pair,
     R"re((?i)<[A-Za-z_][A-Za-z0-9:_.-]*[ \t]+(?:key|name)[ \t]*=[ \t]*"([^"]+)"[ \t]+value[ \t]*=[ \t]*"([^"]*)")re"},
    {Layout::Pair,
     R"re((?i)<[A-Za-z_][A-Za-z0-9:_.-]*[ \t]+(?:key|name)[ \t]*=[ \t]*'([^']+)'[ \t]+value[ \t]*=[ \t]*'([^']*)')re"},
    // A YAML block scalar: "token: |" and the lines indented under its line, whatever stands
    // before the name (a list's dash, a log's words).
    {Layout::YAMLBlock,
     R"re((?m)^([ \t]*)(?:[^\r\n]*[ \t"'{,])?["']?([A-Za-z0-9_.-]+)["']?[ \t]*:[ \t]*(?:(?:&[^\s]+|!![A-Za-z]*|![A-Za-z0-9_.-]*)[ \t]+)*[|>](?:[0-9][+-]?|[+-]?[0-9]?)[ \t]*(?:#[^\r\n]*)?\r?$)re"},
    // A YAML plain value that goes on over the lines indented under it.
    {Layout::YAMLPlain, R"re((?m)^([ \t]*(?:-[ \t]+)?)["']?([A-Za-z0-9_.-]+)["']?[ \t]*:[ \t]+)re"},
    // A TOML multi-line string: password = """ to its closing quotes.
    {Layout::TOMLString, R"re(([A-Za-z0-9_.-]+)["']?[ \t]*=[ \t]*("""|'''))re"},
    // A secret's name with nothing after it on its line, whatever stands before it (a list's
    // dash, a log's words), and the list or the block indented under it: "password:", "  - x".
    {Layout::YAMLNested,
     R"re((?m)^([ \t]*)(?:[^\r\n]*[ \t"'{,])?["']?({NAME})["']?[ \t]*:[ \t]*(?:(?:&[^\s]+|!![A-Za-z]*|![A-Za-z0-9_.-]*)[ \t]*)*(?:#[^\r\n]*)?\r?$)re"},
    // A secret's quoted value that its line does not close: YAML folds the lines under it in.
    {Layout::YAMLQuoted,
     R"re((?m)^([ \t]*)(?:[^\r\n]*[ \t"'{,])?["']?({NAME})["']?[ \t]*:[ \t]*(?:(?:&[^\s]+|!![A-Za-z]*|![A-Za-z0-9_.-]*)[ \t]+)*(["']))re"},
    // An alias under a secret's name: "password: *pw" stands for the value anchored "&pw".
    {Layout::YAMLAlias, R"re((?:^|[\s{,])["']?({NAME})["']?[ \t]*:[ \t]*\*([A-Za-z0-9_.-]+))re"},
};

// A structure's expression with {NAME} as the names a secret is written under.
std::string structurePattern(const StructureRule& rule) {
  std::string pattern = rule.pattern;
  if (const size_t at = pattern.find("{NAME}"); at != std::string::npos)
    pattern.replace(at, 6, "(?i:" + secretName() + ")");
  return pattern;
}

// s without the blanks around it, and without the quotes around it.
Span trimmed(std::string_view text, Span s) {
  while (s.begin < s.end && (text[s.begin] == ' ' || text[s.begin] == '\t'))
    ++s.begin;
  while (s.end > s.begin &&
         std::string_view(" \t\r").find(text[s.end - 1]) != std::string_view::npos)
    --s.end;
  if (s.end - s.begin >= 2 && (text[s.begin] == '"' || text[s.begin] == '\'') &&
      text[s.end - 1] == text[s.begin]) {
    ++s.begin;
    --s.end;
  }
  return s;
}

// Each line of text[from, to) that holds more than blanks and is indented deeper than indent, as
// name's value; the first line indented no deeper ends them (with indent npos, none does).
void lines(std::string_view text, size_t from, size_t to, size_t indent, Span name,
           std::vector<Pair>& out) {
  for (size_t p = from; p < to;) {
    size_t end = text.find('\n', p);
    if (end == std::string_view::npos || end > to) end = to;
    size_t k = p;
    while (k < end && (text[k] == ' ' || text[k] == '\t'))
      ++k;
    const Span line = trimmed(text, {k, end});
    if (line.end > line.begin) {
      if (indent != std::string_view::npos && k - p <= indent) return;
      out.push_back({name, line});
    }
    p = end + 1;
  }
}

// Where the blanks from i on end, before end.
size_t afterBlanks(std::string_view text, size_t i, size_t end) {
  while (i < end && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  return i;
}

// Whether s, a line's content, is a block's mark ("|", ">-") or a comment: no value.
bool blockMark(std::string_view s) {
  if (s.empty() || s[0] == '#') return true;
  if (s[0] != '|' && s[0] != '>') return false;
  size_t k = 1;
  while (k < s.size() && k < 3 && std::string_view("+-0123456789").find(s[k]) != s.npos)
    ++k;
  return k == s.size() || s[k] == ' ' || s[k] == '\t';
}

// Whether s, a line's content, names something of its own: a mapping's member ("user: x"), or
// any line that ends in a colon, whose own lines follow it.
bool namesItsOwn(std::string_view s) {
  if (!s.empty() && s.back() == ':') return true;
  size_t k = !s.empty() && (s[0] == '"' || s[0] == '\'') ? 1 : 0;
  const size_t start = k;
  while (k < s.size() && (std::isalnum(static_cast<unsigned char>(s[k])) ||
                          std::string_view("_.-").find(s[k]) != s.npos))
    ++k;
  if (k == start) return false;
  if (k < s.size() && (s[k] == '"' || s[k] == '\'')) ++k;
  k = afterBlanks(s, k, s.size());
  return k < s.size() && s[k] == ':' && (k + 1 == s.size() || s[k + 1] == ' ' || s[k + 1] == '\t');
}

// The scalars of the list or the block under a name whose own line holds no value: the lines
// from `from` on indented deeper than indent, or list items at its depth, each without its
// dashes, up to a line that names something of its own (a nested mapping's members have their
// own names, and each line is read under one name). A word of prose alone is not taken, as
// after a colon on the name's line.
void nested(std::string_view text, size_t from, size_t indent, Span name, const RE2& prose,
            std::vector<Pair>& out) {
  for (size_t p = from; p < text.size();) {
    const size_t end = std::min(text.find('\n', p), text.size());
    size_t k = afterBlanks(text, p, end);
    if (k < end && text[k] != '\r') {
      const auto item = [&](size_t i) {
        return i < end && text[i] == '-' &&
               (i + 1 == end || text[i + 1] == ' ' || text[i + 1] == '\t' || text[i + 1] == '\r');
      };
      if (k - p < indent || (k - p == indent && !item(k))) return;
      while (item(k))
        k = afterBlanks(text, k + 1, end);
      Span line = trimmed(text, {k, end});
      // A quote that closes nothing here is a string's around the document.
      if (line.end > line.begin && (text[line.end - 1] == '"' || text[line.end - 1] == '\'') &&
          text[line.begin] != text[line.end - 1])
        --line.end;
      const std::string_view s = text.substr(line.begin, line.end - line.begin);
      if (namesItsOwn(s)) return;
      if (!blockMark(s) &&
          !prose.Match(text, line.begin, text.size(), RE2::ANCHOR_START, nullptr, 0))
        out.push_back({name, line});
    }
    p = end + 1;
  }
}

// The parts of a quoted value that opens at text[quote] and is not closed on its line: each line
// up to its close, while the lines go on indented deeper than indent, without a backslash that
// continues a line.
void folded(std::string_view text, size_t quote, size_t indent, Span name, std::vector<Pair>& out) {
  const char q = text[quote];
  for (size_t p = quote + 1, line = 0; p <= text.size(); ++line) {
    const size_t end = std::min(text.find('\n', p), text.size());
    size_t close = std::string_view::npos;
    for (size_t i = p; i < end && close == std::string_view::npos; ++i) {
      if (q == '"' && text[i] == '\\') {
        ++i;
      } else if (text[i] == q && q == '\'' && i + 1 < end && text[i + 1] == q) {
        ++i;
      } else if (text[i] == q) {
        close = i;
      }
    }
    // A value closed on its own line is the rules' to read.
    if (line == 0 && close != std::string_view::npos) return;
    const size_t k = afterBlanks(text, p, end);
    if (line > 0 && k < end && text[k] != '\r' && k - p <= indent) return;
    Span part = trimmed(text, {k, close != std::string_view::npos ? close : end});
    if (part.end > part.begin && text[part.end - 1] == '\\' && q == '"') --part.end;
    if (part.end > part.begin) out.push_back({name, part});
    if (close != std::string_view::npos || end == text.size()) return;
    p = end + 1;
  }
}

// A value a YAML anchor names: on the anchor's line, or (under) the lines indented below it,
// the line's own indent given.
struct Anchor {
  Span value;  // under: where the anchor's line ends
  size_t indent;
  bool under;
};

// The anchors of text by name, in order. A value ends at its line's end, or at an escape: in a
// document written into a string, the rest is the string's.
void readAnchors(std::string_view text,
                 std::unordered_map<std::string_view, std::vector<Anchor>>& anchors) {
  // The line around the last anchor, and the first escape after it: each is looked for once
  // however many anchors a line holds.
  bool read = false;
  size_t lineStart = 0;
  size_t lineEnd = 0;
  size_t escape = 0;
  for (size_t a = text.find('&'); a != std::string_view::npos; a = text.find('&', a + 1)) {
    size_t k = a + 1;
    while (k < text.size() && (std::isalnum(static_cast<unsigned char>(text[k])) ||
                               std::string_view("_.-").find(text[k]) != text.npos))
      ++k;
    if (!read || a > lineEnd) {
      read = true;
      lineStart = text.rfind('\n', a);
      lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
      lineEnd = std::min(text.find('\n', a), text.size());
      escape = a;
    }
    if (k > lineEnd) continue;
    if (k == a + 1 || (k < lineEnd && text[k] != ' ' && text[k] != '\t' && text[k] != '\r'))
      continue;
    if (escape < k) {
      const size_t at = text.substr(k, lineEnd - k).find('\\');
      escape = at == std::string_view::npos ? lineEnd : k + at;
    }
    const Span value = trimmed(text, {k, std::min(escape, lineEnd)});
    const std::string_view name = text.substr(a + 1, k - a - 1);
    const std::string_view written = text.substr(value.begin, value.end - value.begin);
    if (!blockMark(written)) {
      anchors[name].push_back({value, 0, false});
      continue;
    }
    anchors[name].push_back({{a, lineEnd}, afterBlanks(text, lineStart, a) - lineStart, true});
  }
}

}  // namespace

std::vector<Pair> Shapes::Structure(std::string_view text) const {
  std::vector<Pair> out;
  std::vector<int> matched;
  // Each structure has a mark of its own; most texts hold none, and looking costs less than the
  // expressions' pass.
  bool marked = false;
  for (std::string_view mark : {"&", "!", "|", ">", "value", "set ", "\"\"\"", "'''", "ENV ",
                                "machine", "</", "\n ", "\n\t", "\n-"})
    marked = marked || text.find(mark) != std::string_view::npos;
  if (!marked || !anyStructure_.Match(text, &matched)) return out;
  re2::StringPiece g[4];
  // The values anchored in text by name, in order, read at the first alias under a secret's
  // name.
  std::unordered_map<std::string_view, std::vector<Anchor>> anchors;
  bool anchorsRead = false;
  auto span = [&](const re2::StringPiece& piece) {
    const auto begin = static_cast<size_t>(piece.data() - text.data());
    return Span{begin, begin + piece.size()};
  };
  for (int index : matched) {
    const RE2& re = **structure_[static_cast<size_t>(index)];
    const Layout layout = kStructures[index].layout;
    for (size_t pos = 0;
         pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, g, 4);) {
      const Span whole = span(g[0]);
      pos = std::max(whole.end, whole.begin + 1);
      if (layout == Layout::Pair || layout == Layout::ValueFirst) {
        const bool first = layout == Layout::ValueFirst;
        const Span value = trimmed(text, span(g[first ? 1 : 2]));
        if (value.end > value.begin) out.push_back({span(g[first ? 2 : 1]), value});
      } else if (layout == Layout::YAMLNested) {
        // In a document the name's column is its depth; after a log's words, the line's.
        const Span name = span(g[2]);
        const std::string_view head = text.substr(whole.begin, name.begin - whole.begin);
        const bool document = head.find_first_not_of(" \t-\"'") == std::string_view::npos;
        nested(text, whole.end + 1, document ? head.size() : g[1].size(), name, **nextLine, out);
      } else if (layout == Layout::YAMLQuoted) {
        folded(text, span(g[3]).begin, g[1].size(), span(g[2]), out);
      } else if (layout == Layout::YAMLAlias) {
        if (!anchorsRead) {
          anchorsRead = true;
          readAnchors(text, anchors);
        }
        // An alias stands for the last value anchored under its name before it.
        const auto found = anchors.find(std::string_view(g[2].data(), g[2].size()));
        if (found == anchors.end()) continue;
        const std::vector<Anchor>& values = found->second;
        const auto after = std::partition_point(values.begin(), values.end(), [&](const Anchor& v) {
          return v.value.begin < whole.begin;
        });
        const Anchor& anchor = after == values.begin() ? *after : *(after - 1);
        if (anchor.under) {
          nested(text, anchor.value.end + 1, anchor.indent, span(g[1]), **nextLine, out);
        } else if (!(*prose)->Match(text, anchor.value.begin, text.size(), RE2::ANCHOR_START,
                                    nullptr, 0)) {
          out.push_back({span(g[1]), anchor.value});
        }
      } else if (layout == Layout::YAMLBlock) {
        lines(text, whole.end + 1, text.size(), g[1].size(), span(g[2]), out);
      } else if (layout == Layout::YAMLPlain) {
        // Only a secret's value that looks like one goes on: "token: not set", "token: ***" and
        // the stack under them stay apart.
        const size_t lineEnd = std::min(text.find('\n', whole.end), text.size());
        const Span name = span(g[2]);
        if (lineEnd == text.size() || whole.end == lineEnd ||
            !(std::isalnum(static_cast<unsigned char>(text[whole.end])) ||
              std::string_view("-_./+~=").find(text[whole.end]) != std::string_view::npos) ||
            !RE2::FullMatch(text.substr(name.begin, name.end - name.begin), secretName) ||
            (*prose)->Match(text, whole.end, text.size(), RE2::ANCHOR_START, nullptr, 0))
          continue;
        lines(text, lineEnd + 1, text.size(), g[1].size(), span(g[2]), out);
      } else {
        const size_t close = text.find(std::string_view(g[2].data(), g[2].size()), whole.end);
        const size_t end = close == std::string_view::npos ? text.size() : close;
        lines(text, whole.end, end, std::string_view::npos, span(g[1]), out);
        pos = std::max(pos, end);
      }
    }
  }
  // A value that names a secret ("${GH_TOKEN}") holds none.
  std::erase_if(out, [&](const Pair& p) {
    return text[p.value.begin] == '$' &&
           (*reference)->Match(text, p.value.begin, text.size(), RE2::ANCHOR_START, nullptr, 0);
  });
  return out;
}

namespace {

// A rule's row: its id, the words one of which (in any case) each of its matches holds, which
// the first look looks for, its expression (whose every group holds a secret), and what its
// match holds besides secrets.
struct Row {
  const char* id;
  std::vector<std::string> words;
  std::string pattern;
  RuleSet::Spare spare{};
};

}  // namespace

Shapes::Shapes() {
  // The pieces the rows below are written with.
  // A prefixed token after anything but a letter: "x_", a digit or an escape's last character
  // may stand before it, while a prefix inside a word is no token.
  const std::string lead = "(?:^|[^A-Za-z])";
  const std::string classic = "(?:ghp|gho|ghu|ghs|ghr)_";
  // What remains of a line split after a token's head may follow it: a continuation's mark, a
  // string's quote, or the start of a code or an escape the cut took the rest of (an 8-bit one
  // among them).
  const std::string cutEnd = R"([\s\pZ]*(?:[\\^"'`][\s\pZ]*|\x1b[\[\]P]?[0-9;?]*|%[0-9A-Fa-f]?|)"
                             R"(&#?[xX]?[0-9A-Fa-f]*|\\[ux][0-9A-Fa-f]*|\C\C?[0-9;?]*)?$)";
  // Where a seam may stand in a token read across seams.
  const std::string seam = "\\x01?";
  std::string fineGrained;
  for (char c : std::string_view("github_pat"))
    fineGrained += std::string(1, c) + seam;
  const std::string encodedLead = "(?:^|[^A-Za-z0-9+/_-])";
  // A no-break space counts as a gap: pasted text carries them.
  // Full-width colons and equals signs, as CJK texts write them, are signs too.
  const std::string colon = "(?::|\uff1a)";
  const std::string sign = "(?:[=:]|\uff1a|\uff1d)";
  const std::string credentialGap = R"((?:[\s\pZ]*)" + sign + R"([\s\pZ]*|[\s\pZ]+))";
  const std::string credential = "([A-Za-z0-9._~+/=-]{16,})";
  // After the word token, words are prose ("invalid token verification-required", "token:
  // RunnerRegistrationFailed").
  const std::string words =
      R"((?-i:[A-Z]?[a-z]+(?:[A-Z][a-z]+)*(?:[-_.][a-z]+)*)(?:$|[^A-Za-z0-9._~+/=-]))";
  // A value after a name that says what it holds. Quoted, it goes to its closing quote
  // whatever it says.
  const std::string quoted = R"((?:"((?:[^"\\\n]|\\.)+)|'([^'\n]+)|`([^`\n]+)|)"
                             "\u201c([^\u201d\\n]+)|\u2018([^\u2019\\n]+))";
  // Bare, it goes to a blank, a quote, a comma or a closing brace. A backslash before a quote
  // or an escape's letter is the text's escape, no part of it.
  // A control character (a window title's closing bell) ends a value too.
  const std::string bareChar = R"((?:[^\s\pZ\p{Cc}"'`,}\\]|\\[^"'\\/bfnrtuvx\s]))";
  // A value that opens with a bracket is the bracket rules' below.
  const std::string bare =
      R"(((?:[^\s\pZ\p{Cc}"'`,}\\\[({]|\\[^"'\\/bfnrtuvx\s]))" + bareChar + "*)";
  // After a colon or a flag, which prose writes too, one word of prose says how the secret
  // stands ("password: changed", "authorization: denied for acme"); anything else is the
  // secret, whatever word it starts with. A value after a colon does not start with a sign
  // (":=" assigns) nor with a YAML block's mark.
  // A word is a known status or a word no secret is, in any case, hyphenated too ("RESET",
  // "reset-required", "r\u00e9initialis\u00e9"), or a small number of things ("3 attempts"); any
  // other word is the value.
  const std::string word = "(?i:" + statusWords() + ")";
  const std::string proseWord =
      "(?:" + word + "(?:-" + word + R"()*|[0-9]{1,3}[\s\pZ]+(?-i:\p{Ll}+)))";
  // On the next line, any one word is the next line's own ("description:", "Using cached").
  const std::string anyWord = R"((?-i:\p{Lu}?\p{Ll}+|\p{Lu}+))";
  const std::string lineWord = "(?:" + anyWord + "(?:-" + anyWord + ")*)";
  // An escape's line break or quote ends a word too: a document written into a string.
  const std::string proseEnd =
      "(?:$|[\\s\\pZ]|\\\\[nrt\"]|[.,;:!?)\\]}\"'`\u2026]+(?:$|[\\s\\pZ]|\\\\[nrt\"]))";
  // A reference to a secret ("${{ secrets.GH_TOKEN }}", "${DB_PASSWORD}") names it, and a
  // comment's mark before a blank starts a comment: no value.
  // A placeholder ("<TOKEN>") names one too, and YAML's ~ is no value.
  const std::string named =
      R"((?:\$\{\{[^}\r\n]*\}\}|\$\{[A-Za-z_][A-Za-z0-9_]*(?::?\?[^}\r\n]*|:?[-=])?\}|\$\([A-Za-z_][A-Za-z0-9_]*\)|)"
      R"(<[A-Za-z][A-Za-z0-9_.-]*(?: [A-Za-z0-9_.-]+)*>))";
  prose = std::make_unique<LazyRE2>("(?:" + proseWord + "|" + named + "|#|~)" + proseEnd);
  nextLine = std::make_unique<LazyRE2>("(?:" + proseWord + "|" + lineWord + "|" + named + "|#|~)" +
                                       proseEnd);
  reference = std::make_unique<LazyRE2>(named + proseEnd);
  digest = std::make_unique<LazyRE2>("sha(?:256|384|512):[0-9a-fA-F]{32}");
  const RuleSet::Spare proseStays{
      .proseGroup = 6, .prose = prose.get(), .proseNextLine = nextLine.get()};
  proseInside = std::make_unique<LazyRE2>(R"([\s\pZ]*)" + proseWord + R"((?:[\s\pZ]+)" + proseWord +
                                          R"()*[\s\pZ]*[.!]?)");
  const std::string labelBare =
      R"(((?:[^\s\pZ\p{Cc}"'`,}\\=:|>\[({]|\\[^"'\\/bfnrtuvx\s]))" + bareChar + "*)";
  const std::string nameQuote = "[\"'`\u201d\u2019]?";
  // A name in bold carries its marks ("**Password:** not set").
  // Between a name and its value on the next line: a log's stamp on that line, and a shell's
  // continuation before its break.
  const std::string stamp = R"((?:[0-9]{4}-[0-9][0-9T:.Z-]*[ \t]?)?(?:##\[[A-Za-z]+\])?)";
  const std::string blank = R"((?:\\?\r?\n(?:)" + stamp + R"([ \t]?)?|[\s\pZ]))";
  // After a sign, an empty value ends at its line ("GH_TOKEN=" then "HOME=/home/u"), unless a
  // log wrapped the value behind its stamp on the next.
  const std::string stamped =
      R"(\r?\n(?:[0-9]{4}-[0-9][0-9T:.Z-]*[ \t]?(?:##\[[A-Za-z]+\])?|##\[[A-Za-z]+\])[ \t]?)";
  const std::string label = nameQuote + R"((?:\*\*|__)?[\s\pZ]*)" + colon +
                            R"((?:(?:\*\*|__)(?:[\s\pZ]+|$)|)" + blank + "*)";
  const std::string assign = nameQuote + R"([ \t\p{Zs}]*(?:=>|::=|:=|\+=|\?=|->|==?|\x{ff1d}))" +
                             "(?:" + R"(\\\r?\n|)" + stamped + R"(|[ \t\p{Zs}]))" + "*";
  // The names a secret is commonly written under; token alone is a word of prose, so only a
  // name that ends in it counts ("GH_TOKEN", "adminToken"). A name in a link's path or query,
  // encoded or not, is none: a path names a resource ("runners/registration-token: 403"), and a
  // query has its own rule below.
  const std::string nameCore =
      "(?:ACTIONS_RUNNER_INPUT_JITCONFIG|[A-Za-z0-9_.-]*(?:[A-Za-z0-9_.-]token|" +
      std::string(kSecretSuffix) + "))";
  const std::string name = "(?i)(?:^|[^?&/%A-Za-z0-9_.-])" + nameCore;
  const std::vector<std::string> nameWords = {"jit", "token", "pass", "secret", "key", "pwd"};
  const std::vector<std::string> flagWords = {"token", "pass", "secret", "key", "pwd"};
  const std::vector<std::string> memberWords = {"jit",  "token",  "auth", "cookie",
                                                "pass", "secret", "key",  "pwd"};
  // A value that opens with a bracket or a CDATA section goes to its close.
  const std::string open = R"((\[|\{|\(|<!\[CDATA\[))";
  // A quoted value after the name or the word token and a blank, "is", a call's parenthesis or
  // a sign.
  const std::string before =
      "(?:" + label + "|" + assign + R"(|[\s\pZ]+(?:is|was)[\s\pZ]+|[\s\pZ]*\([\s\pZ]*|[\s\pZ]+))";
  // A command's flag and its value after a blank; a flag after it is none.
  const std::string flagBare =
      R"(((?:[^\s\pZ\p{Cc}"'`,}\\=:|>\[({-]|\\[^"'\\/bfnrtuvx\s]))" + bareChar + "*)";
  const std::string flagName = "--?[A-Za-z0-9_.-]*(?:token|" + std::string(kSecretSuffix) + ")";
  // An XML element named for a secret.
  const std::string element = "(?i)<(?:[A-Za-z_][A-Za-z0-9_.-]*:)?(?:" + nameCore +
                              R"(|token|authorization|cookie)(?:[\s\pZ][^<>]*)?>)";
  // An Authorization header's credentials of any length (Basic, a short token); the name of a
  // known scheme stays.
  const std::string schemes = "(?:basic|bearer|token|digest|negotiate|ntlm|dpop)";
  const std::string scheme = "(?:" + schemes + R"([\s\pZ]+)?)";
  const std::string gap = R"(["']?[\s\pZ]*)" + sign + R"([\s\pZ]*)";
  const std::string header = R"((?i)\bauthorization)" + gap;
  // A quoted member whose name says it holds a secret, in JSON or a language's literal.
  auto member = [](const std::string& q) {
    return "(?i)" + q + "(?:" + redact::secretName() + ")" + q + R"([\s\pZ]*:[\s\pZ]*)";
  };
  // A private key's armour, in any case: a tool may print it in lower case.
  const std::string keyLine = "(?i:[A-Z0-9 ]*(?:PRIVATE KEY(?: BLOCK)?|SECRET KEY BLOCK)) ?-{4,5}";
  const std::string begin = "-{4,5} ?(?i:BEGIN) " + keyLine;
  const std::string end = "-{4,5} ?(?i:END) " + keyLine;
  // A key's body starts on the BEGIN line with encoded text, or on the next when the BEGIN line
  // ends there, with encoded text that ends its line or string, a line of it alone, or an armour
  // header: prose that names the header keeps its words.
  const std::string bodyStart =
      R"((?:[A-Za-z0-9+/=]{16,}[ \t]*(?:[\r\n]|$|["',\\])|)"
      R"((?:Version|Comment|Proc-Type|DEK-Info|Hash|Charset|Subject|x-[A-Za-z-]+)[ \t]*:))";
  const std::string keyBody = R"((?:[^\r\n]*?)" + bodyStart + R"(|[ \t"',\\]*[\r\n][\s>]*)" +
                              R"((?:[^\r\n]*?)" + bodyStart +
                              R"(|[^A-Za-z\r\n]*[A-Za-z0-9+/=]+[ \t"',]*(?:[\r\n]|$))))";
  keyEnd_ = std::make_unique<RE2>("(" + end + ")");
  const RuleSet::Spare floor{.floor = true};

  // The rules on a text as written or decoded. The first five are the floor every redactor
  // keeps: what they remove goes whatever the rules below say of it.
  const Row plainRows[] = {
      {"floor.classic", {"gh"}, R"(\b((?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{16,}))", floor},
      {"floor.fine-grained", {"github_pat"}, R"(\b(github_pat_[A-Za-z0-9_]{20,}))", floor},
      {"floor.web-token", {"eyj"}, R"(\b(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{40,}))", floor},
      {"floor.bearer",
       {"bearer", "token"},
       R"((?i)\b(?:bearer|token)\s+([A-Za-z0-9._~+/=-]{16,}))",
       floor},
      // A line break after "=" ends an empty value; after a colon, a value may stand indented
      // on the next line.
      {"floor.name-value",
       {"jit", "token"},
       R"((?i)\b)" + std::string(kFiveNames) +
           R"((?:["']?[ \t]*=[ \t]*["']?|["']?[ \t]*:(?:[ \t]*\r?\n[ \t]+|[ \t]*)["']?)([^\s\p{Cc}"',}]+))",
       floor},
      {"token.classic", {"gh"}, lead + "(" + classic + "[A-Za-z0-9]{16,})"},
      {"token.fine-grained", {"github_pat"}, lead + "(github_pat_[A-Za-z0-9_]{20,})"},
      // A token's head that the text's end cuts off, as a runner's line of a job name a line
      // feed split: however short, it is part of a token.
      {"token.classic-cut", {"gh"}, lead + "(" + classic + "[A-Za-z0-9]+)" + cutEnd},
      {"token.fine-grained-cut", {"github_pat"}, lead + "(github_pat_[A-Za-z0-9_]+)" + cutEnd},
      {"bearer.credential", {"bearer"}, R"((?i)\bbearer)" + credentialGap + credential},
      {"token.credential",
       {"token"},
       R"((?i)\btoken)" + credentialGap + "(?:" + words + "|" + credential + ")"},
      // A list's dash before the value is no part of it ("password:", "  - value").
      {"name.label", nameWords, name + label + "(?:-[ \\t]+)?(?:" + quoted + "|" + labelBare + ")",
       proseStays},
      {"name.label-capitals", nameWords, name + label + "((?-i:[A-Z]{13,}))" + proseEnd},
      // A value assigned is the secret, whatever word it is, unless it names one.
      {"name.assign",
       nameWords,
       name + assign + "(?:" + quoted + "|" + bare + ")",
       {.proseGroup = 6, .prose = reference.get()}},
      {"name.label-bracket", nameWords, name + label + open, {.keep = proseInside.get()}},
      {"name.assign-bracket", nameWords, name + assign + open, {.keep = &nothing}},
      {"name.quoted", nameWords,
       R"((?i)(?:(?:^|[^?&/%A-Za-z0-9_.-]))" + nameCore + R"(|\btoken))" + before + quoted},
      {"flag.value", flagWords,
       R"((?i)(?:^|[\s\pZ]))" + flagName + blank + "+(?:" + quoted + "|" + flagBare + ")",
       proseStays},
      {"xml.element", memberWords, element + "([^<]+)</"},
      {"xml.element-cdata", memberWords, element + R"([\s\pZ]*(<!\[CDATA\[))", {.keep = &nothing}},
      // A flag and its value as two members of an argument vector: ["mysql", "--password", "x"].
      {"argv.flag-value.double", flagWords,
       "(?i)\"" + flagName + R"x("[\s\pZ]*,[\s\pZ]*)x" + quoted},
      {"argv.flag-value.single", flagWords, "(?i)'" + flagName + R"('[\s\pZ]*,[\s\pZ]*)" + quoted},
      {"header.double-quoted", {"auth"}, header + "\"" + scheme + R"(((?:[^"\\\n]|\\.)+))"},
      {"header.single-quoted", {"auth"}, header + "'" + scheme + R"(([^'\n]+))"},
      {"header.bare",
       {"auth"},
       header + "(?:" + schemes + R"([\s\pZ]+)" + bare + "|" + labelBare + ")",
       {.proseGroup = 2, .prose = prose.get()}},
      // A cookie header's whole value, to the end of its line.
      {"cookie.value",
       {"cookie"},
       R"((?i)\b(?:set-)?cookie)" + gap + R"(["']?([^\s\pZ"'\\][^\r\n"\\]*))",
       {.proseGroup = 1, .prose = prose.get()}},
      // A link's user and password. An image pinned by its digest
      // ("docker://alpine:3.19@sha256:...") names a tag, not a password.
      {"link.password",
       {"://"},
       R"(\b[A-Za-z][A-Za-z0-9+.-]*://([^\s/?#@"'<>:]*:[^\s/?#@"'<>]*)@)",
       {.notBefore = digest.get()}},
      // A user alone goes only when it is as long as a token.
      {"link.long-user", {"://"}, R"(\b[A-Za-z][A-Za-z0-9+.-]*://([A-Za-z0-9._~%+=-]{16,})@)"},
      {"query.value", flagWords,
       R"((?i)[?&][A-Za-z0-9_.-]*(?:token|)" + std::string(kSecretSuffix) +
           R"()=([^\s\x1b\x07&#"'<>]+))"},
      // A member's string, its number, or a value that opens with a bracket.
      {"member.string.double", memberWords, member("\"") + "\"" + R"(((?:[^"\\]|\\.)+))"},
      {"member.number.double", memberWords, member("\"") + "(-?[0-9][0-9.eE+-]*)"},
      {"member.bracket.double", memberWords, member("\"") + open, {.keep = &nothing}},
      {"member.string.single", memberWords, member("'") + "'" + R"(((?:[^'\\]|\\.)+))"},
      {"member.number.single", memberWords, member("'") + "(-?[0-9][0-9.eE+-]*)"},
      {"member.bracket.single", memberWords, member("'") + open, {.keep = &nothing}},
      // Encoded JSON, as a runner's just-in-time configuration travels, without its name.
      {"encoded.json", {"eyi", "eyj"}, R"(\b(ey[IJ][A-Za-z0-9+/_-]{40,}={0,2}))"},
      // A private key's body (PEM, PGP or SSH2 armour), from its BEGIN line to its END line or,
      // cut short, to the end of the text, whatever each line carries before it (a timestamp, a
      // comment's mark, a line's number, a string's quote).
      {"key.body", {"key"}, "(?s)" + begin + "(" + keyBody + ".*?)(?:" + end + "|$)"},
      // Or on one line.
      {"key.one-line", {"key"}, begin + R"(([^\r\n]*?[A-Za-z0-9+/=]{16,}[^\r\n]*?))" + end},
      // With its END line on a later line, everything between goes, whatever it looks like.
      {"key.between", {"key"}, "(?s)" + begin + R"(([^\r\n]*[\r\n].*?))" + end},
      // A connection string's password under its short name; a shell's PWD is a folder.
      {"pwd.connection", {"pwd"}, R"((?i);[ \t]*pwd[ \t]*=[ \t]*([^;\s"'][^;\r\n"']*))"},
      {"pwd.before-semicolon",
       {"pwd"},
       R"((?i)(?:^|[\s"'])pwd[ \t]*=[ \t]*([^;\s"'][^;\r\n"']*);)"},
      // A PuTTY key file after its first line, to the end of its MAC.
      {"putty.key",
       {"putty"},
       R"((?s)PuTTY-User-Key-File-[0-9]+:[ \t]*[A-Za-z0-9@._-]+([\s>]*Encryption:.*?(?:Private-MAC:[ \t]*[0-9A-Fa-f]+|$)))"},
  };
  // Tokens across seams, each character maybe after one, up to a whole token's length: a word
  // on the next line is no part of a token already whole.
  const Row seamedRows[] = {
      {"seams.classic",
       {"g"},
       lead + "(g" + seam + "h" + seam + "[pousr]" + seam + "_(?:" + seam + "[A-Za-z0-9]){16,36})"},
      {"seams.fine-grained",
       {"g"},
       lead + "(" + fineGrained + "_(?:" + seam + "[A-Za-z0-9_]){20,82})"},
  };
  // A web token's header and payload (to the dot before its signature), and an encoded
  // configuration, as base64 and logs wrap them.
  const Row encodedRows[] = {
      {"seams.web-token",
       {"e"},
       encodedLead + "(e" + seam + "y" + seam + "J(?:" + seam + "[A-Za-z0-9_-]){8,}" + seam +
           "\\.(?:" + seam + "[A-Za-z0-9_-]){40,})",
       {.wordAfterSeam = true}},
      {"seams.encoded-json",
       {"e"},
       encodedLead + "(e" + seam + "y" + seam + "[IJ](?:" + seam +
           "[A-Za-z0-9+/_-]){40,}(?:" + seam + "=){0,2})",
       {.wordAfterSeam = true, .pathAfterSeam = true}},
  };
  for (const Row& row : seamedRows)
    seamed.Add(row.id, row.words, row.pattern, row.spare);
  for (const Row& row : encodedRows)
    encoded.Add(row.id, row.words, row.pattern, row.spare);
  for (const Row& row : plainRows)
    plain.Add(row.id, row.words, row.pattern, row.spare);
  encoded.Compile();
  seamed.Compile();
  plain.Compile();

  // The first look: where a view opens or a byte lies beyond ASCII, whatever follows, and the
  // first two letters, in any case, of each word a rule's row names.
  auto set = [&](unsigned index) { mayStart_[index / 64] |= uint64_t{1} << (index % 64); };
  for (unsigned b = 0; b < 256; ++b) {
    if (b >= 0x80 || b == '%' || b == '\\' || b == '&' || b == 0x1B) {
      for (unsigned next = 0; next < 128; ++next)
        set((b << 7) | next);
    }
  }
  for (const std::vector<std::string>& words : plain.Words()) {
    for (const std::string& word : words) {
      const auto first = static_cast<unsigned char>(word[0]);
      const auto second = static_cast<unsigned char>(word.size() > 1 ? word[1] : 0);
      for (unsigned char c : {first, static_cast<unsigned char>(std::toupper(first))}) {
        if (word.size() > 1) {
          set(pairIndex(c, second));
        } else {
          for (unsigned next = 0; next < 128; ++next)
            set((unsigned{c} << 7) | next);
        }
      }
      auto& list = wordsByFirst_[first & 0x7F];
      if (std::find(list.begin(), list.end(), word) == list.end()) list.push_back(word);
      // One bit a word: a rule's row names few of them.
      if (!wordBits_.contains(word)) {
        if (wordBits_.size() == 64) std::abort();
        wordBits_.emplace(word, uint64_t{1} << wordBits_.size());
      }
    }
  }
  std::vector<uint64_t> masks;
  for (const std::vector<std::string>& words : plain.Words()) {
    uint64_t mask = 0;
    for (const std::string& word : words)
      mask |= wordBits_.at(word);
    masks.push_back(mask);
  }
  plain.Masks(std::move(masks));

  for (const StructureRule& rule : kStructures) {
    const std::string pattern = structurePattern(rule);
    if (anyStructure_.Add(pattern, nullptr) < 0) std::abort();
    structure_.push_back(std::make_unique<LazyRE2>(pattern));
  }
  if (!anyStructure_.Compile()) std::abort();
}

namespace {

bool base64(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
}

// Where word, in lower case, first stands in text in any case, or npos.
size_t findWord(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && asciiLower(text[i + k]) == word[k])
      ++k;
    if (k == word.size()) return i;
  }
  return std::string_view::npos;
}

// Where the line that ends at text[end] (a line break, as written or escaped) begins.
size_t lineStart(std::string_view text, size_t end) {
  for (size_t i = end; i > 0; --i) {
    if (text[i - 1] == '\n') return i;
    if (i >= 2 && text[i - 2] == '\\' && text[i - 1] == 'n') return i;
  }
  return 0;
}

// The line break that ends at text[end] skipped backwards: where the line before it ends, or
// npos when there is none.
size_t beforeBreak(std::string_view text, size_t end) {
  if (end >= 1 && text[end - 1] == '\n') {
    --end;
    if (end >= 1 && text[end - 1] == '\r') --end;
    return end;
  }
  if (end >= 2 && text[end - 2] == '\\' && text[end - 1] == 'n') return end - 2;
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string> Shapes::RuleIds() const {
  std::vector<std::string> out;
  for (const RuleSet* set : {&plain, &seamed, &encoded})
    out.insert(out.end(), set->Ids().begin(), set->Ids().end());
  out.push_back("key.tail");
  return out;
}

Shapes::Look Shapes::LookAt(std::string_view text) const {
  // Every byte of text passes here: no call into the library's locale.
  Look look{false, false, false, false, false, false, false};
  auto at = [&](size_t i, std::string_view word) {
    if (text.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
      if (asciiLower(text[i + k]) != word[k]) return false;
    return true;
  };
  // Where the last at sign stands: a link's password comes before one.
  const size_t lastAt = text.rfind('@');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = bytes[i];
    const unsigned index = pairIndex(c, i + 1 < text.size() ? bytes[i + 1] : 0);
    if ((mayStart_[index / 64] >> (index % 64) & 1) == 0) continue;
    switch (c) {
      case '%':
      case '\\':
      case '&':
        look.escapes = true;
        continue;
      case '\x1b':
        look.codes = true;
        continue;
      default:
        break;
    }
    if (c >= 0x80) {
      // A character beyond ASCII may part a secret (a no-break space, a quote mark) or be one of
      // a held secret's in another case; the 8-bit CSI opens the view without codes.
      look.wide = true;
      const unsigned char next = i + 1 < text.size() ? bytes[i + 1] : 0;
      if (c == 0x9B || (c == 0xC2 && next == 0x9B)) look.codes = true;
      // The Kelvin sign and the long s are a k and an s to a rule that ignores case.
      if ((c == 0xE2 && next == 0x84 && i + 2 < text.size() && bytes[i + 2] == 0xAA) ||
          (c == 0xC5 && next == 0xBF))
        look.plain = true;
      continue;
    }
    // An encoded head is a word in its own case.
    if (c == 'e' && (text.substr(i, 3) == "eyJ" || text.substr(i, 3) == "eyI")) {
      look.encoded = true;
      look.plain = true;
      continue;
    }
    if (look.plain) continue;
    for (const std::string& word : wordsByFirst_[asciiLower(static_cast<char>(c)) & 0x7F]) {
      if (word.starts_with("ey") || !at(i, word)) continue;
      // A link's user and password end in an at sign.
      if (word == "://" && (lastAt == std::string_view::npos || i > lastAt)) {
        look.link = true;
        continue;
      }
      look.plain = true;
      break;
    }
  }
  // A token across seams keeps its g, its h and its underscore whole.
  look.seamed = text.find('_') != std::string_view::npos &&
                text.find('g') != std::string_view::npos &&
                text.find('h') != std::string_view::npos;
  return look;
}

Shapes::Chance Shapes::MayFind(std::string_view text) const {
  const Look look = LookAt(text);
  // What opens a view (an escape, a terminal code) may hide anything.
  if (look.escapes || look.codes) return {true, true, true, true};
  return {look.plain, look.seamed, look.encoded, look.wide};
}

bool Shapes::Hits(std::string_view text, std::vector<RuleSet::Hit>& out) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = bytes[i];
    const unsigned char next = i + 1 < text.size() ? bytes[i + 1] : 0;
    const unsigned index = pairIndex(c, next);
    if ((mayStart_[index / 64] >> (index % 64) & 1) == 0) continue;
    if (c >= 0x80) {
      if ((c == 0xE2 && next == 0x84 && i + 2 < text.size() && bytes[i + 2] == 0xAA) ||
          (c == 0xC5 && next == 0xBF))
        return false;
      continue;
    }
    uint64_t words = 0;
    // An encoded head is a word in its own case.
    if (c == 'e' && text.substr(i, 3) == "eyJ") words |= wordBits_.at("eyj");
    if (c == 'e' && text.substr(i, 3) == "eyI") words |= wordBits_.at("eyi");
    for (const std::string& word : wordsByFirst_[asciiLower(static_cast<char>(c)) & 0x7F]) {
      if (word.starts_with("ey") || text.size() - i < word.size()) continue;
      size_t k = 0;
      while (k < word.size() && asciiLower(text[i + k]) == word[k])
        ++k;
      if (k == word.size()) words |= wordBits_.at(word);
    }
    if (words != 0) out.push_back({i, words});
  }
  return true;
}

void Shapes::Find(std::string_view text, std::vector<Span>& out) const {
  // A long text (a whole log) holds many lines no rule's word stands on: each rule passes them
  // by. A line's worth costs less looked at whole.
  thread_local std::vector<RuleSet::Hit> hits;
  hits.clear();
  const bool skip = text.size() >= 4096 && Hits(text, hits);
  plain.Find(text, out, skip ? &hits : nullptr);
  const size_t key = findWord(text, " key");
  if (key == std::string_view::npos || findWord(text, "begin ") < key) return;
  re2::StringPiece m;
  if (!keyEnd_->Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) return;
  // The END line's head (a timestamp) stays; the lines of encoded text above it go, the
  // last of them however short.
  size_t end = beforeBreak(text, lineStart(text, static_cast<size_t>(m.data() - text.data())));
  for (size_t least = 4; end != std::string_view::npos; least = 16) {
    while (end > 0 && std::string_view(" \t\"',\\\r").find(text[end - 1]) != std::string_view::npos)
      --end;
    size_t begin = end;
    while (begin > 0 && base64(text[begin - 1]))
      --begin;
    if (end - begin < least) return;
    out.push_back({begin, end, "key.tail"});
    end = beforeBreak(text, lineStart(text, begin));
  }
}

const Shapes& shapes() {
  static const Shapes compiled;
  return compiled;
}

}  // namespace skeldrin::redact
