#pragma once

// Shapes of secrets the shared cases, the generators and the first breaks do not draw, for both
// programs' redactors: tables of single texts and seeded generators of whole classes.

#include <string>
#include <utility>
#include <vector>

#include "tests/support/redact/breaks.h"
#include "tests/support/redact/cases.h"
#include "tests/support/redact/property.h"

namespace skeldrin::redact::testing::breaks2 {

using breaks::Case;

inline const std::string kValue = "v4lue-S3cret-99xq";
inline const std::string kFineGrained =
    "github_pat_11ABCDEFG0abcdefghijklmn_opqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg";

// How a text cut off mid-write can end just after a secret's head: a terminal code or an escape
// whose rest the cut took.
inline const std::vector<std::pair<const char*, std::string>>& unfinishedEnds() {
  static const std::vector<std::pair<const char*, std::string>> ends = {
      {"a lone escape", "\x1b"},
      {"an open CSI", "\x1b["},
      {"an open SGR", "\x1b[3"},
      {"an open OSC", "\x1b]"},
      {"an open link", "\x1b]8;;"},
      {"an open DCS", "\x1bP"},
      {"a lone 8-bit CSI byte", "\x9b"},
      {"an 8-bit CSI", "\u009b"},
      {"a lone percent sign", "%"},
      {"half a percent escape", "%2"},
      {"a lone ampersand", "&"},
      {"an open character reference", "&#"},
      {"an open hex character reference", "&#x"},
      {"an open unicode escape", "\\u"},
      {"half a unicode escape", "\\u00"},
      {"an open hex escape", "\\x"},
  };
  return ends;
}

// The heads a cut leaves: each ends the text, a run of 8 of it must not survive.
inline std::vector<std::pair<const char*, std::string>> cutHeads() {
  return {
      {"a classic token's head", kClassicToken.substr(0, 12)},
      {"a fine-grained token's head", kFineGrained.substr(0, 23)},
      {"a held secret's head", kHeldSecret.substr(0, 14)},
      {"a web token's head", breaks::kTokenHead.substr(0, 30)},
  };
}

// The heads that must go, or with open, the ones left open (a web token's head).
inline std::vector<Case> headsBeforeAnUnfinishedCode(bool open = false) {
  std::vector<Case> out;
  for (const auto& [head, text] : cutHeads()) {
    if ((text == breaks::kTokenHead.substr(0, 30)) != open) continue;
    for (const auto& [end, code] : unfinishedEnds())
      out.push_back({end, "x " + text + code, {text}, {kHeldSecret}});
  }
  return out;
}

// Encoded tokens' heads that end the text with nothing after them.
inline std::vector<Case> encodedHeadsAtTheEnd() {
  std::vector<Case> out;
  for (size_t n : {16, 24, 30})
    out.push_back({"a web token's head",
                   "x " + breaks::kTokenHead.substr(0, n),
                   {breaks::kTokenHead.substr(0, n)}});
  for (size_t n : {16, 24, 40})
    out.push_back({"a runner's configuration's head",
                   "config " + kJITConfig.substr(0, n),
                   {kJITConfig.substr(0, n)}});
  return out;
}

// A value bound to a secret's name by a document's structure, read through an escape, a wrap or
// a reference.
inline std::vector<Case> structureThroughEscapesAndWraps() {
  const std::string& v = kValue;
  return {
      {"a YAML list item under the name", "password:\n  - " + v + "\nnext: 1", {v}},
      {"a YAML block in a list item under the name", "password:\n  - |\n    " + v, {v}},
      {"a YAML double-quoted value folded over lines",
       "password: \"" + v.substr(0, 8) + "\n  " + v.substr(8) + "\"",
       {v}},
      {"a YAML single-quoted value folded over lines",
       "password: '" + v.substr(0, 8) + "\n  " + v.substr(8) + "'",
       {v}},
      {"a YAML double-quoted value continued by a backslash",
       "password: \"" + v.substr(0, 8) + "\\\n  " + v.substr(8) + "\"",
       {v}},
      {"a YAML alias under the name of an anchored value",
       "base: &pw " + v + "\npassword: *pw",
       {v}},
      {"a YAML alias of a quoted anchored value", "x: &pw '" + v + "'\ny:\n  password: *pw", {v}},
      {"XML's key and value as HTML references",
       "<add key=&quot;password&quot; value=&quot;" + v + "&quot; />",
       {v}},
      {"escaped XML's key and value",
       "&lt;add key=&quot;GH_TOKEN&quot; value=&quot;" + v + "&quot;/&gt;",
       {v}},
      {"PHP's var_dump in an escaped string",
       "[\\\"password\\\"]=>\\n  string(17) \\\"" + v + "\\\"",
       {v}},
      {"an env list whose name has a character reference",
       "env:\n  - name: GH&#95;TOKEN\n    value: " + v,
       {v}},
      {"a .netrc password after a character reference", "machine x login y password&#32;" + v, {v}},
      {"a list under a name after a log's words", "echo GH_TOKEN:\n- " + v, {v}},
      {"a list's second item", "api_key:\n  - " + v + "x\n  - " + v, {v}},
      {"a YAML quoted value folded over three lines after a list's dash",
       "- password: \"" + (v + v).substr(0, 12) + "\n    " + (v + v).substr(12, 12) + "\n\n    " +
           (v + v).substr(24) + "\"",
       {v + v}},
      {"a YAML alias in a flow mapping", "a: &k " + v + "\nb: {token: *k}", {v}},
  };
}

// A link's password wrapped at a line's end.
inline std::vector<Case> linksWrapped() {
  const std::string& v = kValue;
  return {{"a link's password wrapped",
           "https://user:" + v.substr(0, 8) + "\n" + v.substr(8) + "@host/x",
           {v}}};
}

// A secret's name at a line's end and its value on the next line, behind a log's stamp.
inline std::vector<Case> valuesBehindAStamp() {
  const std::string& v = kValue;
  return {
      {"a colon", "password:\n2024-05-01T10:00:00Z " + v, {v}},
      {"an equals sign", "GH_TOKEN=\n2024-05-01T10:00:00.1234567Z " + v, {v}},
      {"a flag continued", "--token \\\n2024-05-01T10:00:00Z " + v, {v}},
  };
}

// A token and a secret's name in letters the first rules do not read.
inline std::vector<Case> lettersBeyondTheFirstRules() {
  return {
      {"a classic token in upper case",
       "x GHP_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
       {kClassicToken}},
      {"a secret's name in full-width letters",
       "\uff50\uff41\uff53\uff53\uff57\uff4f\uff52\uff44: " + kValue,
       {kValue}},
  };
}

// Texts without a secret that must come back as they are: references to a secret, not its value,
// and a comment where a value was left out.
inline std::vector<std::pair<const char*, std::string>> ordinaryTexts() {
  return {
      {"a shell's braced variable", "password: ${DB_PASSWORD}"},
      {"a comment below an empty value", "password:\n\n# comment\nname: x"},
      {"an action's input named for a token",
       "inputs:\n  github-token:\n    description: The token to use\n    required: false\n"
       "    default: ${{ github.token }}"},
      {"references listed under a secret's name",
       "password:\n  - ${{ secrets.DB_PASSWORD }}\n  - ${DB_PASSWORD}"},
      {"a stamped line of prose after a name", "token:\n2024-05-01T10:00:00Z Starting the job"},
      {"a prompt and a stack below it",
       "Enter password:\n    at Object.<anonymous> (index.js:3:9)"},
      {"a quoted value closed on its line and an indented line under it",
       "password: \"\"\n  retries: 3"},
  };
}

// One line of a text without line breaks or blanks: what a link's rule may scan to its end from
// each of its openers.
inline std::vector<std::pair<const char*, std::string>> linksNeverClosed(size_t bytes) {
  std::vector<std::pair<const char*, std::string>> out;
  for (const auto& [name, unit] : std::vector<std::pair<const char*, std::string>>{
           {"schemes", "https://"}, {"authorities with a colon", "//a:"}}) {
    std::string text;
    while (text.size() < bytes)
      text += unit;
    out.emplace_back(name, text);
  }
  return out;
}

// Documents of about `bytes` whose every line names a secret: lines each under many names,
// deeper and deeper names, aliases of one anchor name anchored again and again. Each with the
// secrets that must not survive.
inline std::vector<Case> repeatedStructures(size_t bytes) {
  auto repeat = [&](const std::string& unit) {
    std::string text;
    while (text.size() < bytes)
      text += unit;
    return text;
  };
  std::string deeper;
  for (size_t depth = 0; deeper.size() < bytes; ++depth)
    deeper += std::string(depth, ' ') + "password:\n";
  return {
      {"list items that each name a secret", repeat("- password:\n"), {}},
      {"the same in an escaped string", repeat("password:\\n  - "), {}},
      {"names deeper on each line", deeper, {}},
      {"a name and its list, after a log's words",
       repeat("echo password:\n  - " + kValue + "\n"),
       {kValue}},
      {"quoted values never closed", repeat("password: \"" + kValue + "\n"), {kValue}},
      {"one anchor name anchored again and again, and its aliases",
       repeat("a: &x " + kValue + "\npassword: *x\n"),
       {kValue}},
  };
}

namespace gen {

// A secret's head that a cut ends the text with, an unfinished code or escape after it.
inline breaks::gen::Sample headBeforeAnUnfinishedCode(property::Random& r) {
  breaks::gen::Sample s;
  std::string secret;
  switch (r.Below(4)) {
    case 0:
      secret = "ghp_" + r.From(property::kAlnum, 36);
      break;
    case 1:
      secret = "github_pat_" + r.From(property::kAlnum, 22) + "_" + r.From(property::kAlnum, 59);
      break;
    case 2:
      secret = "eyJ" + r.From(std::string(property::kAlnum) + "-_", r.Between(20, 40)) + ".eyJ" +
               r.From(std::string(property::kAlnum) + "-_", 40);
      break;
    default:
      secret = r.From(std::string(property::kAlnum) + "-_.~", r.Between(16, 40));
      s.held = {secret};
      break;
  }
  const std::string head = secret.substr(0, r.Between(12, secret.size() - 1));
  for (size_t n = r.Below(3); n > 0; --n)
    s.before.push_back(property::logLine(r));
  s.lead = r.Pick(std::vector<std::string>{"", "echo ", "got ", "\x1b[32m"});
  s.body = head + r.Pick(unfinishedEnds()).second;
  s.secrets = {head};
  return s;
}

// A value bound to a secret's name by one of the documents above, with a drawn name and value;
// a quoted value is folded over two lines at a drawn place.
inline breaks::gen::Sample structureThroughEscapesAndWraps(property::Random& r) {
  const std::string value = breaks::gen::drawnValue(r);
  const size_t cut = r.Between(1, value.size() - 1);
  const std::string folded = value.substr(0, cut) + "\n  " + value.substr(cut);
  return breaks::gen::boundSample(r,
                                  {
                                      "{N}:\n  - {V}\nnext: 1",
                                      "{N}:\n  - |\n    {V}",
                                      "{N}: \"{F}\"",
                                      "{N}: '{F}'",
                                      "base: &pw {V}\n{N}: *pw",
                                      "x: &pw '{V}'\ny:\n  {N}: *pw",
                                      "<add key=&quot;{N}&quot; value=&quot;{V}&quot; />",
                                      "[\\\"{N}\\\"]=>\\n  string(17) \\\"{V}\\\"",
                                      "{N}:\n2024-05-01T10:00:00Z {V}",
                                  },
                                  value, {{"{F}", folded}});
}

}  // namespace gen

}  // namespace skeldrin::redact::testing::breaks2
