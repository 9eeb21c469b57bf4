// The tables both programs run, through each way the daemon cleans a text: String, and for a text
// whose secrets it holds, HeldSecrets and Secrets too.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/redact/redact.h"
#include "tests/support/redact/suite.h"

namespace skeldrin::redact {
namespace {

std::unique_ptr<Redactor> holding(const std::vector<std::string>& held) {
  auto r = std::make_unique<Redactor>();
  for (const std::string& secret : held)
    r->Hold(secret);
  return r;
}

std::string same(const std::string& text) {
  return text;
}

using testing::RedactTables;

const testing::Cleaners kDaemon = {
    "Daemon",
    false,
    {
        {"String", same,
         [](const std::string& text, const std::vector<std::string>& held) {
           return holding(held)->String(text);
         }},
        {"HeldSecrets", same,
         [](const std::string& text, const std::vector<std::string>& held) {
           return holding(held)->HeldSecrets(text);
         },
         true},
        {"Secrets", same,
         [](const std::string& text, const std::vector<std::string>& held) {
           return Secrets(text, held);
         },
         true},
    },
    500,
};

INSTANTIATE_TEST_SUITE_P(Daemon, RedactTables, ::testing::Values(kDaemon),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skeldrin::redact
