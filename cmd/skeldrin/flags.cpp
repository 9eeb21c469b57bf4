/*
 * Turns a subcommand's argument list into typed values. Each defining method stores a Flag whose
 * variant holds the default and returns a pointer into that variant; Parse later writes to the
 * same place, so callers define first, then parse, then read through their pointers. The type held
 * in the variant decides both how a value is read and which kind the flag list prints. Bad input
 * is reported through fail, which writes to the output before the error goes back, while a bad
 * definition throws.
 */
#include "cmd/skeldrin/flags.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace skeldrin::cmd {

// Parse returns this very value, so a caller can tell a help request from a mistake with base::Is.
const base::Error ErrHelp("flag: help requested");

namespace detail {

// Only these exact spellings count: "yes", "tRUE" and the empty value of "--wait=" are parse
// errors.
base::Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return base::Fail(base::Error("parse error"));
}

// Collects the magnitude as an unsigned number and applies the sign at the end. "-0x10" loses its
// sign, then its prefix, reads 10 in base 16 and returns -16. Only one sign is taken, so "+-5"
// fails at the "-".
base::Result<int64_t> parseInt(std::string_view s) {
  const base::Error parseErr("parse error");
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // A lone "0" is too short for a prefix and stays decimal. "017" drops its first digit and reads
  // 17 in base 8, which is 15.
  if (s.size() >= 2 && s[0] == '0') {
    // Setting this bit lowercases an ASCII letter, so "0X" works like "0x"; the digits already
    // have it set.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Reached by "", by a sign alone and by a prefix without digits such as "0x".
  if (s.empty()) return base::Fail(parseErr);
  // One past the maximum is allowed for the most negative value.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return base::Fail(parseErr);
    }
    // Catches digits the base does not have, such as the 9 of "09" or the a of "12a".
    if (d >= base) return base::Fail(parseErr);
    // This is v * base + d > limit, rearranged so that it cannot wrap. For 9223372036854775808 the
    // last step has v = 922337203685477580 and d = 8, while (limit - 8) / 10 is
    // 922337203685477579, so it overflows; with a minus sign the limit is one higher and it fits.
    if (v > (limit - d) / base) overflow = true;
    // The scan goes on after an overflow, so a bad character further on is still reported as a
    // parse error.
    if (!overflow) v = v * base + d;
  }
  if (overflow) return base::Fail(base::Error("value out of range"));
  if (neg) {
    // The most negative value has no positive counterpart in int64_t, so it is returned directly
    // instead of being negated.
    return v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  }
  return static_cast<int64_t>(v);
}

}  // namespace detail

// The name rules match what Parse can find: it refuses a name that starts with "-" and cuts one at
// the first "=".
FlagSet::Flag& FlagSet::define(std::string_view name, std::string_view help, Value v,
                               std::string defText) {
  std::string key(name);
  // Defining a flag twice is a programming error, as is an unusable name.
  if (key.empty() || key[0] == '-' || key.find('=') != std::string::npos)
    throw std::logic_error(fmt::format("flag {}: bad flag name {}", name_, base::Quote(key)));
  if (flags_.contains(key))
    throw std::logic_error(fmt::format("flag {}: flag redefined: {}", name_, key));
  auto f = std::make_unique<Flag>(Flag{key, std::string(help), std::move(v), std::move(defText)});
  // Taken before f moves into the map. The Flag stays where it is on the heap, which keeps the
  // pointers given to callers valid as more flags are added.
  Flag& ref = *f;
  flags_.emplace(std::move(key), std::move(f));
  return ref;
}

std::string* FlagSet::String(std::string_view name, std::string def, std::string_view help) {
  // Made before def is moved into the value on the next line.
  std::string defText = def.empty() ? "" : base::Quote(def);
  return &std::get<std::string>(define(name, help, std::move(def), std::move(defText)).value);
}

std::vector<std::string>* FlagSet::Strings(std::string_view name, std::string_view help) {
  return &std::get<std::vector<std::string>>(
      define(name, help, std::vector<std::string>{}, "").value);
}

bool* FlagSet::Switch(std::string_view name, std::string_view help) {
  return &std::get<bool>(define(name, help, false, "").value);
}

int64_t* FlagSet::Int(std::string_view name, int64_t def, std::string_view help) {
  std::string defText = def == 0 ? "" : std::to_string(def);
  return &std::get<int64_t>(define(name, help, def, std::move(defText)).value);
}

base::Duration* FlagSet::Duration(std::string_view name, base::Duration def,
                                  std::string_view help) {
  std::string defText = def.count() == 0 ? "" : base::FormatDuration(def);
  return &std::get<base::Duration>(define(name, help, def, std::move(defText)).value);
}

base::Error FlagSet::fail(std::string msg) const {
  *output_ << msg << '\n';
  PrintUsage();
  return base::Error(std::move(msg));
}

void FlagSet::PrintUsage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  if (!about_.empty()) out += fmt::format("  {}\n", about_);
  for (const auto& [name, f] : flags_) {
    // The kind follows from the type in the variant, so a new alternative in Value needs a branch
    // here and one in Parse.
    const char* kind = std::visit(
        [](const auto& v) -> const char* {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) return "string";
          if constexpr (std::is_same_v<T, std::vector<std::string>>) return "string (repeatable)";
          if constexpr (std::is_same_v<T, bool>) return "(switch)";
          if constexpr (std::is_same_v<T, int64_t>) return "int";
          if constexpr (std::is_same_v<T, base::Duration>) return "duration";
        },
        f->value);
    out += fmt::format("  --{} {}\n    \t", name, kind);
    // Continuation lines of a help text get the same indent as its first line.
    for (char c : f->help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!f->defText.empty()) out += fmt::format(" (default {})", f->defText);
    out += '\n';
  }
  *output_ << out;
}

// An undefined name gives false, the same as a flag that was not met.
bool FlagSet::Given(std::string_view name) const {
  auto it = flags_.find(std::string(name));
  return it != flags_.end() && it->second->given;
}

// Only the given marks and the remaining arguments are reset. Values stay as they are, so a second
// Parse on the same set starts from the first one's results and a repeatable flag keeps growing.
base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  for (auto& [name, f] : flags_)
    f->given = false;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The length test stops at an empty argument as well as at a lone "-".
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    ++i;
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return base::Fail(fail(fmt::format("bad flag syntax: {}", arg)));
    std::string_view value;
    bool hasValue = false;
    // Only the first "=" splits, so "--url=a=b" sets "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Looked at only after the lookup failed, so a set may define its own -h. A value, as in
      // "--help=1", is ignored.
      if (name == "help" || name == "h") {
        PrintUsage();
        return base::Fail(ErrHelp);
      }
      return base::Fail(fail(fmt::format("flag provided but not defined: -{}", name)));
    }
    Flag& f = *it->second;
    // Set before the value is read, so a flag with a bad value counts as given too.
    f.given = true;
    if (auto* b = std::get_if<bool>(&f.value)) {
      if (!hasValue) {
        *b = true;
        continue;
      }
      auto v = detail::parseBool(value);
      if (!v) {
        return base::Fail(fail(fmt::format("invalid boolean value {} for -{}: {}",
                                           base::Quote(value), name, v.error())));
      }
      *b = *v;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size())
        return base::Fail(fail(fmt::format("flag needs an argument: -{}", name)));
      // "--config --force" lacks the config's value; it would otherwise name a file "--force".
      if (args[i].starts_with("--")) {
        return base::Fail(fail(fmt::format("flag needs an argument: -{} (got the flag {})", name,
                                           base::Quote(args[i]))));
      }
      // A single leading dash is accepted, which lets "--size -1" set -1.
      value = args[i++];
    }
    auto bad = [&](const base::Error& e) {
      return base::Fail(
          fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, e)));
    };
    if (auto* s = std::get_if<std::string>(&f.value)) {
      *s = std::string(value);
    } else if (auto* list = std::get_if<std::vector<std::string>>(&f.value)) {
      list->emplace_back(value);
    } else if (auto* n = std::get_if<int64_t>(&f.value)) {
      auto v = detail::parseInt(value);
      if (!v) return bad(v.error());
      *n = *v;
    } else if (auto* d = std::get_if<base::Duration>(&f.value)) {
      auto v = base::ParseDuration(value);
      if (!v) return bad(v.error());
      *d = *v;
    }
  }
  // Here i is at the first argument that is not a flag, or just past "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace skeldrin::cmd
