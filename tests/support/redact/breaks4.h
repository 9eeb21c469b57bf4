#pragma once

// Shapes the first three breaks do not draw, for both programs' redactors: neighbours of the
// lists, blocks, anchors, folds, pairs and stamps that bind a value to a secret's name, texts
// without a secret that those readings change, and documents of many anchors. The tables named
// open hold shapes still left open.

#include <string>
#include <utility>
#include <vector>

#include "tests/support/redact/breaks.h"

namespace skeldrin::redact::testing::breaks4 {

using breaks::Case;

inline const std::string kValue = "v4lue-S3cret-99xq";
inline const std::string kStamp = "2024-05-01T10:00:00.1234567Z ";

// YAML that binds a value to the name through an anchor, a tag, a chain of aliases or a fold in
// a place the first breaks do not write.
inline std::vector<Case> documentNeighbours() {
  const std::string& v = kValue;
  const std::string head = v.substr(0, 8);
  const std::string tail = v.substr(8);
  return {
      {"an anchor, then the value on the next line", "password: &a\n  " + v, {v}},
      {"a tag, then the value on the next line", "password: !!str\n  " + v, {v}},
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
      {"a cookie's block", "cookie: |\n  " + v, {v}},
      {"a cookie's folded double-quoted value", "Cookie: \"" + head + "\n  " + tail + "\"", {v}},
      {"an alias under a cookie's name", "a: &x " + v + "\nset-cookie: *x", {v}},
  };
}

// Left open: an alias of an alias or on the line under the name, an anchor named beyond ASCII,
// and plural names.
inline std::vector<Case> documentNeighboursOpen() {
  const std::string& v = kValue;
  const std::string head = v.substr(0, 8);
  const std::string tail = v.substr(8);
  return {
      {"an alias of an alias", "a: &x " + v + "\nb: &y *x\npassword: *y", {v}},
      {"an alias on the line under the name", "a: &x " + v + "\npassword:\n  *x", {v}},
      {"an anchor named in Cyrillic",
       "a: &\u043f\u0430\u0440\u043e\u043b\u044c " + v +
           "\npassword: *\u043f\u0430\u0440\u043e\u043b\u044c",
       {v}},
      {"a list under a plural name", "passwords:\n  - " + v, {v}},
      {"a JSON list over lines under a plural name", "{\"tokens\": [\n  \"" + v + "\"\n]}", {v}},
      {"a JSON list's later item under a plural name",
       "{\"api_keys\": [\"a\",\n  \"" + v + "\"]}",
       {v}},
  };
}

// Left open: a name and its value as two keys of one item, in the shapes the first breaks do
// not write.
inline std::vector<Case> namedValuesOpen() {
  const std::string& v = kValue;
  const std::string head = v.substr(0, 8);
  const std::string tail = v.substr(8);
  return {
      {"a flow mapping", "env:\n  - {name: GH_TOKEN, value: " + v + "}", {v}},
      {"a comment between", "env:\n  - name: GH_TOKEN\n    # x\n    value: " + v, {v}},
      {"another key between", "env:\n  - name: GH_TOKEN\n    type: string\n    value: " + v, {v}},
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
      {"the value on the next line", "env:\n  - name: GH_TOKEN\n    value:\n      " + v, {v}},
      {"an alias as the value", "x: &x " + v + "\nenv:\n  - name: GH_TOKEN\n    value: *x", {v}},
  };
}

// Left open: a bare token's name or a header's at a line's end, the value behind a stamp.
inline std::vector<Case> valuesBehindTheStampOpen() {
  const std::string& v = kValue;
  return {
      {"a bare token's name and a colon", "token:\n" + kStamp + v, {v}},
      {"a bare token's name in upper case", "TOKEN:\n" + kStamp + v, {v}},
      {"a bare token's name and an equals sign", "token=\n" + kStamp + v, {v}},
      {"a header's name", "authorization:\n" + kStamp + v, {v}},
  };
}

// Structures inside an escaped string, read as escapes give them.
inline std::vector<Case> escapedStructures() {
  const std::string& v = kValue;
  const std::string head = v.substr(0, 8);
  const std::string tail = v.substr(8);
  return {
      {"a block in a JSON member", "{\"x\":\"password: |\\n  " + v + "\\n\"}", {v}},
      {"a folded block in a JSON member", "{\"x\":\"password: >-\\n  " + v + "\\n\"}", {v}},
      {"a block with Windows line ends in a JSON member",
       "{\"x\":\"password: |\\r\\n  " + v + "\\r\\n\"}",
       {v}},
      {"a block in a YAML double-quoted value", "x: \"password: |\\n  " + v + "\"", {v}},
      {"a folded quoted value in a JSON member",
       "{\"x\":\"password: \\\"" + head + "\\n  " + tail + "\\\"\"}",
       {v}},
  };
}

// Left open: a continued flag in an escaped string, and a document's lines as a list's strings.
inline std::vector<Case> escapedStructuresOpen() {
  const std::string& v = kValue;
  const std::string head = v.substr(0, 8);
  const std::string tail = v.substr(8);
  return {
      {"a flag continued in a JSON member", "{\"x\":\"--token \\\\\\n  " + v + "\"}", {v}},
      {"a document's lines as a JSON list", "[\"password:\", \"  - " + v + "\"]", {v}},
  };
}

// Texts without a secret that must come back as they are.
inline std::vector<std::pair<const char*, std::string>> ordinaryTexts() {
  return {
      {"an empty double-quoted list item", "password:\n  - \"\""},
      {"an empty single-quoted list item", "password:\n  - ''"},
      {"a list item already cleaned", "password:\n  - [REDACTED]"},
      {"a placeholder of words", "password: <your password here>"},
      {"an error behind a stamp",
       "secret:\n" + kStamp + "##[error]Input required and not supplied: token"},
      {"a notice behind a stamp", "password:\n" + kStamp + "##[notice]Using cached credentials"},
  };
}

// Left open: texts without a secret that still change: empty collections and references in a
// list, placeholders and hints in a block, an anchor or a tag before an empty or named value,
// templates, aliases of values that are no secret, document markers, times behind a prompt.
inline std::vector<std::pair<const char*, std::string>> ordinaryTextsOpen() {
  return {
      {"empty flow collections as list items", "password:\n  - []\n  - {}"},
      {"references in a flow list", "password: [\"${{ secrets.A }}\", \"${B}\"]"},
      {"braced variables in a flow list", "password: [${A}, ${B}]"},
      {"a placeholder in a block", "token: |\n  <TOKEN>"},
      {"an anchored empty value", "password: &pw \"\""},
      {"an anchored null", "password: &pw ~"},
      {"an anchored variable", "password: &pw ${DB_PASSWORD}"},
      {"a tagged variable", "password: !!str ${DB_PASSWORD}"},
      {"a tagged null", "password: !!null"},
      {"an embedded template", "password: <%= ENV['DB_PASSWORD'] %>"},
      {"an alias of a workflow expression",
       "env:\n  TOKEN: &tok ${{ secrets.TOKEN }}\njobs:\n  a:\n    env:\n      GH_TOKEN: *tok"},
      {"an alias of a braced variable", "x: &a ${DB_PASSWORD}\npassword: *a"},
      {"an alias of an empty value", "x: &a \"\"\npassword: *a"},
      {"an alias of a null", "x: &a ~\npassword: *a"},
      {"an alias of a word under a password's name", "x: &a none\npassword: *a"},
      {"a folded description", "password: >\n  Leave empty to use the default."},
      {"a literal hint", "token: |\n  Create one at https://github.com/settings/tokens"},
      {"a new document", "---\npassword:\n---\ntoken:\n"},
      {"a document's end", "password:\n...\n"},
      {"a prompt and a line with its own date", "Enter password:\n2024-05-01 10:00:00 starting"},
      {"a prompt and a stamped line with its own time",
       kStamp + "Enter password:\n" + kStamp + "2024-05-01T10:00:01Z retrying"},
  };
}

}  // namespace skeldrin::redact::testing::breaks4
