#pragma once

// Ordinary texts a redactor must leave as they are, and the texts around a secret's name whose
// edges it must keep: one table both programs run.

#include <vector>

#include "tests/support/redact/floor.h"

namespace skeldrin::redact::testing {

std::vector<Row> ordinaryRows();

}  // namespace skeldrin::redact::testing
