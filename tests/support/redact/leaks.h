#pragma once

// Texts that carry a secret in a shape the shared cases and generators do not draw, and texts
// without one, filed by the table they belong to, for both programs' redactors. A row names the
// secret's runs that must not survive; a reader of the output looks through codes, escapes,
// seams and case as property::reading does. A row marked open is a leak not met yet (in both
// programs, or in the app alone); it fails the suite once it starts passing.

#include <string>
#include <utility>
#include <vector>

#include "tests/support/redact/cases.h"
#include "tests/support/redact/property.h"

namespace skeldrin::redact::testing::leaks {

// Where a row is left open: nowhere, in both programs, or in the app alone.
enum class Open { kNo, kBoth, kApp };

// A text holding a secret.
struct Leak {
  const char* name;
  std::string text;
  std::vector<std::string> secrets;    // what must go, as written before the text changed it
  std::vector<std::string> held = {};  // what the redactor holds by value
  Open open = Open::kNo;
};

// A text without a secret, which must come back as it is.
struct Kept {
  const char* name;
  std::string text;
  Open open = Open::kNo;
};

template <class T>
std::vector<T> marked(Open open, std::vector<T> rows) {
  for (T& row : rows)
    row.open = open;
  return rows;
}

template <class T>
void append(std::vector<T>& to, std::vector<T> rows) {
  to.insert(to.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

// The first run of 8 characters of one of secrets that a reader still finds in cleaned, or "".
inline std::string survivor(const std::vector<std::string>& secrets, const std::string& cleaned) {
  std::vector<std::string> read;
  for (const std::string& secret : secrets)
    read.push_back(property::reading(secret));
  return property::survivingRun(read, cleaned);
}

inline const std::string kValue = "v4lue-S3cret-99xq";
inline const std::string kStamp = "2024-05-01T10:00:00.1234567Z ";
inline const std::string kFineGrained =
    "github_pat_11ABCDEFG0abcdefghijklmn_opqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg";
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

// ---- Token shapes: encoded tokens wrapped, and heads a cut leaves.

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

inline std::vector<Leak> tokenShapes() {
  const std::string& jwt = kTokenHead;
  std::vector<Leak> out = {
      {"a web token wrapped before its payload is whole",
       "jwt " + jwt.substr(0, 40) + "\n" + jwt.substr(40) + kTokenSignature,
       {jwt}},
      {"a web token wrapped inside its payload",
       "jwt " + jwt.substr(0, 60) + "\n" + jwt.substr(60) + kTokenSignature,
       {jwt}},
      {"a web token over stamped lines",
       kStamp + jwt.substr(0, 40) + "\n" + kStamp + jwt.substr(40) + kTokenSignature,
       {jwt}},
      {"a web token over debug lines",
       "##[debug]" + jwt.substr(0, 62) + "\n##[debug]" + jwt.substr(62) + kTokenSignature,
       {jwt}},
      {"a runner's configuration as base64 wraps it",
       "config " + wrapped(kJITConfig, 76, "\n") + " end",
       {kJITConfig}},
      {"a runner's configuration over stamped lines",
       kStamp + "config " + kJITConfig.substr(0, 100) + "\n" + kStamp + kJITConfig.substr(100),
       {kJITConfig}},
  };
  // A line of a text cleaned one line at a time that ends in a secret's head and what remains of
  // the seam the line break was part of: a continuation mark or a quote.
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
  // A head that ends the text before an unfinished code. A web token's head is left open (a
  // short token-shaped text stays by the shared cases). A lone 8-bit CSI byte is no character:
  // the app's text holds a replacement character there, after which a token's head is left open,
  // and a held secret's goes all the same.
  const std::pair<const char*, std::string> heads[] = {
      {"a classic token's head", kClassicToken.substr(0, 12)},
      {"a fine-grained token's head", kFineGrained.substr(0, 23)},
      {"a held secret's head", kHeldSecret.substr(0, 14)},
      {"a web token's head", kTokenHead.substr(0, 30)},
  };
  for (const auto& [head, text] : heads) {
    for (const auto& [end, code] : unfinishedEnds()) {
      Open open = Open::kNo;
      if (text == kTokenHead.substr(0, 30)) {
        open = Open::kBoth;
      } else if (code == "\x9b" && text != kHeldSecret.substr(0, 14)) {
        open = Open::kApp;
      }
      out.push_back({end, "x " + text + code, {text}, {kHeldSecret}, open});
    }
  }
  // Left open: encoded tokens' heads that end the text with nothing after them.
  for (size_t n : {16, 24, 30})
    out.push_back({"a web token's head",
                   "x " + kTokenHead.substr(0, n),
                   {kTokenHead.substr(0, n)},
                   {},
                   Open::kBoth});
  for (size_t n : {16, 24, 40})
    out.push_back({"a runner's configuration's head",
                   "config " + kJITConfig.substr(0, n),
                   {kJITConfig.substr(0, n)},
                   {},
                   Open::kBoth});
  // Left open: a token in letters the first rules do not read.
  out.push_back({"a classic token in upper case",
                 "x GHP_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
                 {kClassicToken},
                 {},
                 Open::kBoth});
  return out;
}

// ---- What a reader does not see: case, characters that show nothing, terminal strings.

// Characters that show nothing, as pages and chats put them into long words to let them wrap.
inline const std::vector<std::pair<const char*, std::string>>& invisibles() {
  static const std::vector<std::pair<const char*, std::string>> list = {
      {"a zero-width space", "\u200b"},  {"a soft hyphen", "\u00ad"},
      {"a word joiner", "\u2060"},       {"a zero-width non-joiner", "\u200c"},
      {"a zero-width joiner", "\u200d"}, {"a byte order mark", "\ufeff"},
  };
  return list;
}

inline std::vector<Leak> unseen() {
  const std::string body = "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun";
  std::vector<Leak> out = {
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
  for (const auto& [name, c] : invisibles()) {
    out.push_back({name,
                   "x " + kClassicToken.substr(0, 20) + c + kClassicToken.substr(20) + " end",
                   {kClassicToken}});
    out.push_back({name,
                   "x " + kHeldSecret.substr(0, 22) + c + kHeldSecret.substr(22) + " end",
                   {kHeldSecret},
                   {kHeldSecret}});
  }
  // Terminal strings opened or closed by 8-bit controls (OSC U+009D, ST U+009C), as a terminal
  // reads them, inside a token, a held secret and a secret's name; the daemon reads them as lone
  // bytes too. A text the app holds cannot carry a lone byte: it holds a replacement character
  // there, and a token or a name's value around it is left open (as free text after a lone
  // opener, in a document after a lone closer too); a held secret goes all the same.
  const std::pair<const char*, std::string> codes[] = {
      {"a title closed by an 8-bit ST", "\x1b]0;build\u009c"},
      {"an 8-bit title", "\u009d0;build\u009c"},
      {"an 8-bit link", "\u009d8;;https://x.example/\u009c"},
  };
  for (const bool bytes : {false, true}) {
    for (const auto& [name, written] : codes) {
      std::string code = written;
      for (const char* eight : {"\u009d", "\u009c"})
        for (size_t at; bytes && (at = code.find(eight)) != std::string::npos;)
          code.replace(at, 2, 1, eight[1]);
      const Open open = bytes ? Open::kApp : Open::kNo;
      out.push_back({name,
                     "x " + kClassicToken.substr(0, 20) + code + kClassicToken.substr(20),
                     {kClassicToken},
                     {},
                     open});
      out.push_back({name,
                     "x " + kHeldSecret.substr(0, 20) + code + kHeldSecret.substr(20),
                     {kHeldSecret},
                     {kHeldSecret}});
      out.push_back({name, "pass" + code + "word=" + kValue, {kValue}, {}, open});
    }
  }
  return out;
}

// ---- A value after a secret's name: separators, stamps and continuations between them.

inline std::vector<Leak> namesAndValues() {
  const std::string& v = kValue;
  const std::string head = v.substr(0, 8);
  const std::string tail = v.substr(8);
  std::vector<Leak> out = {
      // Separators beyond ASCII, as CJK texts write them.
      {"a full-width colon", "password\uff1ahunter2XyZq9", {"hunter2XyZq9"}},
      {"a full-width colon and a blank", "GH_TOKEN\uff1a " + v, {v}},
      {"a full-width equals sign", "client_secret\uff1d" + v, {v}},
      // The name at a line's end and its value on the next line, behind a log's stamp.
      {"a colon", "password:\n2024-05-01T10:00:00Z " + v, {v}},
      {"an equals sign", "GH_TOKEN=\n" + kStamp + v, {v}},
      {"a flag continued", "--token \\\n2024-05-01T10:00:00Z " + v, {v}},
  };
  append(
      out,
      marked(
          Open::kBoth,
          std::vector<Leak>{
              // A name in letters the first rules do not read.
              {"a secret's name in full-width letters",
               "\uff50\uff41\uff53\uff53\uff57\uff4f\uff52\uff44: " + v,
               {v}},
              // A link's password wrapped at a line's end.
              {"a link's password wrapped", "https://user:" + head + "\n" + tail + "@host/x", {v}},
              // The value behind a stamp of another form, or a block or a fold continued
              // behind the log's stamp or debug marker.
              {"a date and a time", "password:\n2024-05-01 10:00:00 " + v, {v}},
              {"a bracketed date and time", "password:\n[2024-05-01 10:00:00] " + v, {v}},
              {"an offset from UTC", "password:\n2024-05-01T10:00:00+02:00 " + v, {v}},
              {"a time alone", "password:\n10:00:00.123 " + v, {v}},
              {"a comma before the milliseconds", "password:\n2024-05-01 10:00:00,123 " + v, {v}},
              {"a syslog head", "password:\nMay  1 10:00:00 host app: " + v, {v}},
              {"a block behind stamps", kStamp + "password: |\n" + kStamp + "  " + v, {v}},
              {"a block behind debug markers", "##[debug]password: |\n##[debug]  " + v, {v}},
              {"a quoted value folded behind stamps",
               kStamp + "password: \"" + head + "\n" + kStamp + "  " + tail + "\"",
               {v}},
              {"a quoted value folded behind debug markers",
               "##[debug]password: \"" + head + "\n##[debug]  " + tail + "\"",
               {v}},
              // A bare token's name or a header's at a line's end, the value behind a stamp.
              {"a bare token's name and a colon", "token:\n" + kStamp + v, {v}},
              {"a bare token's name in upper case", "TOKEN:\n" + kStamp + v, {v}},
              {"a bare token's name and an equals sign", "token=\n" + kStamp + v, {v}},
              {"a header's name", "authorization:\n" + kStamp + v, {v}},
              // A flag's value on the next line by another shell's continuation, or a
              // quoted value a backslash continues.
              {"PowerShell's backtick", "cmd -Token `\n  " + v, {v}},
              {"cmd's caret", "cmd --token ^\n  " + v, {v}},
              {"a header in double quotes continued by a backslash",
               "curl -H \"Authorization: Bearer \\\n" + v + "\"",
               {v}},
              {"a flag's double-quoted value continued by a backslash",
               "cmd --token \"" + head + "\\\n" + tail + "\"",
               {v}},
          }));
  return out;
}

// ---- Documents that bind a value to a secret's name: YAML, XML, PHP, JSON, .netrc, Dockerfile.

// Forms the shared generator does not write: N stands for the name, {} for the value.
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

inline std::vector<Leak> documents() {
  const std::string& v = kValue;
  const std::string head = v.substr(0, 8);
  const std::string tail = v.substr(8);
  std::vector<Leak> out;
  for (const std::string& form : structuredForms())
    for (const char* name : {"password", "GITHUB_TOKEN"})
      if (form.find("{N}") != std::string::npos || name == std::string("password"))
        out.push_back({name, bound(form, name, v), {v}});
  append(
      out,
      std::vector<Leak>{
          // A plain scalar goes on over indented lines.
          {"a plain scalar over two lines",
           "password: v4lue-S3cret\n  -99xq-mor3-Z8w9q\nnext: 1",
           {"v4lue-S3cret", "-99xq-mor3-Z8w9q"}},
          // Lists, blocks, folds and aliases under the name.
          {"a YAML list item under the name", "password:\n  - " + v + "\nnext: 1", {v}},
          {"a YAML block in a list item under the name", "password:\n  - |\n    " + v, {v}},
          {"a YAML double-quoted value folded over lines",
           "password: \"" + head + "\n  " + tail + "\"",
           {v}},
          {"a YAML single-quoted value folded over lines",
           "password: '" + head + "\n  " + tail + "'",
           {v}},
          {"a YAML double-quoted value continued by a backslash",
           "password: \"" + head + "\\\n  " + tail + "\"",
           {v}},
          {"a YAML alias under the name of an anchored value",
           "base: &pw " + v + "\npassword: *pw",
           {v}},
          {"a YAML alias of a quoted anchored value",
           "x: &pw '" + v + "'\ny:\n  password: *pw",
           {v}},
          {"a list under a name after a log's words", "echo GH_TOKEN:\n- " + v, {v}},
          {"a list's second item", "api_key:\n  - " + v + "x\n  - " + v, {v}},
          {"a YAML quoted value folded over three lines after a list's dash",
           "- password: \"" + (v + v).substr(0, 12) + "\n    " + (v + v).substr(12, 12) +
               "\n\n    " + (v + v).substr(24) + "\"",
           {v + v}},
          {"a YAML alias in a flow mapping", "a: &k " + v + "\nb: {token: *k}", {v}},
          // An indentation indicator before the chomping one.
          {"a literal block with its indentation before its chomping",
           "password: |2-\n    " + v,
           {v}},
          {"a folded block with its indentation before its chomping",
           "password: >2-\n    " + v,
           {v}},
          {"a literal block kept with its indentation first", "password: |2+\n    " + v, {v}},
          // An anchor or a tag on a list, a block or a next line.
          {"an alias of an anchored list", "base: &pw\n  - " + v + "\npassword: *pw", {v}},
          {"an alias of an anchored block", "base: &pw |\n  " + v + "\npassword: *pw", {v}},
          {"an alias of a value on the anchor's next line", "a: &x\n  " + v + "\ntoken: *x", {v}},
          {"an anchor, then the value on the next line", "password: &a\n  " + v, {v}},
          {"a tag, then the value on the next line", "password: !!str\n  " + v, {v}},
          // A double-quoted value folded after an anchor, a tag, a flow mapping's key or a stamp.
          {"a double-quoted value folded in a flow mapping",
           "{password: \"" + head + "\n  " + tail + "\"}",
           {v}},
          {"an anchor before a folded double-quoted value",
           "password: &a \"" + head + "\n  " + tail + "\"",
           {v}},
          {"a tag before a folded double-quoted value",
           "password: !!str \"" + head + "\n  " + tail + "\"",
           {v}},
          {"a double-quoted value folded as a flow mapping's second key",
           "{user: x, password: \"" + head + "\n  " + tail + "\"}",
           {v}},
          {"a double-quoted value folded after a stamped name",
           kStamp + "password: \"" + head + "\n  " + tail + "\"",
           {v}},
          // A cookie's structures.
          {"a cookie's block", "cookie: |\n  " + v, {v}},
          {"a cookie's folded double-quoted value",
           "Cookie: \"" + head + "\n  " + tail + "\"",
           {v}},
          {"an alias under a cookie's name", "a: &x " + v + "\nset-cookie: *x", {v}},
          // Structure read through escapes and references.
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
          {"a .netrc password after a character reference",
           "machine x login y password&#32;" + v,
           {v}},
          {"a block in a JSON member", "{\"x\":\"password: |\\n  " + v + "\\n\"}", {v}},
          {"a folded block in a JSON member", "{\"x\":\"password: >-\\n  " + v + "\\n\"}", {v}},
          {"a block with Windows line ends in a JSON member",
           "{\"x\":\"password: |\\r\\n  " + v + "\\r\\n\"}",
           {v}},
          {"a block in a YAML double-quoted value", "x: \"password: |\\n  " + v + "\"", {v}},
          {"a folded quoted value in a JSON member",
           "{\"x\":\"password: \\\"" + head + "\\n  " + tail + "\\\"\"}",
           {v}},
      });
  append(
      out,
      marked(
          Open::kBoth,
          std::vector<Leak>{
              // An alias inside a list or a merge, of an alias, on the line under the name,
              // of an anchor named beyond ASCII, or of an anchored fold.
              {"an alias as a list item under the name", "a: &x " + v + "\ntoken:\n  - *x", {v}},
              {"an alias in a flow list", "a: &x " + v + "\ntoken: [*x]", {v}},
              {"an anchored mapping merged under the name",
               "x: &a\n  k: " + v + "\npassword:\n  <<: *a",
               {v}},
              {"an alias of a folded quoted value",
               "x: &a \"" + head + "\n  " + tail + "\"\ntoken: *a",
               {v}},
              {"an alias of an alias", "a: &x " + v + "\nb: &y *x\npassword: *y", {v}},
              {"an alias on the line under the name", "a: &x " + v + "\npassword:\n  *x", {v}},
              {"an anchor named in Cyrillic",
               "a: &\u043f\u0430\u0440\u043e\u043b\u044c " + v +
                   "\npassword: *\u043f\u0430\u0440\u043e\u043b\u044c",
               {v}},
              // A list item that is a mapping, a lone carriage return, a fold to the line's
              // start.
              {"a list item's value under the name", "password:\n  - value: " + v, {v}},
              {"a block after an old Mac line end", "password: |\r  " + v, {v}},
              {"a double-quoted value folded without indentation",
               "password: \"" + head + "\n" + tail + "\"",
               {v}},
              // Plural names.
              {"a list under a plural name", "passwords:\n  - " + v, {v}},
              {"a JSON list over lines under a plural name",
               "{\"tokens\": [\n  \"" + v + "\"\n]}",
               {v}},
              {"a JSON list's later item under a plural name",
               "{\"api_keys\": [\"a\",\n  \"" + v + "\"]}",
               {v}},
              // A name and its value as two keys of one item.
              {"a flow mapping", "env:\n  - {name: GH_TOKEN, value: " + v + "}", {v}},
              {"a comment between", "env:\n  - name: GH_TOKEN\n    # x\n    value: " + v, {v}},
              {"another key between",
               "env:\n  - name: GH_TOKEN\n    type: string\n    value: " + v,
               {v}},
              {"behind stamps", kStamp + "  - name: GH_TOKEN\n" + kStamp + "    value: " + v, {v}},
              {"capitalized keys", "- Name: DB_PASSWORD\n  Value: " + v, {v}},
              {"JSON on one line", "[{\"name\": \"GH_TOKEN\", \"value\": \"" + v + "\"}]", {v}},
              {"JSON over lines",
               "[\n  {\n    \"name\": \"GH_TOKEN\",\n    \"value\": \"" + v + "\"\n  }\n]",
               {v}},
              {"JSON's key and value over lines",
               "{\"key\": \"api_key\",\n \"value\": \"" + v + "\"}",
               {v}},
              {"a block as the value", "env:\n  - name: GH_TOKEN\n    value: |\n      " + v, {v}},
              {"a chomped folded block as the value",
               "env:\n  - name: GH_TOKEN\n    value: >-\n      " + v,
               {v}},
              {"a folded double-quoted value",
               "env:\n  - name: GH_TOKEN\n    value: \"" + head + "\n      " + tail + "\"",
               {v}},
              {"the value on the next line",
               "env:\n  - name: GH_TOKEN\n    value:\n      " + v,
               {v}},
              {"an alias as the value",
               "x: &x " + v + "\nenv:\n  - name: GH_TOKEN\n    value: *x",
               {v}},
              // A continued flag in an escaped string, a document's lines as a list's
              // strings.
              {"a flag continued in a JSON member", "{\"x\":\"--token \\\\\\n  " + v + "\"}", {v}},
              {"a document's lines as a JSON list", "[\"password:\", \"  - " + v + "\"]", {v}},
          }));
  return out;
}

// ---- Texts without a secret.

inline std::vector<Kept> keptTexts() {
  std::vector<Kept> out = {
      // An image pinned by its digest names its tag after a colon and its digest after an at
      // sign, as a link's password would stand.
      {"an action's image by digest",
       "uses: docker://alpine:3.19@sha256:9fceb02d0ae598e95dc970b74767f19372d61af8"},
      {"a pulled image by digest",
       "/usr/bin/docker pull docker://node:18-alpine@sha256:"
       "9fceb02d0ae598e95dc970b74767f19372d61af89fceb02d0ae598e95dc970b7"},
      // Empty values, and a comment where a value was left out.
      {"a comment below an empty value", "password:\n\n# comment\nname: x"},
      {"a quoted value closed on its line and an indented line under it",
       "password: \"\"\n  retries: 3"},
      {"an empty flow list", "password: []"},
      {"an empty flow mapping", "password: {}"},
      {"YAML's null", "api_key: ~"},
      {"an empty double-quoted list item", "password:\n  - \"\""},
      {"an empty single-quoted list item", "password:\n  - ''"},
      {"a list item already cleaned", "password:\n  - [REDACTED]"},
      // References: braced, with a default, workflow expressions, in a block or a list.
      {"a shell's braced variable", "password: ${DB_PASSWORD}"},
      {"an action's input named for a token",
       "inputs:\n  github-token:\n    description: The token to use\n    required: false\n"
       "    default: ${{ github.token }}"},
      {"references listed under a secret's name",
       "password:\n  - ${{ secrets.DB_PASSWORD }}\n  - ${DB_PASSWORD}"},
      {"a braced variable assigned to its name", "POSTGRES_PASSWORD=${POSTGRES_PASSWORD}"},
      {"a braced variable with a default", "API_TOKEN: ${API_TOKEN:-}"},
      {"a workflow expression in a block", "password: |\n  ${{ secrets.DB_PASSWORD }}"},
      {"a variable as a list item's value", "env:\n  - name: GH_TOKEN\n    value: ${GH_TOKEN}"},
      {"a manifest's dependent variable", "env:\n  - name: GH_TOKEN\n    value: $(GH_TOKEN)"},
      // Placeholders in help texts and documentation.
      {"a flag's placeholder", "      --token <TOKEN>  Registration token"},
      {"a usage line", "Usage: login --user <name> --password <password>"},
      {"a scheme's documentation", "Authorization: <type> <credentials>"},
      {"a placeholder of words", "password: <your password here>"},
      // An alias of a word.
      {"an alias of a word", "x: &a none\ntoken: *a"},
      // Prose on the line after a name: behind a stamp, a prompt's stack.
      {"a stamped line of prose after a name", "token:\n2024-05-01T10:00:00Z Starting the job"},
      {"a prompt and a stack below it",
       "Enter password:\n    at Object.<anonymous> (index.js:3:9)"},
      {"an error behind a stamp",
       "secret:\n" + kStamp + "##[error]Input required and not supplied: token"},
      {"a notice behind a stamp", "password:\n" + kStamp + "##[notice]Using cached credentials"},
  };
  // Left open: texts without a secret that still change.
  append(
      out,
      marked(
          Open::kBoth,
          std::vector<Kept>{
              // References after a scheme or quoted, variables without braces, templates.
              {"a braced variable after a scheme", "Authorization: Bearer ${GH_TOKEN}"},
              {"a quoted workflow expression", "token: \"${{ secrets.TOKEN }}\""},
              {"a quoted workflow expression in a flow mapping",
               "with: { github-token: '${{ secrets.GITHUB_TOKEN }}' }"},
              {"a shell variable in quotes", "--token \"$RUNNER_TOKEN\""},
              {"a shell variable assigned to its name", "API_KEY=$API_KEY"},
              {"a shell variable after a colon", "password: $DB_PASSWORD"},
              {"a Windows variable", "password: %DB_PASSWORD%"},
              {"a PowerShell variable", "password: $env:DB_PASSWORD"},
              {"a chart's template", "password: {{ .Values.password | quote }}"},
              {"a playbook's template", "password: \"{{ vault_db_password }}\""},
              {"an embedded template", "password: <%= ENV['DB_PASSWORD'] %>"},
              // Masks behind a stamp.
              {"a masked flag behind a stamp", kStamp + "Run ./config.sh --token ***"},
              {"a masked variable behind a stamp", kStamp + "env:\n" + kStamp + "  GH_TOKEN: ***"},
              // A mapping's keys and names listed under a secret's name.
              {"a policy's key", "password:\n  minLength: 12"},
              {"a manifest's volume", "    secret:\n      secretName: api-token"},
              {"a manifest's file mode", "    secret:\n      defaultMode: 420"},
              {"names of secrets", "password:\n  - DB_PASSWORD\n  - API_KEY"},
              {"a name in lower case", "password:\n  - db_password"},
              {"a schema", "{\"password\": {\"type\": \"string\"}}"},
              // Help texts' metavariables.
              {"an option's variable", "  [env: RUNNER_TOKEN=]"},
              {"a flag's metavariable", "  --api-key API_KEY    key"},
              {"an optional value", "Usage: tool --token=[token]"},
              {"a manual's synopsis",
               "       --token=TOKEN\n              Use TOKEN to authenticate."},
              {"a redirect after a flag", "gh auth login --with-token < token.txt"},
              {"a header's documentation", "Set-Cookie: <cookie-name>=<cookie-value>"},
              // Code.
              {"a stack's source line", "    passwd = _raw_input(prompt, stream)"},
              {"a call assigned", "    password = getpass.getpass()"},
              {"a key's path", "private_key: ~/.ssh/id_ed25519"},
              // Empty collections and references in a list, placeholders and hints in a
              // block.
              {"empty flow collections as list items", "password:\n  - []\n  - {}"},
              {"references in a flow list", "password: [\"${{ secrets.A }}\", \"${B}\"]"},
              {"braced variables in a flow list", "password: [${A}, ${B}]"},
              {"a placeholder in a block", "token: |\n  <TOKEN>"},
              {"a folded description", "password: >\n  Leave empty to use the default."},
              {"a literal hint", "token: |\n  Create one at https://github.com/settings/tokens"},
              // An anchor or a tag before an empty or named value, aliases of values that
              // are no secret.
              {"an anchored empty value", "password: &pw \"\""},
              {"an anchored null", "password: &pw ~"},
              {"an anchored variable", "password: &pw ${DB_PASSWORD}"},
              {"a tagged variable", "password: !!str ${DB_PASSWORD}"},
              {"a tagged null", "password: !!null"},
              {"an alias of a boolean", "x: &a true\nsecret: *a"},
              {"an alias of a workflow expression",
               "env:\n  TOKEN: &tok ${{ secrets.TOKEN }}\njobs:\n  a:\n    env:\n      "
               "GH_TOKEN: *tok"},
              {"an alias of a braced variable", "x: &a ${DB_PASSWORD}\npassword: *a"},
              {"an alias of an empty value", "x: &a \"\"\npassword: *a"},
              {"an alias of a null", "x: &a ~\npassword: *a"},
              {"an alias of a word under a password's name", "x: &a none\npassword: *a"},
              // Document markers, times behind a prompt.
              {"a new document", "---\npassword:\n---\ntoken:\n"},
              {"a document's end", "password:\n...\n"},
              {"a prompt and a line with its own date",
               "Enter password:\n2024-05-01 10:00:00 starting"},
              {"a prompt and a stamped line with its own time",
               kStamp + "Enter password:\n" + kStamp + "2024-05-01T10:00:01Z retrying"},
          }));
  return out;
}

// ---- Long lines: what a rule may scan to a line's end from each of its openers.

// A terminal string (OSC, DCS, SOS, PM, APC) opened many times and never closed, in one line.
inline std::vector<Kept> unclosedTerminalStrings(size_t bytes) {
  std::vector<Kept> out;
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
    out.push_back({name, text});
  }
  return out;
}

// One line without line breaks or blanks, of links' openers.
inline std::vector<Kept> linksNeverClosed(size_t bytes) {
  std::vector<Kept> out;
  for (const auto& [name, unit] : std::vector<std::pair<const char*, std::string>>{
           {"schemes", "https://"}, {"authorities with a colon", "//a:"}}) {
    std::string text;
    while (text.size() < bytes)
      text += unit;
    out.push_back({name, text});
  }
  return out;
}

// Documents of about `bytes` whose every line names a secret: lines each under many names,
// deeper and deeper names, aliases of one anchor name anchored again and again.
inline std::vector<Leak> repeatedStructures(size_t bytes) {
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

}  // namespace skeldrin::redact::testing::leaks
