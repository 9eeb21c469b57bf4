#pragma once

// The floor every redactor stands on: the five rules of the daemon and the app (classic and
// fine-grained GitHub tokens, web tokens, a bearer's or a token's credential, the value after one
// of five names), the home folder and the held secrets' length, as one table both programs run.
// Rules beyond the five may remove more, never keep what the five remove.

#include <functional>
#include <string>
#include <vector>

namespace skeldrin::redact::testing {

// A redactor under test: a text, the secrets it holds by value and the home folder, to the
// cleaned text.
using Program = std::function<std::string(
    const std::string& text, const std::vector<std::string>& held, const std::string& home)>;

// One text and what a redactor gives for it.
struct Row {
  const char* rule;  // the rule the row holds to
  const char* name;
  std::string in;
  std::string want;
  std::vector<std::string> held = {};
  std::string home = {};
};

// text as the five rules alone leave it: what no redactor may keep.
std::string fiveRules(const std::string& text);

// The five rules and their edge cases, one row each.
std::vector<Row> floorRows();

// The rows that clean gives another text for, and the outputs the five rules would still change,
// one line each; empty when every row holds.
std::string failures(const Program& clean, const std::vector<Row>& rows);

}  // namespace skeldrin::redact::testing
