#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace skeldrin::cmd {

// Returned by FlagSet::Parse when -h or --help was asked for and no such flag is defined.
extern const base::Error ErrHelp;

// The flags of one subcommand. A flag is written -name or --name; text, integer and duration
// flags take the next argument or "=value"; a switch is set by its name alone or takes "=value".
// A next argument that begins with "--" is a flag, never a value: give such a value as "=value".
// Parsing stops at the first argument that is not a flag, at a lone "-", or after "--".
// Diagnostics and the flag list go to the output stream given at construction.
class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), output_(&output) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns where the parsed value lands; the pointer lives as long as the set.
  std::string* String(std::string_view name, std::string def, std::string_view help);
  std::vector<std::string>* Strings(std::string_view name, std::string_view help);  // repeatable
  bool* Switch(std::string_view name, std::string_view help);
  int64_t* Int(std::string_view name, int64_t def, std::string_view help);
  base::Duration* Duration(std::string_view name, base::Duration def, std::string_view help);

  // Parses args. On failure the message and the flag list have been written to the output; the
  // error's text is the message alone. A help request writes the flag list and returns ErrHelp.
  base::Status Parse(const std::vector<std::string>& args);

  // What is left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  const std::string& Name() const { return name_; }
  // Whether the last Parse met the flag on the command line (a default is not a choice).
  bool Given(std::string_view name) const;

  // "Usage of <name>:", the line set by About, and one entry per flag, sorted by name: its name,
  // kind, help text and, when it is not the empty value, its default.
  void PrintUsage() const;
  // What the command does, for a help request that would otherwise list nothing.
  void About(std::string text) { about_ = std::move(text); }

 private:
  using Value = std::variant<std::string, std::vector<std::string>, bool, int64_t, base::Duration>;
  struct Flag {
    std::string name;
    std::string help;
    Value value;
    std::string defText;  // empty when the default is the empty value
    bool given = false;
  };

  Flag& define(std::string_view name, std::string_view help, Value v, std::string defText);
  base::Error fail(std::string msg) const;

  std::string name_;
  std::string about_;
  std::ostream* output_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

namespace detail {

// "1", "t", "T", "true", "TRUE", "True" and their false counterparts.
base::Result<bool> parseBool(std::string_view s);
// Decimal with an optional sign, or with a 0x, 0o, 0b or bare 0 (octal) prefix.
base::Result<int64_t> parseInt(std::string_view s);

}  // namespace detail

}  // namespace skeldrin::cmd
