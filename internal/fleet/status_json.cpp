/*
 * Turns a fleet status into JSON and reads such a document back. On the way out, one small writer
 * per struct returns an ordered object, ToJSON nests them into the whole document and EncodeStatus
 * prints it. On the way in, ParseStatus passes a single Reader through the matching read
 * functions; the Reader keeps the first failure and the path to it, and ParseStatus checks it once
 * at the end. Key names are spelled separately in writer and reader and must stay in step, since
 * the reader takes a key it cannot find as absent and reports nothing.
 */
#include "internal/fleet/status_json.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace skeldrin::fleet {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Gives the text with the machine's offset at that instant; the zero time still comes out as
// 0001-01-01T00:00:00Z.
ojson LocalTime(base::Time t) {
  return base::FormatRFC3339NanoLocal(t);
}
ojson UTCTime(base::Time t) {
  return base::FormatRFC3339Nano(t, 0);
}

// Starts from array() because a default-constructed value is null, so an empty vector would
// otherwise print as null instead of [].
ojson Strings(const std::vector<std::string>& v) {
  ojson a = ojson::array();
  for (const std::string& s : v)
    a.push_back(s);
  return a;
}

// Applies each to the elements in order and, like Strings, yields [] for an empty vector.
template <class T, class F>
ojson Array(const std::vector<T>& v, F each) {
  ojson a = ojson::array();
  for (const T& x : v)
    a.push_back(each(x));
  return a;
}

// Leaves the key out for an empty text. Reading back loses nothing, because an absent key leaves
// the field at its empty default.
void PutIfSet(ojson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// ordered_json prints keys in the order they are first assigned, so the order of these statements,
// as in the other writers, is the order in the document.
ojson RunnerJSON(const RemoteRunner& r) {
  ojson o;
  o["id"] = r.ID;
  o["name"] = r.Name;
  o["os"] = r.OS;
  o["status"] = r.Status;
  o["busy"] = r.Busy;
  o["labels"] = Strings(r.Labels);
  o["ours"] = r.Ours;
  return o;
}

ojson SlotJSON(const Slot& s) {
  ojson o;
  o["name"] = s.Name;
  o["pool"] = s.Pool;
  o["runnerName"] = s.RunnerName;
  o["runnerId"] = s.RunnerID;
  // This text must be one that ParseSlotState accepts, or ParseStatus fails on the written
  // document.
  o["state"] = ToString(s.State);
  o["stateSince"] = LocalTime(s.StateSince);
  o["pid"] = s.PID;
  PutIfSet(o, "currentJob", s.CurrentJob);
  o["jobsCompleted"] = s.JobsCompleted;
  o["incarnations"] = s.Incarnations;
  o["failures"] = s.Failures;
  o["lastExitCode"] = s.LastExitCode;
  PutIfSet(o, "lastError", s.LastError);
  // Written even when no retry is set; the zero time then stands for unset.
  o["nextRetryAt"] = LocalTime(s.NextRetryAt);
  return o;
}

ojson PoolJSON(const PoolStatus& p) {
  ojson o;
  o["target"] = p.Target;
  o["size"] = p.Size;
  o["trust"] = p.Trust;
  o["runners"] = Array(p.Runners, RunnerJSON);
  o["lastPolled"] = LocalTime(p.LastPolled);
  PutIfSet(o, "pollError", p.PollError);
  return o;
}

ojson TargetStatusJSON(const TargetStatus& t) {
  ojson o;
  o["target"] = t.Target;
  o["idle"] = t.Idle;
  o["busy"] = t.Busy;
  o["queued"] = t.Queued;
  PutIfSet(o, "lastError", t.LastError);
  o["public"] = t.Public;
  PutIfSet(o, "publicCheck", t.PublicCheck);
  return o;
}

ojson RunJSON(const WorkflowRun& r) {
  ojson o;
  o["id"] = r.ID;
  o["repo"] = r.Repo;
  o["name"] = r.Name;
  o["title"] = r.Title;
  o["branch"] = r.Branch;
  o["event"] = r.Event;
  o["status"] = r.Status;
  o["htmlUrl"] = r.HTMLURL;
  // Run times use UTC whatever the local zone is, unlike the other times in the document.
  o["createdAt"] = UTCTime(r.CreatedAt);
  o["runStartedAt"] = UTCTime(r.RunStartedAt);
  return o;
}

ojson EventJSON(const Event& e) {
  ojson o;
  o["seq"] = e.Seq;
  o["time"] = LocalTime(e.Time);
  PutIfSet(o, "slot", e.Slot);
  o["kind"] = ToString(e.Kind);
  o["message"] = e.Message;
  return o;
}

// Builds the nested objects first and moves them in afterwards, so their place in the output comes
// from the assignments to o, not from the order they are built in.
ojson CapacityJSON(const CapacityStatus& c) {
  ojson host;
  host["model"] = c.Host.Model;
  host["memoryBytes"] = c.Host.MemoryBytes;
  host["cpuCores"] = c.Host.CPUCores;
  host["performanceCores"] = c.Host.PerformanceCores;
  host["diskFreeBytes"] = c.Host.DiskFreeBytes;
  host["diskTotalBytes"] = c.Host.DiskTotalBytes;
  ojson budget;
  budget["memoryPerSlotBytes"] = c.Budget.MemoryPerSlotBytes;
  budget["reservedMemoryBytes"] = c.Budget.ReservedMemoryBytes;
  budget["diskPerSlotBytes"] = c.Budget.DiskPerSlotBytes;
  budget["reservedDiskBytes"] = c.Budget.ReservedDiskBytes;
  budget["perfCoresPerSlot"] = c.Budget.PerfCoresPerSlot;
  // Made an object explicitly so that an empty map prints {} rather than null.
  ojson per = ojson::object();
  for (const auto& [k, v] : c.PerResource)
    per[k] = v;  // std::map: sorted keys
  ojson o;
  o["host"] = std::move(host);
  o["budget"] = std::move(budget);
  o["maxSlots"] = c.MaxSlots;
  o["limitedBy"] = c.LimitedBy;
  o["perResource"] = std::move(per);
  o["configuredSlots"] = c.ConfiguredSlots;
  o["effectiveSlots"] = c.EffectiveSlots;
  o["overcommit"] = c.Overcommit;
  o["warnings"] = Strings(c.Warnings);
  return o;
}

// Reads the fields of one object. The first failure is kept and every later read is skipped;
// where tells which field failed.
class Reader {
 public:
  // Stays empty until the first failure; callers must test it before using anything that was read.
  base::Error err;

  // Runs fn on obj[key] when it is present and not null, with the field's path in messages.
  template <class F>
  void Field(const json& obj, const char* key, F fn) {
    // After a failure nothing more is read, so outputs keep whatever they held and the message
    // still names the first bad field.
    if (err) return;
    auto it = obj.find(key);
    // Absent and null both leave the output untouched, so callers pass in fields that already hold
    // their defaults.
    if (it == obj.end() || it->is_null()) return;
    size_t mark = where_.size();
    // The dot goes in only below the top level: "slots" stays bare, while "pid" inside slots[0]
    // gives "slots[0].pid".
    where_ += where_.empty() ? key : std::string(".") + key;
    fn(*it);
    // Cuts the path back to its length before this field, so the next sibling starts from the same
    // parent. An error is unaffected, as Fail has already put the path into its text.
    where_.resize(mark);
  }

  void Text(const json& obj, const char* key, std::string& out) {
    Field(obj, key, [&](const json& v) {
      if (!v.is_string()) return Mismatch(v, "string");
      out = v.get<std::string>();
    });
  }

  void Bool(const json& obj, const char* key, bool& out) {
    Field(obj, key, [&](const json& v) {
      if (!v.is_boolean()) return Mismatch(v, "boolean");
      out = v.get<bool>();
    });
  }

  void Int(const json& obj, const char* key, int64_t& out) {
    Field(obj, key, [&](const json& v) { ReadInt(v, out); });
  }

  void Uint(const json& obj, const char* key, uint64_t& out) {
    Field(obj, key, [&](const json& v) {
      // The JSON parser stores non-negative integers as unsigned, so the full range up to
      // 18446744073709551615 passes here unchanged.
      if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
      } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        out = static_cast<uint64_t>(v.get<int64_t>());
      } else {
        Mismatch(v, "unsigned integer");
      }
    });
  }

  void Time(const json& obj, const char* key, base::Time& out) {
    Field(obj, key, [&](const json& v) {
      if (!v.is_string()) return Mismatch(v, "time");
      std::string s = v.get<std::string>();
      auto t = base::ParseRFC3339(s);
      if (t) {
        // Compares instants, not the written year: 2000-01-01T00:00:00+02:00 is 22:00 UTC the day
        // before and reads as zero, while 2000-01-01T00:00:00Z itself is kept.
        out = *t < kAbsentBefore ? base::Time() : *t;
      } else if (YearBefore2000(s)) {
        out = base::Time();  // readers treat such early times as unset
      } else {
        Fail(t.error().Text());
      }
    });
  }

  // The parse function decides which names are known. An unknown name is an error, not a fallback
  // to the default, and out keeps its old value.
  template <class E>
  void Enum(const json& obj, const char* key, E& out, std::optional<E> (*parse)(std::string_view)) {
    Field(obj, key, [&](const json& v) {
      if (!v.is_string()) return Mismatch(v, "string");
      std::string s = v.get<std::string>();
      std::optional<E> e = parse(s);
      if (!e) return Fail("unknown value " + base::Quote(s));
      out = *e;
    });
  }

  // Each element of an array, or nothing for null.
  template <class F>
  void List(const json& obj, const char* key, F each) {
    Field(obj, key, [&](const json& v) {
      if (!v.is_array()) return Mismatch(v, "array");
      // Stops at the first failure; otherwise callers that append a record per element would go on
      // adding blank ones.
      for (size_t i = 0; i < v.size() && !err; ++i) {
        size_t mark = where_.size();
        // Adds the index without a dot, so a field of the second event reads as "events[1].kind".
        where_ += fmt::format("[{}]", i);
        each(v[i]);
        where_.resize(mark);
      }
    });
  }

  template <class F>
  void Object(const json& obj, const char* key, F fn) {
    Field(obj, key, [&](const json& v) {
      if (!v.is_object()) return Mismatch(v, "object");
      fn(v);
    });
  }

  void Strings(const json& obj, const char* key, std::vector<std::string>& out) {
    // Clears first, so null or an absent key gives an empty list, where the scalar readers leave
    // the old value. A null element inside the array is still refused as not a string.
    out.clear();
    List(obj, key, [&](const json& v) {
      if (!v.is_string()) return Mismatch(v, "string");
      out.push_back(v.get<std::string>());
    });
  }

  // Takes the value itself rather than a key, so that Int and the perResource loop share one range
  // check.
  void ReadInt(const json& v, int64_t& out) {
    if (v.is_number_unsigned()) {
      // Without this check 9223372036854775808, one past the int64 maximum, would turn negative in
      // the cast.
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Mismatch(v, "integer");
      }
      out = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      out = v.get<int64_t>();
    } else {
      Mismatch(v, "integer");
    }
  }

  // For list elements that are records: requires an object (null gives the zero record).
  template <class F>
  void Record(const json& v, F fn) {
    static const json empty = json::object();
    // A null element runs fn on an object with no keys, so it still yields one default record and
    // later elements keep their positions.
    if (v.is_null()) return fn(empty);
    if (!v.is_object()) return Mismatch(v, "object");
    fn(v);
  }

  void Fail(const std::string& why) {
    // Later calls change nothing once err is set. With an empty path the message starts with
    // "status", as no field is being read.
    if (!err) err = base::Errorf("{}: {}", where_.empty() ? "status" : where_, why);
  }

 private:
  // Seconds from the Unix epoch to 2000-01-01T00:00:00Z, scaled to nanoseconds; the product fits
  // in int64.
  static constexpr int64_t kYear2000Nanos = 946684800LL * 1000000000LL;
  inline static const base::Time kAbsentBefore = base::Time::FromUnixNano(kYear2000Nanos);

  // Looks at the first four characters only. "1999-..." builds up 1, 19, 199, 1999 and returns
  // true; "yesterday" stops at its first letter, so its parse error is reported.
  static bool YearBefore2000(const std::string& s) {
    if (s.size() < 4) return false;
    int y = 0;
    for (size_t i = 0; i < 4; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      y = y * 10 + (s[i] - '0');
    }
    return y < 2000;
  }

  void Mismatch(const json& v, const char* want) {
    // type_name says "number" for integers and fractions alike, so 1.5 in an integer field reads
    // "want integer, got number".
    Fail(fmt::format("want {}, got {}", want, v.type_name()));
  }

  // Path of the field being read, empty between top-level fields. Field and List each restore the
  // length they found.
  std::string where_;
};

// Like the other read functions, returns a record even after a failure; it may be only partly
// filled and is usable only if r.err is empty.
RemoteRunner ReadRunner(Reader& r, const json& o) {
  RemoteRunner x;
  r.Int(o, "id", x.ID);
  r.Text(o, "name", x.Name);
  r.Text(o, "os", x.OS);
  r.Text(o, "status", x.Status);
  r.Bool(o, "busy", x.Busy);
  r.Strings(o, "labels", x.Labels);
  r.Bool(o, "ours", x.Ours);
  return x;
}

Slot ReadSlot(Reader& r, const json& o) {
  Slot x;
  r.Text(o, "name", x.Name);
  r.Text(o, "pool", x.Pool);
  r.Text(o, "runnerName", x.RunnerName);
  r.Int(o, "runnerId", x.RunnerID);
  r.Enum(o, "state", x.State, ParseSlotState);
  r.Time(o, "stateSince", x.StateSince);
  r.Int(o, "pid", x.PID);
  r.Text(o, "currentJob", x.CurrentJob);
  r.Int(o, "jobsCompleted", x.JobsCompleted);
  r.Int(o, "incarnations", x.Incarnations);
  r.Int(o, "failures", x.Failures);
  r.Int(o, "lastExitCode", x.LastExitCode);
  r.Text(o, "lastError", x.LastError);
  r.Time(o, "nextRetryAt", x.NextRetryAt);
  return x;
}

PoolStatus ReadPool(Reader& r, const json& o) {
  PoolStatus x;
  r.Text(o, "target", x.Target);
  r.Int(o, "size", x.Size);
  r.Text(o, "trust", x.Trust);
  r.List(o, "runners", [&](const json& v) {
    r.Record(v, [&](const json& e) { x.Runners.push_back(ReadRunner(r, e)); });
  });
  r.Time(o, "lastPolled", x.LastPolled);
  r.Text(o, "pollError", x.PollError);
  return x;
}

TargetStatus ReadTargetStatus(Reader& r, const json& o) {
  TargetStatus x;
  r.Text(o, "target", x.Target);
  r.Int(o, "idle", x.Idle);
  r.Int(o, "busy", x.Busy);
  r.Int(o, "queued", x.Queued);
  r.Text(o, "lastError", x.LastError);
  r.Bool(o, "public", x.Public);
  r.Text(o, "publicCheck", x.PublicCheck);
  return x;
}

WorkflowRun ReadRun(Reader& r, const json& o) {
  WorkflowRun x;
  r.Int(o, "id", x.ID);
  r.Text(o, "repo", x.Repo);
  r.Text(o, "name", x.Name);
  r.Text(o, "title", x.Title);
  r.Text(o, "branch", x.Branch);
  r.Text(o, "event", x.Event);
  r.Text(o, "status", x.Status);
  r.Text(o, "htmlUrl", x.HTMLURL);
  r.Time(o, "createdAt", x.CreatedAt);
  r.Time(o, "runStartedAt", x.RunStartedAt);
  return x;
}

Event ReadEvent(Reader& r, const json& o) {
  Event x;
  r.Int(o, "seq", x.Seq);
  r.Time(o, "time", x.Time);
  r.Text(o, "slot", x.Slot);
  r.Enum(o, "kind", x.Kind, ParseEventKind);
  r.Text(o, "message", x.Message);
  return x;
}

// The inner objects are optional: when host or budget is null or absent, its lambda never runs and
// the defaults stay.
CapacityStatus ReadCapacity(Reader& r, const json& o) {
  CapacityStatus x;
  r.Object(o, "host", [&](const json& h) {
    r.Text(h, "model", x.Host.Model);
    r.Uint(h, "memoryBytes", x.Host.MemoryBytes);
    r.Int(h, "cpuCores", x.Host.CPUCores);
    r.Int(h, "performanceCores", x.Host.PerformanceCores);
    r.Uint(h, "diskFreeBytes", x.Host.DiskFreeBytes);
    r.Uint(h, "diskTotalBytes", x.Host.DiskTotalBytes);
  });
  r.Object(o, "budget", [&](const json& b) {
    r.Uint(b, "memoryPerSlotBytes", x.Budget.MemoryPerSlotBytes);
    r.Uint(b, "reservedMemoryBytes", x.Budget.ReservedMemoryBytes);
    r.Uint(b, "diskPerSlotBytes", x.Budget.DiskPerSlotBytes);
    r.Uint(b, "reservedDiskBytes", x.Budget.ReservedDiskBytes);
    r.Int(b, "perfCoresPerSlot", x.Budget.PerfCoresPerSlot);
  });
  r.Int(o, "maxSlots", x.MaxSlots);
  r.Text(o, "limitedBy", x.LimitedBy);
  r.Object(o, "perResource", [&](const json& per) {
    // The keys here are data, not fixed names, so the loop takes whatever the object holds.
    for (const auto& [k, v] : per.items()) {
      // Field would skip a null and leave n at 0, which would then be stored as a real entry;
      // skipping here keeps the key out of the map.
      if (v.is_null()) continue;
      int64_t n = 0;
      // Goes through Field rather than calling ReadInt directly so that an error names the
      // resource, as in "capacity.perResource.cpu".
      r.Field(per, k.c_str(), [&](const json& f) { r.ReadInt(f, n); });
      x.PerResource[k] = n;
    }
  });
  r.Int(o, "configuredSlots", x.ConfiguredSlots);
  r.Int(o, "effectiveSlots", x.EffectiveSlots);
  r.Bool(o, "overcommit", x.Overcommit);
  r.Strings(o, "warnings", x.Warnings);
  return x;
}

}  // namespace

ojson ToJSON(const Target& t) {
  ojson o;
  o["kind"] = ToString(t.Kind);
  o["owner"] = t.Owner;
  PutIfSet(o, "repo", t.Repo);
  return o;
}

ojson ToJSON(const Status& s) {
  ojson summary;
  summary["slots"] = s.Summary.Slots;
  summary["idle"] = s.Summary.Idle;
  summary["busy"] = s.Summary.Busy;
  summary["unhealthy"] = s.Summary.Unhealthy;
  summary["queuedRuns"] = s.Summary.QueuedRuns;
  summary["runningRuns"] = s.Summary.RunningRuns;
  summary["jobsCompleted"] = s.Summary.JobsCompleted;
  summary["failures"] = s.Summary.Failures;

  ojson o;
  o["host"] = s.Host;
  o["version"] = s.Version;
  o["startedAt"] = LocalTime(s.StartedAt);
  o["now"] = LocalTime(s.Now);
  o["mode"] = ToString(s.Mode);
  o["summary"] = std::move(summary);
  o["slots"] = Array(s.Slots, SlotJSON);
  o["pools"] = Array(s.Pools, PoolJSON);
  o["targets"] = Array(s.Targets, TargetStatusJSON);
  o["runs"] = Array(s.Runs, RunJSON);
  o["events"] = Array(s.Events, EventJSON);
  o["capacity"] = CapacityJSON(s.Capacity);
  o["dashboardURL"] = s.DashboardURL;
  o["lanURLs"] = Strings(s.LANURLs);
  PutIfSet(o, "lanError", s.LANError);
  return o;
}

std::string EncodeStatus(const Status& s) {
  return ToJSON(s).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

base::Result<Status> ParseStatus(std::string_view text, size_t maxBytes) {
  auto read = base::ReadJSON(text, {.maxBytes = base::JSONBytes(maxBytes)});
  if (!read) return base::Fail(read.error());
  const json& doc = *read;
  // Checked before any field is read, because the Reader looks up keys and needs an object at the
  // top.
  if (!doc.is_object()) {
    return base::Fail(base::Errorf("status: want object, got {}", doc.type_name()));
  }
  Reader r;
  Status s;
  r.Text(doc, "host", s.Host);
  r.Text(doc, "version", s.Version);
  r.Time(doc, "startedAt", s.StartedAt);
  r.Time(doc, "now", s.Now);
  r.Enum(doc, "mode", s.Mode, ParseMode);
  r.Object(doc, "summary", [&](const json& o) {
    r.Int(o, "slots", s.Summary.Slots);
    r.Int(o, "idle", s.Summary.Idle);
    r.Int(o, "busy", s.Summary.Busy);
    r.Int(o, "unhealthy", s.Summary.Unhealthy);
    r.Int(o, "queuedRuns", s.Summary.QueuedRuns);
    r.Int(o, "runningRuns", s.Summary.RunningRuns);
    r.Int(o, "jobsCompleted", s.Summary.JobsCompleted);
    r.Int(o, "failures", s.Summary.Failures);
  });
  r.List(doc, "slots", [&](const json& v) {
    // List supplies the index for error paths and Record handles null elements, so each lambda
    // only has to append.
    r.Record(v, [&](const json& o) { s.Slots.push_back(ReadSlot(r, o)); });
  });
  r.List(doc, "pools", [&](const json& v) {
    r.Record(v, [&](const json& o) { s.Pools.push_back(ReadPool(r, o)); });
  });
  r.List(doc, "targets", [&](const json& v) {
    r.Record(v, [&](const json& o) { s.Targets.push_back(ReadTargetStatus(r, o)); });
  });
  r.List(doc, "runs", [&](const json& v) {
    r.Record(v, [&](const json& o) { s.Runs.push_back(ReadRun(r, o)); });
  });
  r.List(doc, "events", [&](const json& v) {
    r.Record(v, [&](const json& o) { s.Events.push_back(ReadEvent(r, o)); });
  });
  r.Object(doc, "capacity", [&](const json& o) { s.Capacity = ReadCapacity(r, o); });
  r.Text(doc, "dashboardURL", s.DashboardURL);
  r.Strings(doc, "lanURLs", s.LANURLs);
  r.Text(doc, "lanError", s.LANError);
  // The one check for all the reads above; a partly filled s is dropped rather than returned.
  if (r.err) return base::Fail(r.err);
  return s;
}

}  // namespace skeldrin::fleet
