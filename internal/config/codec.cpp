/*
 * Turns the JSON text of a config file into a Config and back. Reading goes through parseDocument,
 * which gives an ordered document or a located syntax error, and then through Decoder, which
 * copies known keys into the struct and keeps the first failure. When a parse fails, SyntaxError
 * walks the text again with KeyTracker to learn which key it broke in. Writing goes through
 * forSave, which folds legacy settings into their current form, and then encode, which prints with
 * writeIndented. Decoder and encode spell out the key names separately, so a new setting has to be
 * added to both.
 */
#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/config/internal.h"
#include "internal/fleet/fleet.h"

namespace skeldrin::config::detail {
namespace {

using ojson = nlohmann::ordered_json;

// Describes a value for an error message. A number carries its text, so 15 reads "number 15"; a
// string is reduced to its type, which keeps its content out of the message.
std::string kindOf(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::string:
      return "string";
    case ojson::value_t::boolean:
      return "bool";
    case ojson::value_t::array:
      return "array";
    case ojson::value_t::object:
      return "object";
    case ojson::value_t::number_float:
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
      return "number " + v.dump();
    default:
      return v.type_name();
  }
}

// Walks the decoded document in its own order and keeps the first failure, so the error names
// the first offending key of the file.
class Decoder {
 public:
  // Empty until the first failure. The object readers test it before each key and stop once it is
  // set.
  base::Error err;

  // An unknown key is a failure rather than something to skip, so a misspelled setting is reported
  // instead of quietly leaving the default in force.
  void unknown(const std::string& key) {
    if (!err) err = base::Errorf("json: unknown field {}", base::Quote(key));
  }

  // An empty field stands for the document itself, which has no key to name. Later calls change
  // nothing, so a reader may carry on after a failure without hiding the first one.
  void mismatch(const ojson& v, std::string_view field, std::string_view want) {
    if (err) return;
    if (field.empty()) {
      err = base::Errorf("json: cannot unmarshal {} into the config object", kindOf(v));
    } else {
      // A secret's value is not shown, whatever its type.
      std::string kind = field == "adminToken" ? std::string(v.type_name()) : kindOf(v);
      err = base::Errorf("json: cannot unmarshal {} into config field {} of type {}", kind, field,
                         want);
    }
  }

  // Null leaves out as it was, so the struct's own default stays. The plain integer and boolean
  // readers follow the same rule.
  void text(const ojson& v, std::string_view field, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) return mismatch(v, field, "string");
    out = v.get<std::string>();
  }

  // The library's parser stores a non-negative literal as unsigned and a negative one as signed,
  // so both kinds are accepted. 15.0 is a float to it and is refused.
  void integer(const ojson& v, std::string_view field, int64_t& out) {
    if (v.is_null()) return;
    if (v.is_number_unsigned()) {
      // Without this test the cast below would turn 9223372036854775808 into a negative number.
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return mismatch(v, field, "integer");
      }
      out = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      out = v.get<int64_t>();
    } else {
      mismatch(v, field, "integer");
    }
  }

  void boolean(const ojson& v, std::string_view field, bool& out) {
    if (v.is_null()) return;
    if (!v.is_boolean()) return mismatch(v, field, "boolean");
    out = v.get<bool>();
  }

  // An optional value: null makes it absent again.
  void boolean(const ojson& v, std::string_view field, std::optional<bool>& out) {
    if (v.is_null()) return out.reset();
    bool b = false;
    // The plain bool argument selects the overload above, which reports a mismatch under the same
    // field name.
    boolean(v, field, b);
    // After a failure out keeps its earlier value instead of taking the placeholder false.
    if (!err) out = b;
  }

  // Takes integers as well as floats, so 4 and 4.5 are both fine; null makes the value absent
  // again.
  void number(const ojson& v, std::string_view field, std::optional<double>& out) {
    if (v.is_null()) return out.reset();
    if (!v.is_number()) return mismatch(v, field, "number");
    double d = v.get<double>();
    // JSON has no form for infinity or NaN, so a value let through here could not be written back:
    // writeIndented refuses it.
    if (!std::isfinite(d)) return mismatch(v, field, "number");
    out = d;
  }

  void integer(const ojson& v, std::string_view field, std::optional<int64_t>& out) {
    if (v.is_null()) return out.reset();
    int64_t n = 0;
    integer(v, field, n);
    if (!err) out = n;
  }

  // Replaces the list instead of adding to it, and clears it first, so null and a value of the
  // wrong type both leave it empty.
  void strings(const ojson& v, std::string_view field, std::vector<std::string>& out) {
    out.clear();
    if (v.is_null()) return;
    if (!v.is_array()) return mismatch(v, field, "list of strings");
    for (const ojson& e : v) {
      std::string s;
      // A null element leaves s empty but is still pushed: ["a", null] becomes "a" and "".
      text(e, field, s);
      out.push_back(std::move(s));
    }
  }

  // List has a null state that a plain vector lacks. Null leaves a default List here, while an
  // array, even an empty one, is assigned; nullableList looks at that state when writing.
  void strings(const ojson& v, std::string_view field, List<std::string>& out) {
    out = List<std::string>();
    if (v.is_null()) return;
    std::vector<std::string> items;
    strings(v, field, items);
    out = std::move(items);
  }

  void capacity(const ojson& v, std::optional<Capacity>& out) {
    if (v.is_null()) return out.reset();
    if (!v.is_object()) return mismatch(v, "capacity", "object");
    // Creates the section even for {}, so a section that is present but sets nothing stays
    // distinct from an absent one. encode keeps that difference.
    if (!out) out.emplace();
    for (const auto& [key, val] : v.items()) {
      // Tested at the top of the loop, so a failure in one key ends the walk before the next key
      // is read.
      if (err) return;
      if (key == "memoryPerSlotGB") {
        number(val, "capacity.memoryPerSlotGB", out->MemoryPerSlotGB);
      } else if (key == "reservedMemoryGB") {
        number(val, "capacity.reservedMemoryGB", out->ReservedMemoryGB);
      } else if (key == "diskPerSlotGB") {
        number(val, "capacity.diskPerSlotGB", out->DiskPerSlotGB);
      } else if (key == "reservedDiskGB") {
        number(val, "capacity.reservedDiskGB", out->ReservedDiskGB);
      } else if (key == "perfCoresPerSlot") {
        integer(val, "capacity.perfCoresPerSlot", out->PerfCoresPerSlot);
      } else if (key == "overcommit") {
        boolean(val, "capacity.overcommit", out->Overcommit);
      } else {
        unknown(key);
      }
    }
  }

  // Fields are named by their key without the entry's index, so a type error in the third pool
  // reads "pools.size", the same as in the first.
  void pool(const ojson& v, Pool& p) {
    if (v.is_null()) return;
    if (!v.is_object()) return mismatch(v, "pools", "object");
    for (const auto& [key, val] : v.items()) {
      if (err) return;
      if (key == "target") {
        text(val, "pools.target", p.Target);
      } else if (key == "targets") {
        strings(val, "pools.targets", p.Targets);
      } else if (key == "size") {
        integer(val, "pools.size", p.Size);
      } else if (key == "labels") {
        strings(val, "pools.labels", p.Labels);
      } else if (key == "runnerGroupId") {
        integer(val, "pools.runnerGroupId", p.RunnerGroupID);
      } else if (key == "watchRepos") {
        strings(val, "pools.watchRepos", p.WatchRepos);
      } else if (key == "publicTargets") {
        strings(val, "pools.publicTargets", p.PublicTargets);
      } else if (key == "allowRiskyTriggers") {
        strings(val, "pools.allowRiskyTriggers", p.AllowRiskyTriggers);
      } else {
        unknown(key);
      }
    }
  }

  void pools(const ojson& v, List<Pool>& out) {
    out = List<Pool>();
    if (v.is_null()) return;
    if (!v.is_array()) return mismatch(v, "pools", "list of pools");
    std::vector<Pool> items;
    for (const ojson& e : v) {
      if (err) return;
      // The entry is added before it is read, so a null element becomes a default Pool and the
      // entries after it keep their index in the file.
      pool(e, items.emplace_back());
    }
    out = std::move(items);
  }

  // Keys are matched exactly, letter case included. After a failure c may be partly filled, which
  // is why decode hands back the error and drops the struct.
  void config(const ojson& v, Config& c) {
    if (v.is_null()) return;
    if (!v.is_object()) return mismatch(v, "", "object");
    for (const auto& [key, val] : v.items()) {
      if (err) return;
      if (key == "listen") {
        text(val, key, c.Listen);
      } else if (key == "dataDir") {
        text(val, key, c.DataDir);
      } else if (key == "namePrefix") {
        text(val, key, c.NamePrefix);
      } else if (key == "adminToken") {
        text(val, key, c.AdminToken);
      } else if (key == "pollIntervalSeconds") {
        integer(val, key, c.PollSeconds);
      } else if (key == "offlineGraceSeconds") {
        integer(val, key, c.OfflineGrace);
      } else if (key == "pools") {
        pools(val, c.Pools);
      } else if (key == "allowPublicRepos") {
        boolean(val, key, c.AllowPublicRepos);
      } else if (key == "allowedHosts") {
        strings(val, key, c.AllowedHosts);
      } else if (key == "lanDashboard") {
        boolean(val, key, c.LANDashboard);
      } else if (key == "capacity") {
        capacity(val, c.Capacity);
      } else if (key == "bonjour") {
        boolean(val, key, c.Bonjour);
      } else if (key == "bonjourName") {
        text(val, key, c.BonjourName);
      } else {
        unknown(key);
      }
    }
  }
};

// Follows a parse to the key whose value it is in, for the error when the parse fails there.
class KeyTracker : public nlohmann::json_sax<ojson> {
 public:
  // Stays false when the second parse finds nothing wrong; SyntaxError then falls back to the
  // message it was given.
  bool failed = false;
  size_t failedAt = 0;  // bytes read when it failed
  std::string what;     // the parser's message

  // The keys of the values the parse is in, outermost first, joined with "."; after a value
  // ends, its key, so a string that ran on into the next key is still named.
  std::string path(bool& after) const {
    // In {"pools": [{"size": the root level holds "pools", the array level holds no key and the
    // inner object holds "size", which gives "pools.size".
    std::string out;
    after = false;
    for (const Level& l : stack_) {
      // Skips arrays and objects whose first key has not been read yet.
      if (l.key.empty() && !l.inValue) continue;
      if (!out.empty()) out += '.';
      out += l.key;
      // Overwritten at each level that counts, so the innermost one decides.
      after = !l.inValue;
    }
    return out;
  }

  bool null() override { return valueDone(); }
  bool boolean(bool) override { return valueDone(); }
  bool number_integer(number_integer_t) override { return valueDone(); }
  bool number_unsigned(number_unsigned_t) override { return valueDone(); }
  bool number_float(number_float_t, const string_t&) override { return valueDone(); }
  bool string(string_t&) override { return valueDone(); }
  bool binary(binary_t&) override { return valueDone(); }
  // The new level has no key until key() is called; the level below it stays marked as being in
  // its value.
  bool start_object(std::size_t) override {
    stack_.push_back({});
    return true;
  }
  // The parser reports a key only inside an object, so start_object has already pushed the level
  // used here.
  bool key(string_t& k) override {
    stack_.back().key = k;
    stack_.back().inValue = true;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    // The object was itself the value of the key one level down, so after the pop that key is
    // marked as ended. end_array does the same.
    return valueDone();
  }
  bool start_array(std::size_t) override {
    stack_.push_back({});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return valueDone();
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    failed = true;
    failedAt = position;
    what = ex.what();
    // Returning false ends the parse with the stack as it stood at the failure, which is what
    // path() then reads.
    return false;
  }

 private:
  struct Level {
    std::string key;       // an object's latest key; never set in an array
    bool inValue = false;  // the parse is in that key's value
  };

  bool valueDone() {
    // The stack is empty when the value is the document itself, which belongs to no key.
    if (!stack_.empty()) stack_.back().inValue = false;
    return true;
  }

  // One level per object or array that is still open.
  std::vector<Level> stack_;
};

// The parser's own words on what is wrong, without the bytes it read there ("last read: '...'").
std::string whatIsWrong(std::string_view what) {
  // Cuts the library's exception id from the front, such as "[json.exception.parse_error.101] ".
  if (size_t close = what.find("] "); close != std::string_view::npos)
    what.remove_prefix(close + 2);
  // The library's message goes on to quote the number as it stands in the file, so only the fixed
  // words are kept.
  if (what.starts_with("number overflow")) return "number overflow";
  if (size_t colon = what.find(": "); what.starts_with("parse error") && colon != what.npos) {
    what.remove_prefix(colon + 2);
  }
  constexpr std::string_view lastRead = "; last read: '";
  size_t read = what.find(lastRead);
  if (read == std::string_view::npos) return base::EscapeInvalidUTF8(what);
  // What the parser expected instead is one of its token names, never the file's bytes.
  static constexpr std::string_view kTokens[] = {
      "true literal",
      "false literal",
      "null literal",
      "string literal",
      "number literal",
      "'['",
      "'{'",
      "']'",
      "'}'",
      "':'",
      "','",
      "end of input",
      "'[', '{', or a literal",
  };
  // Drops the quoted bytes and what follows them; the loop puts the expectation back when it is
  // one of the known token names.
  std::string out(what.substr(0, read));
  for (std::string_view token : kTokens) {
    std::string tail = "'; expected " + std::string(token);
    // Compared with the very end of the message, where the library states what it expected, so
    // similar words inside the quoted bytes do not match.
    if (what.ends_with(tail)) {
      // Leaves out the leading quote mark, which closed the "last read" text that was cut.
      out += tail.substr(1);
      break;
    }
  }
  return base::EscapeInvalidUTF8(out);
}

// Where read bytes of data end, as the parser counts: a line feed begins a new line, every other
// byte is a column.
std::string lineColumn(std::string_view data, size_t read) {
  size_t line = 1, column = 0;
  for (size_t i = 0; i < read; ++i) {
    // The parser counts reading the end of input as one more byte, so read can pass the size of
    // data. The size test keeps the index in range, and that extra byte counts as a column.
    if (i < data.size() && data[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

ojson stringList(const std::vector<std::string>& v) {
  // Made an array from the start, so an empty vector is written as [] and not as null.
  ojson a = ojson::array();
  for (const std::string& s : v)
    a.push_back(s);
  return a;
}

// A default ojson is null, which the list readers in Decoder take back as a null list.
ojson nullableList(const List<std::string>& v) {
  return v.IsNull() ? ojson() : stringList(v);
}

// Indented output with the floats in the file's own number form; the rest is the library's.
base::Status writeIndented(std::string& out, const ojson& v, int depth) {
  // Two blanks per level; the caller has already written whatever stands before a value on its
  // line.
  auto indent = [&](int d) { out.append(static_cast<size_t>(2 * d), ' '); };
  switch (v.type()) {
    case ojson::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, val] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        // The replace handler writes a substitute character for invalid UTF-8, where the library's
        // default handler would throw.
        out += ojson(key).dump(-1, ' ', false, ojson::error_handler_t::replace);
        out += ": ";
        // A failure deep inside is passed straight up and leaves out half written; encode discards
        // it.
        if (auto st = writeIndented(out, val, depth + 1); !st) return st;
      }
      out += '\n';
      indent(depth);
      out += '}';
      return {};
    }
    case ojson::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += "[\n";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ",\n";
        indent(depth + 1);
        if (auto st = writeIndented(out, v[i], depth + 1); !st) return st;
      }
      out += '\n';
      indent(depth);
      out += ']';
      return {};
    }
    case ojson::value_t::number_float: {
      double d = v.get<double>();
      // The library's own dump would print null here, and reading that back would make the setting
      // absent without a word.
      if (!std::isfinite(d)) {
        return base::Fail(base::Errorf("json: unsupported value: {}", formatFloat(d)));
      }
      out += formatFloatJSON(d);
      return {};
    }
    default:
      out += v.dump(-1, ' ', false, ojson::error_handler_t::replace);
      return {};
  }
}

}  // namespace

base::Result<ojson> parseDocument(std::string_view data) {
  // The whole file is one value: a second document or anything else after it is refused.
  auto doc = base::ReadJSON<ojson>(
      data, {.maxBytes = base::JSONBytes(MaxFileSize), .maxNesting = MaxNesting});
  if (doc) return doc;
  // Depth has its own error with its own offset, so it is placed directly. The + 1 turns the
  // offset of a byte into the count of bytes read that lineColumn takes.
  if (const auto* deep = base::As<base::JSONTooDeep>(doc.error())) {
    return base::Fail(base::Errorf("{}: nested more than {} levels deep",
                                   lineColumn(data, deep->offset + 1), MaxNesting));
  }
  return base::Fail(SyntaxError(data, doc.error().Text(), true));
}

// Yields what the text says, with no defaults filled in and no ranges checked; Parse does both
// afterwards. A document that is just null gives a default Config.
base::Result<Config> decode(std::string_view data) {
  auto doc = parseDocument(data);
  if (!doc) return base::Fail(doc.error());
  Decoder d;
  Config cfg;
  d.config(*doc, cfg);
  if (d.err) return base::Fail(d.err);
  return cfg;
}

}  // namespace skeldrin::config::detail

namespace skeldrin::config {

// Parses data a second time, because the message of the first parse does not say which key it was
// in. Text after the first value counts as an error only when whole is true, so whole has to match
// how the first parse treated such text.
base::Error SyntaxError(std::string_view data, std::string_view parserMessage, bool whole) {
  detail::KeyTracker keys;
  (void)base::WalkJSON<detail::ojson>(data, &keys,
                                      {.maxBytes = base::JSONBytes(MaxFileSize),
                                       .maxNesting = MaxNesting,
                                       .firstValueOnly = !whole});
  // Prefers the tracker's own message, so that the words and the position describe the same
  // failure.
  std::string_view what = keys.failed ? std::string_view(keys.what) : parserMessage;
  std::string where;
  if (keys.failed) {
    where = detail::lineColumn(data, keys.failedAt);
  } else {
    size_t line = 1, column = 0;
    static const RE2 at(R"(at line (\d+), column (\d+):)");
    re2::StringPiece text(what.data(), what.size());
    (void)RE2::PartialMatch(text, at, &line, &column);
    where = fmt::format("line {}, column {}", line, column);
  }
  bool after = false;
  // A parse that breaks inside the value of "listen" is reported with key "listen"; one that
  // breaks after that value ended, with after key "listen".
  if (std::string key = keys.path(after); !key.empty()) {
    where += (after ? ", after key " : ", key ") + base::Quote(key);
  }
  return base::Error(fmt::format("{}: {}", where, detail::whatIsWrong(what)));
}

}  // namespace skeldrin::config

namespace skeldrin::config::detail {

// Works on a copy, so the caller's Config keeps its legacy fields.
Config forSave(const Config& cfg) {
  Config out = cfg;
  for (Pool& p : out.Pools) {
    std::string_view legacy = fleet::TrimSpace(p.Target);
    // Done before the public list is worked out, since legacyPublicTargets is given the finished
    // Targets. When both forms are set, Targets stands.
    if (!legacy.empty() && p.Targets.empty()) p.Targets = {std::string(legacy)};
    p.Target.clear();
    if (cfg.AllowPublicRepos) p.PublicTargets = legacyPublicTargets(p.Targets, p.PublicTargets);
  }
  // The flag's effect now sits in the pools' public lists; with it off, encode leaves the key out.
  out.AllowPublicRepos = false;
  return out;
}

// Keys appear in the order they are assigned here, because ojson keeps insertion order. Settings
// that are unset or empty are mostly left out, so the file does not fill up with values the user
// did not choose.
base::Result<std::string> encode(const Config& cfg) {
  ojson o;
  o["listen"] = cfg.Listen;
  o["dataDir"] = cfg.DataDir;
  o["namePrefix"] = cfg.NamePrefix;
  o["adminToken"] = cfg.AdminToken;
  o["pollIntervalSeconds"] = cfg.PollSeconds;
  o["offlineGraceSeconds"] = cfg.OfflineGrace;
  // A null list is written as null and an empty one as [], so reading the file back gives the same
  // state.
  if (cfg.Pools.IsNull()) {
    o["pools"] = nullptr;
  } else {
    ojson pools = ojson::array();
    for (const Pool& p : cfg.Pools) {
      ojson po;
      if (!p.Target.empty()) po["target"] = p.Target;
      if (!p.Targets.empty()) po["targets"] = stringList(p.Targets);
      po["size"] = p.Size;
      po["labels"] = nullableList(p.Labels);
      po["runnerGroupId"] = p.RunnerGroupID;
      po["watchRepos"] = nullableList(p.WatchRepos);
      if (!p.PublicTargets.empty()) po["publicTargets"] = stringList(p.PublicTargets);
      if (!p.AllowRiskyTriggers.empty()) {
        po["allowRiskyTriggers"] = stringList(p.AllowRiskyTriggers);
      }
      pools.push_back(std::move(po));
    }
    o["pools"] = std::move(pools);
  }
  if (cfg.AllowPublicRepos) o["allowPublicRepos"] = true;
  if (!cfg.AllowedHosts.empty()) o["allowedHosts"] = stringList(cfg.AllowedHosts);
  // Tests whether the value is set, not whether it is true: an explicit false has to be written,
  // because an unset one counts as on. The same goes for bonjour.
  if (cfg.LANDashboard) o["lanDashboard"] = *cfg.LANDashboard;
  if (cfg.Capacity) {
    const Capacity& c = *cfg.Capacity;
    // Starts as an object, so a section with nothing set is written as {} and is read back as
    // present.
    ojson co = ojson::object();
    if (c.MemoryPerSlotGB) co["memoryPerSlotGB"] = *c.MemoryPerSlotGB;
    if (c.ReservedMemoryGB) co["reservedMemoryGB"] = *c.ReservedMemoryGB;
    if (c.DiskPerSlotGB) co["diskPerSlotGB"] = *c.DiskPerSlotGB;
    if (c.ReservedDiskGB) co["reservedDiskGB"] = *c.ReservedDiskGB;
    if (c.PerfCoresPerSlot) co["perfCoresPerSlot"] = *c.PerfCoresPerSlot;
    if (c.Overcommit) co["overcommit"] = true;
    o["capacity"] = std::move(co);
  }
  if (cfg.Bonjour) o["bonjour"] = *cfg.Bonjour;
  if (!cfg.BonjourName.empty()) o["bonjourName"] = cfg.BonjourName;

  std::string out;
  if (auto st = writeIndented(out, o, 0); !st) return base::Fail(st.error());
  out += '\n';
  return out;
}

}  // namespace skeldrin::config::detail
