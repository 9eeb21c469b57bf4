#pragma once

// Shapes of secrets the shared cases and the first two breaks do not draw, for both programs'
// redactors: neighbours of the documents, stamps and continuations that bind a value to a
// secret's name, and ordinary texts that must stay. The tables named open hold shapes still
// left open.

#include <string>
#include <utility>
#include <vector>

#include "tests/support/redact/breaks.h"
#include "tests/support/redact/property.h"

namespace skeldrin::redact::testing::breaks3 {

using breaks::Case;

inline const std::string kValue = "v4lue-S3cret-99xq";
inline const std::string kStamp = "2024-05-01T10:00:00.1234567Z ";

// YAML that binds a value to the name through an indicator, an anchor or a fold the first
// breaks do not write.
inline std::vector<Case> documentNeighbours() {
  const std::string& v = kValue;
  const std::string head = v.substr(0, 8);
  const std::string tail = v.substr(8);
  return {
      // An indentation indicator before the chomping one.
      {"a literal block with its indentation before its chomping", "password: |2-\n    " + v, {v}},
      {"a folded block with its indentation before its chomping", "password: >2-\n    " + v, {v}},
      {"a literal block kept with its indentation first", "password: |2+\n    " + v, {v}},
      // An anchor on a list, a block or a next line.
      {"an alias of an anchored list", "base: &pw\n  - " + v + "\npassword: *pw", {v}},
      {"an alias of an anchored block", "base: &pw |\n  " + v + "\npassword: *pw", {v}},
      {"an alias of a value on the anchor's next line", "a: &x\n  " + v + "\ntoken: *x", {v}},
      // A quoted value folded in a flow mapping.
      {"a double-quoted value folded in a flow mapping",
       "{password: \"" + head + "\n  " + tail + "\"}",
       {v}},
  };
}

// Left open: an alias inside a list or a merge, an anchored fold, a list item that is a
// mapping, a lone carriage return, and a fold to the line's start.
inline std::vector<Case> documentNeighboursOpen() {
  const std::string& v = kValue;
  const std::string head = v.substr(0, 8);
  const std::string tail = v.substr(8);
  return {
      {"an alias as a list item under the name", "a: &x " + v + "\ntoken:\n  - *x", {v}},
      {"an alias in a flow list", "a: &x " + v + "\ntoken: [*x]", {v}},
      {"an anchored mapping merged under the name",
       "x: &a\n  k: " + v + "\npassword:\n  <<: *a",
       {v}},
      {"an alias of a folded quoted value",
       "x: &a \"" + head + "\n  " + tail + "\"\ntoken: *a",
       {v}},
      {"a list item's value under the name", "password:\n  - value: " + v, {v}},
      {"a block after an old Mac line end", "password: |\r  " + v, {v}},
      {"a double-quoted value folded without indentation",
       "password: \"" + head + "\n" + tail + "\"",
       {v}},
  };
}

// Left open: a secret's name at a line's end and its value on the next line, behind a stamp of
// another form, or a block or a fold continued behind the log's stamp or debug marker.
inline std::vector<Case> valuesBehindOtherStamps() {
  const std::string& v = kValue;
  const std::string head = v.substr(0, 8);
  const std::string tail = v.substr(8);
  return {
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
  };
}

// Left open: a flag's value on the next line by another shell's continuation, or a quoted value
// a backslash continues.
inline std::vector<Case> otherContinuations() {
  const std::string& v = kValue;
  return {
      {"PowerShell's backtick", "cmd -Token `\n  " + v, {v}},
      {"cmd's caret", "cmd --token ^\n  " + v, {v}},
      {"a header in double quotes continued by a backslash",
       "curl -H \"Authorization: Bearer \\\n" + v + "\"",
       {v}},
      {"a flag's double-quoted value continued by a backslash",
       "cmd --token \"" + v.substr(0, 8) + "\\\n" + v.substr(8) + "\"",
       {v}},
  };
}

// Texts without a secret that must come back as they are.
inline std::vector<std::pair<const char*, std::string>> ordinaryTexts() {
  return {
      // Empty values.
      {"an empty flow list", "password: []"},
      {"an empty flow mapping", "password: {}"},
      {"YAML's null", "api_key: ~"},
      // References: braced with a default, workflow expressions after an equals sign, in a
      // block or an escaped document, variables as a list item's value.
      {"a braced variable assigned to its name", "POSTGRES_PASSWORD=${POSTGRES_PASSWORD}"},
      {"a braced variable with a default", "API_TOKEN: ${API_TOKEN:-}"},
      {"a workflow expression in a block", "password: |\n  ${{ secrets.DB_PASSWORD }}"},
      {"a variable as a list item's value", "env:\n  - name: GH_TOKEN\n    value: ${GH_TOKEN}"},
      {"a manifest's dependent variable", "env:\n  - name: GH_TOKEN\n    value: $(GH_TOKEN)"},
      // Placeholders in help texts and documentation.
      {"a flag's placeholder", "      --token <TOKEN>  Registration token"},
      {"a usage line", "Usage: login --user <name> --password <password>"},
      {"a scheme's documentation", "Authorization: <type> <credentials>"},
      // An alias of a word.
      {"an alias of a word", "x: &a none\ntoken: *a"},
  };
}

// Left open: texts without a secret that still change. References after a scheme or quoted,
// variables without braces and templates, masks behind a stamp, a mapping's keys and names
// listed under a secret's name, help texts' metavariables, code, and an alias itself.
inline std::vector<std::pair<const char*, std::string>> ordinaryTextsOpen() {
  return {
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
      {"a masked flag behind a stamp", kStamp + "Run ./config.sh --token ***"},
      {"a masked variable behind a stamp", kStamp + "env:\n" + kStamp + "  GH_TOKEN: ***"},
      {"a policy's key", "password:\n  minLength: 12"},
      {"a manifest's volume", "    secret:\n      secretName: api-token"},
      {"a manifest's file mode", "    secret:\n      defaultMode: 420"},
      {"names of secrets", "password:\n  - DB_PASSWORD\n  - API_KEY"},
      {"a name in lower case", "password:\n  - db_password"},
      {"a schema", "{\"password\": {\"type\": \"string\"}}"},
      {"an option's variable", "  [env: RUNNER_TOKEN=]"},
      {"a flag's metavariable", "  --api-key API_KEY    key"},
      {"an optional value", "Usage: tool --token=[token]"},
      {"a manual's synopsis", "       --token=TOKEN\n              Use TOKEN to authenticate."},
      {"a redirect after a flag", "gh auth login --with-token < token.txt"},
      {"a header's documentation", "Set-Cookie: <cookie-name>=<cookie-value>"},
      {"a stack's source line", "    passwd = _raw_input(prompt, stream)"},
      {"a call assigned", "    password = getpass.getpass()"},
      {"a key's path", "private_key: ~/.ssh/id_ed25519"},
      {"an alias of a boolean", "x: &a true\nsecret: *a"},
  };
}

namespace gen {

// A value bound to a drawn secret's name by one of documentNeighbours' shapes; a fold leaves at
// least 8 characters on its second line.
inline breaks::gen::Sample documentNeighbour(property::Random& r) {
  const std::string value = breaks::gen::drawnValue(r);
  const size_t cut = r.Between(1, value.size() - 8);
  return breaks::gen::boundSample(r,
                                  {
                                      "{N}: |2-\n    {V}",
                                      "{N}: >2-\n    {V}",
                                      "{N}: |2+\n    {V}",
                                      "base: &pw\n  - {V}\n{N}: *pw",
                                      "base: &pw |\n  {V}\n{N}: *pw",
                                      "a: &x\n  {V}\n{N}: *x",
                                      "{{N}: \"{A}\n  {B}\"}",
                                  },
                                  value,
                                  {{"{A}", value.substr(0, cut)}, {"{B}", value.substr(cut)}});
}

}  // namespace gen

}  // namespace skeldrin::redact::testing::breaks3
