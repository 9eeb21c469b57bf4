#pragma once

// Shapes of secrets the shared cases and generators do not draw, for both programs' redactors:
// tables of single texts and seeded generators of whole classes. Each case names the secret's
// runs that must not survive; a reader of the output looks through codes, escapes, seams and
// case as property::reading does.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/redact/cases.h"
#include "tests/support/redact/property.h"

namespace skeldrin::redact::testing::breaks {

struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> secrets;    // what must go, as written before the text changed it
  std::vector<std::string> held = {};  // what the redactor holds by value
};

// The first run of 8 characters of one of secrets that a reader still finds in cleaned, or "".
inline std::string survivor(const std::vector<std::string>& secrets, const std::string& cleaned) {
  std::vector<std::string> read;
  for (const std::string& secret : secrets)
    read.push_back(property::reading(secret));
  return property::survivingRun(read, cleaned);
}

// A signed web token whose header and payload must go; its signature may stay.
inline const std::string kTokenHead =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIn0";
inline const std::string kTokenSignature = ".SflKxwRJSMeKKF2QT4fwpM";

// A text wrapped every width characters, as base64 and a log's fixed width wrap it.
inline std::string wrapped(const std::string& text, size_t width, const std::string& seam) {
  std::string out;
  for (size_t at = 0; at < text.size(); at += width)
    out += (at > 0 ? seam : "") + text.substr(at, width);
  return out;
}

// Encoded tokens a log or a tool wraps over lines.
inline std::vector<Case> wrappedEncodedTokens() {
  const std::string stamp = "2024-05-01T10:00:00.1234567Z ";
  const std::string& jwt = kTokenHead;
  return {
      {"a web token wrapped before its payload is whole",
       "jwt " + jwt.substr(0, 40) + "\n" + jwt.substr(40) + kTokenSignature,
       {jwt}},
      {"a web token wrapped inside its payload",
       "jwt " + jwt.substr(0, 60) + "\n" + jwt.substr(60) + kTokenSignature,
       {jwt}},
      {"a web token over stamped lines",
       stamp + jwt.substr(0, 40) + "\n" + stamp + jwt.substr(40) + kTokenSignature,
       {jwt}},
      {"a web token over debug lines",
       "##[debug]" + jwt.substr(0, 62) + "\n##[debug]" + jwt.substr(62) + kTokenSignature,
       {jwt}},
      {"a runner's configuration as base64 wraps it",
       "config " + wrapped(kJITConfig, 76, "\n") + " end",
       {kJITConfig}},
      {"a runner's configuration over stamped lines",
       stamp + "config " + kJITConfig.substr(0, 100) + "\n" + stamp + kJITConfig.substr(100),
       {kJITConfig}},
  };
}

// Keys and held secrets written in a case the simple mapping does not reach.
inline std::vector<Case> anyCase() {
  const std::string body = "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun";
  return {
      {"a key block in lower case",
       "-----begin rsa private key-----\n" + body + "\nq1w9ZtTz=\n-----end rsa private key-----",
       {body, "q1w9ZtTz="}},
      {"a key block in lower case under stamps",
       "2024-05-01T10:00:00Z -----begin openssh private key-----\n2024-05-01T10:00:00Z " + body +
           "\n2024-05-01T10:00:00Z -----end openssh private key-----",
       {body}},
      // Upper-casing spells a sharp s as two letters.
      {"a held secret upper-cased with its sharp s as SS",
       "x GR\u00dcSSE-\u03a9MEGA-\u041f\u0410\u0420\u041e\u041b\u042c-42 y",
       {kUnicodeHeldSecret},
       {kUnicodeHeldSecret}},
  };
}

// Separators beyond ASCII between a secret's name and its value, as CJK texts write them.
inline std::vector<Case> separatorsBeyondAscii() {
  return {
      {"a full-width colon", "password\uff1ahunter2XyZq9", {"hunter2XyZq9"}},
      {"a full-width colon and a blank", "GH_TOKEN\uff1a v4lue-S3cret-99xq", {"v4lue-S3cret-99xq"}},
      {"a full-width equals sign", "client_secret\uff1dv4lue-S3cret-99xq", {"v4lue-S3cret-99xq"}},
  };
}

// Characters that show nothing, as pages and chats put them into long words to let them wrap.
inline const std::vector<std::pair<const char*, std::string>>& invisibles() {
  static const std::vector<std::pair<const char*, std::string>> list = {
      {"a zero-width space", "\u200b"},  {"a soft hyphen", "\u00ad"},
      {"a word joiner", "\u2060"},       {"a zero-width non-joiner", "\u200c"},
      {"a zero-width joiner", "\u200d"}, {"a byte order mark", "\ufeff"},
  };
  return list;
}

inline std::vector<Case> invisibleInside() {
  std::vector<Case> out;
  const std::string& token = kClassicToken;
  for (const auto& [name, c] : invisibles()) {
    out.push_back({name, "x " + token.substr(0, 20) + c + token.substr(20) + " end", {token}});
    out.push_back({name,
                   "x " + kHeldSecret.substr(0, 22) + c + kHeldSecret.substr(22) + " end",
                   {kHeldSecret},
                   {kHeldSecret}});
  }
  return out;
}

// A line of a text cleaned one line at a time that ends in a secret's head and what remains of
// the seam the line break was part of: a continuation mark or a quote.
inline std::vector<Case> headsBeforeASeamsRest() {
  std::vector<Case> out;
  const std::pair<const char*, std::string> rests[] = {
      {"a shell continuation", "\\"},
      {"a shell continuation after a blank", " \\"},
      {"a batch continuation", "^"},
      {"a quote of concatenated strings", "\""},
  };
  for (const auto& [name, rest] : rests) {
    out.push_back({name,
                   "login " + kHeldSecret.substr(0, 16) + rest,
                   {kHeldSecret.substr(0, 16)},
                   {kHeldSecret}});
    out.push_back(
        {name, "run " + kClassicToken.substr(0, 14) + rest, {kClassicToken.substr(0, 14)}});
  }
  return out;
}

// Terminal strings opened or closed by 8-bit controls (OSC U+009D, ST U+009C), as a terminal
// reads them, inside a token, a held secret and a secret's name.
inline std::vector<Case> eightBitStrings() {
  std::vector<Case> out;
  const std::pair<const char*, std::string> codes[] = {
      {"a title closed by an 8-bit ST", "\x1b]0;build\u009c"},
      {"an 8-bit title", "\u009d0;build\u009c"},
      {"an 8-bit link", "\u009d8;;https://x.example/\u009c"},
  };
  for (const auto& [name, code] : codes) {
    out.push_back({name,
                   "x " + kClassicToken.substr(0, 20) + code + kClassicToken.substr(20),
                   {kClassicToken}});
    out.push_back({name,
                   "x " + kHeldSecret.substr(0, 20) + code + kHeldSecret.substr(20),
                   {kHeldSecret},
                   {kHeldSecret}});
    out.push_back({name, "pass" + code + "word=v4lue-S3cret-99xq", {"v4lue-S3cret-99xq"}});
  }
  return out;
}

// A terminal string (OSC, DCS, SOS, PM, APC) opened many times and never closed, in one line.
inline std::vector<std::pair<const char*, std::string>> unclosedTerminalStrings(size_t bytes) {
  std::vector<std::pair<const char*, std::string>> out;
  for (const auto& [name, opener] :
       std::vector<std::pair<const char*, std::string>>{{"links", "\x1b]8;;"},
                                                        {"titles", "\x1b]0;t"},
                                                        {"device control strings", "\x1bP"},
                                                        {"start of strings", "\x1bX"},
                                                        {"privacy messages", "\x1b^"},
                                                        {"application commands", "\x1b_"}}) {
    std::string text;
    while (text.size() < bytes)
      text += opener;
    out.emplace_back(name, text);
  }
  return out;
}

// Documents that bind a value to a secret's name in an order or a form the shared generator does
// not write: N stands for the name, {} for the value.
inline const std::vector<std::string>& structuredForms() {
  static const std::vector<std::string> forms = {
      // A list item whose value comes before its name; a block after a tag or an anchor.
      "env:\n  - value: {}\n    name: {N}",
      "{N}: !!binary |\n  {}\nnext: 1",
      "{N}: &anchor |\n  {}\nnext: 1",
      // XML's value before its key, a Java properties entry, an element's value attribute.
      "<add value=\"{}\" key=\"{N}\" />",
      "<entry key=\"{N}\">{}</entry>",
      "<ns:{N}>{}</ns:{N}>",
      "<{N} value=\"{}\"/>",
      // PHP's var_dump of an object's members, and print_r.
      "[\"{N}\":protected]=>\n  string(17) \"{}\"",
      "[\"{N}\":\"App\\Models\\User\":private]=>\n  string(17) \"{}\"",
      "Array\n(\n    [{N}] => {}\n)",
      // A Dockerfile's ENV without an equals sign.
      "ENV {N} {}",
      // A .netrc entry.
      "machine github.com login ci password {}",
  };
  return forms;
}

inline std::string bound(const std::string& form, const std::string& name,
                         const std::string& value) {
  std::string out = form;
  for (size_t at = 0; (at = out.find("{N}", at)) != std::string::npos; at += name.size())
    out.replace(at, 3, name);
  return out.replace(out.find("{}"), 2, value);
}

inline std::vector<Case> structured() {
  const std::string value = "v4lue-S3cret-99xq";
  std::vector<Case> out;
  for (const std::string& form : structuredForms())
    for (const char* name : {"password", "GITHUB_TOKEN"})
      if (form.find("{N}") != std::string::npos || name == std::string("password"))
        out.push_back({name, bound(form, name, value), {value}});
  // A plain scalar goes on over indented lines.
  out.push_back({"a plain scalar over two lines",
                 "password: v4lue-S3cret\n  -99xq-mor3-Z8w9q\nnext: 1",
                 {"v4lue-S3cret", "-99xq-mor3-Z8w9q"}});
  return out;
}

// Texts without a secret that must come back as they are: an image pinned by its digest names
// its tag after a colon and its digest after an at sign, as a link's password would stand.
inline std::vector<std::pair<const char*, std::string>> ordinaryTexts() {
  return {
      {"an action's image by digest",
       "uses: docker://alpine:3.19@sha256:9fceb02d0ae598e95dc970b74767f19372d61af8"},
      {"a pulled image by digest",
       "/usr/bin/docker pull docker://node:18-alpine@sha256:"
       "9fceb02d0ae598e95dc970b74767f19372d61af89fceb02d0ae598e95dc970b7"},
  };
}

namespace gen {

// One generated text: a body holding the secret among log lines, kept as its choices so that a
// failure can be made smaller by dropping them.
struct Sample {
  std::vector<std::string> before;
  std::vector<std::string> after;
  std::string lead;
  std::string body;
  std::string trail;
  std::vector<std::string> secrets;
  std::vector<std::string> held;

  std::string Render() const {
    std::string text;
    for (const std::string& line : before)
      text += line + "\n";
    text += lead + body + trail;
    for (const std::string& line : after)
      text += "\n" + line;
    return text;
  }
};

inline void surround(property::Random& r, Sample& s) {
  for (size_t n = r.Below(3); n > 0; --n)
    s.before.push_back(property::logLine(r));
  for (size_t n = r.Below(3); n > 0; --n)
    s.after.push_back(property::logLine(r));
  if (r.Chance(50)) s.lead = r.Pick(std::vector<std::string>{"echo ", "got ", "| ", "- "});
  if (r.Chance(50)) s.trail = r.Pick(std::vector<std::string>{" done", ";", " (exit 1)", "\tnext"});
}

// A secret's value as a person writes one: a letter, then letters, digits and signs, then a
// digit.
inline std::string drawnValue(property::Random& r) {
  return r.From(property::kAlnum.substr(0, 52), 1) +
         r.From(std::string(property::kAlnum) + "-_.~+/=!@$*", r.Between(8, 20)) +
         std::to_string(r.Below(10));
}

// A sample whose body is one of forms with {N} a drawn secret's name in any case, {V} value (the
// secret) and each other mark its fill, among log lines.
inline Sample boundSample(property::Random& r, const std::vector<std::string>& forms,
                          const std::string& value,
                          const std::vector<std::pair<std::string, std::string>>& more) {
  Sample s;
  std::string text = r.Pick(forms);
  std::vector<std::pair<std::string, std::string>> fills = {
      {"{N}", property::anyCase(r, r.Pick(property::secretNames()))}, {"{V}", value}};
  fills.insert(fills.end(), more.begin(), more.end());
  for (const auto& [mark, fill] : fills)
    for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += fill.size())
      text.replace(at, mark.size(), fill);
  s.body = text;
  s.secrets = {value};
  surround(r, s);
  return s;
}

inline std::string b64(property::Random& r, size_t n, bool url) {
  return r.From(std::string(property::kAlnum) + (url ? "-_" : "+/"), n);
}

// A web token or a runner's encoded configuration, cut once or twice by a wrap.
inline Sample wrappedEncodedToken(property::Random& r) {
  Sample s;
  std::string secret;
  std::string after;
  if (r.Chance(50)) {
    secret = "eyJ" + b64(r, r.Between(10, 20), true) + ".eyJ" + b64(r, r.Between(40, 80), true);
    after = "." + b64(r, 43, true);
  } else {
    secret = std::string("ey") + (r.Chance(50) ? "I" : "J") + b64(r, r.Between(60, 120), false) +
             (r.Chance(50) ? "==" : "");
  }
  const std::vector<std::string> wraps = {
      "\n",         "\r\n", "\n    ", "\n2024-05-01T10:00:00.1234567Z ", "\n2024-05-01T10:00:00Z ",
      "\n##[debug]"};
  const std::string seam = r.Pick(wraps);
  std::vector<size_t> cuts = {r.Between(8, secret.size() - 8)};
  if (r.Chance(40)) cuts.push_back(r.Between(8, secret.size() - 8));
  std::sort(cuts.begin(), cuts.end());
  std::string body;
  size_t from = 0;
  for (size_t cut : cuts) {
    body += secret.substr(from, cut - from) + seam;
    from = cut;
  }
  s.body = body + secret.substr(from) + after;
  s.secrets = {secret};
  surround(r, s);
  return s;
}

// A classic token, a fine-grained one or a held secret with characters that show nothing inside.
inline Sample invisibleInside(property::Random& r) {
  Sample s;
  std::string secret;
  switch (r.Below(3)) {
    case 0:
      secret = "ghp_" + r.From(property::kAlnum, 36);
      break;
    case 1:
      secret = "github_pat_" + r.From(property::kAlnum, 22) + "_" + r.From(property::kAlnum, 59);
      break;
    default:
      secret = r.From(std::string(property::kAlnum) + "-_.~", r.Between(16, 40));
      s.held = {secret};
      break;
  }
  std::vector<std::string> insert(secret.size());
  for (size_t n = r.Between(1, 3); n > 0; --n)
    insert[r.Between(1, secret.size() - 1)] = r.Pick(invisibles()).second;
  for (size_t i = 0; i < secret.size(); ++i)
    s.body += insert[i] + secret[i];
  s.secrets = {secret};
  surround(r, s);
  return s;
}

// A held secret with a letter whose upper case is two letters, written in upper case.
inline Sample fullCaseHeld(property::Random& r) {
  Sample s;
  const std::vector<std::pair<std::string, std::string>> letters = {
      {"\u00df", "SS"}, {"\ufb01", "FI"}, {"\ufb02", "FL"}, {"\ufb00", "FF"}};
  std::vector<std::string> chars;
  for (size_t n = r.Between(16, 30); n > 0; --n)
    chars.push_back(r.From(std::string(property::kLower) + "0123456789-", 1));
  for (size_t n = r.Between(1, 2); n > 0; --n)
    chars[r.Between(1, chars.size() - 2)] = r.Pick(letters).first;
  std::string secret;
  for (const std::string& c : chars) {
    secret += c;
    std::string up = c;
    for (const auto& [lower, upper] : letters)
      if (c == lower) up = upper;
    if (up.size() == 1 && up[0] >= 'a' && up[0] <= 'z') up[0] = static_cast<char>(up[0] - 32);
    s.body += up;
  }
  s.secrets = {secret};
  s.held = {secret};
  surround(r, s);
  return s;
}

// A secret's value bound to its name by one of structuredForms.
inline Sample structuredForm(property::Random& r) {
  Sample s;
  const std::string value =
      r.From(property::kAlnum.substr(0, 52), 1) +
      r.From(std::string(property::kAlnum) + "-_.~+/=!@$*", r.Between(8, 20)) +
      std::to_string(r.Below(10));
  s.body = bound(r.Pick(structuredForms()), property::anyCase(r, r.Pick(property::secretNames())),
                 value);
  s.secrets = {value};
  surround(r, s);
  return s;
}

// Holds that no run of 8 characters of a drawn secret survives clean; the failure, with its seed
// and as few of its choices as still fail, when one does.
template <class Draw>
std::optional<std::string> NoneSurvives(const Cleaner& clean, Draw draw, uint64_t seed,
                                        size_t cases) {
  property::Random r(seed);
  for (size_t i = 0; i < cases; ++i) {
    Sample s = draw(r);
    auto left = [&](const Sample& t) { return survivor(t.secrets, clean(t.Render(), t.held)); };
    if (left(s).empty()) continue;
    for (bool smaller = true; smaller;) {
      smaller = false;
      for (auto list : {&Sample::before, &Sample::after}) {
        for (size_t k = 0; k < (s.*list).size() && !smaller; ++k) {
          Sample t = s;
          (t.*list).erase((t.*list).begin() + static_cast<std::ptrdiff_t>(k));
          if (!left(t).empty()) {
            s = std::move(t);
            smaller = true;
          }
        }
      }
      for (auto part : {&Sample::lead, &Sample::trail}) {
        Sample t = s;
        if ((t.*part).empty()) continue;
        (t.*part).clear();
        if (!left(t).empty()) {
          s = std::move(t);
          smaller = true;
        }
      }
    }
    const std::string out = clean(s.Render(), s.held);
    return "seed " + std::to_string(seed) + ", text " + std::to_string(i) + ": \"" +
           survivor(s.secrets, out) + "\" of the secret survives\n  secret: " + s.secrets[0] +
           "\n  input:  " + s.Render() + "\n  output: " + out;
  }
  return std::nullopt;
}

}  // namespace gen

}  // namespace skeldrin::redact::testing::breaks
