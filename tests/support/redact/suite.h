#pragma once

// One fixture for both programs' redactors: the five rules, the shared cases and the held ones to
// their exact outputs; the leaks' tables, the texts that stay, the long lines and the generators
// through each way a program cleans a text. A program's test
// instantiates it:
//   INSTANTIATE_TEST_SUITE_P(Daemon, RedactTables, ::testing::Values(program));

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/redact/floor.h"
#include "tests/support/redact/leaks.h"
#include "tests/support/redact/property.h"

namespace skeldrin::redact::testing {

// One way a program cleans a text: wrap gives what the program is handed for a text (the text
// itself, or a document holding it), clean what it gives back.
struct Path {
  const char* name;
  std::function<std::string(const std::string& text)> wrap;
  Cleaner clean;
  bool heldOnly = false;  // taken only by a text whose secrets the program holds
};

struct Cleaners {
  const char* name;
  bool app;                 // rows left open in the app alone are open here
  Program program;          // its cleaner of free text with a home folder, for exact outputs
  std::vector<Path> paths;  // the first is the program's cleaner of free text
  size_t generated;         // how many texts each generator draws, unless told
};

// The rows a program lets a secret of survive on one of its paths, or open rows every path now
// meets; empty when every row holds.
std::string leaksFailing(const Cleaners& program, const std::vector<leaks::Leak>& rows);

// The texts a program changes on one of its paths, or open rows every path now keeps; empty when
// every row holds.
std::string keptFailing(const Cleaners& program, const std::vector<leaks::Kept>& rows);

class RedactTables : public ::testing::TestWithParam<Cleaners> {};

inline void PrintTo(const Cleaners& cleaners, std::ostream* out) {
  *out << cleaners.name;
}

}  // namespace skeldrin::redact::testing
