#pragma once

// Every rule of the redactor as a row: its id, texts it must remove something of, and texts it
// must leave alone (another rule may still take something of them).

#include <string>
#include <vector>

namespace skeldrin::redact::testing {

struct RuleRow {
  const char* rule;
  std::vector<std::string> removes;
  std::vector<std::string> keeps;
};

std::vector<RuleRow> ruleRows();

}  // namespace skeldrin::redact::testing
