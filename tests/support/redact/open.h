#pragma once

// Open leaks: cases a redactor does not meet yet, kept as rows marked open. Each fails the suite
// once it starts passing, so that it moves to the cases that must hold.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/redact/breaks.h"
#include "tests/support/redact/property.h"

namespace skeldrin::redact::testing {

inline void ExpectStillOpen(const std::vector<breaks::Case>& cases, const Cleaner& clean) {
  for (const auto& c : cases)
    EXPECT_NE(breaks::survivor(c.secrets, clean(c.text, c.held)), "")
        << c.name << " holds now: move it to the cases that must hold";
}

inline void ExpectStillChanged(const std::vector<std::pair<const char*, std::string>>& texts,
                               const Cleaner& clean) {
  for (const auto& [name, text] : texts)
    EXPECT_NE(clean(text, {}), text) << name << " stays now: move it to the texts that must stay";
}

}  // namespace skeldrin::redact::testing
