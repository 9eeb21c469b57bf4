/*
 * Checks the status document in both directions: the exact text written, and what the parser
 * accepts, defaults or refuses. FullStatus supplies a filled-in status that is compared with a
 * literal document and also sent through a round trip. The fixture pins the process's time zone
 * through TZ, because local times are printed with the machine's offset and the expected text
 * would otherwise depend on where the tests run. The remaining tests build small inputs of their
 * own for zone changes, broken UTF-8, lenient reading and error messages.
 */
#include "internal/fleet/status_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "internal/base/time.h"

namespace skeldrin::fleet {
namespace {

// A text that does not parse marks the test as failed but does not stop it; the zero time is
// returned in its place.
base::Time At(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::Time());
}

// Runs each test in a fixed local zone, so the daemon's local offsets are known.
class StatusJSON : public ::testing::Test {
 protected:
  // POSIX zone strings count hours west of Greenwich, so the minus sign means east: 10:00Z prints
  // as 12:00+02:00.
  void SetUp() override { SetZone("XST-2"); }  // UTC+2, no zone database needed
  void TearDown() override {
    // Puts TZ back as it was, removing it if it was not set before, so that later tests in the
    // process do not inherit this zone.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library takes up a changed TZ only after tzset, so it follows the restore here and the
    // change in SetZone.
    tzset();
  }
  void SetZone(const char* tz) {
    // Saves only on the first call. SetUp already calls this once, so a test that changes zone
    // again would otherwise record XST-2 as the original.
    if (!saved_) {
      saved_ = true;
      // Copied into a string before setenv runs, since the pointer from getenv may not survive a
      // change to the variable.
      if (const char* o = std::getenv("TZ")) old_ = o;
    }
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Kept apart from old_, because an empty old_ after saving means that TZ was not set at all.
  bool saved_ = false;
  std::optional<std::string> old_;
};

// The slots, pools, targets and events each pair an entry that has optional texts with one that
// lacks some or all of them, so one document shows such keys both written and left out.
Status FullStatus() {
  Status s;
  s.Host = "build-box";
  // The golden text spells the version out, so changing the Version constant means changing that
  // text too.
  s.Version = std::string(Version);
  s.StartedAt = At("2024-05-01T10:00:00Z");
  // The fraction is printed without trailing zeros, as 30.25 and not 30.250000000.
  s.Now = At("2024-05-01T10:05:30.25Z");
  s.Mode = Mode::Draining;
  s.Summary = {.Slots = 2,
               .Idle = 0,
               .Busy = 1,
               .Unhealthy = 1,
               .QueuedRuns = 3,
               .RunningRuns = 1,
               .JobsCompleted = 7,
               .Failures = 2};
  // The busy slot has a job but no error or retry time; the one in backoff has an error and a
  // retry time but no job. The -1 exit code also covers a negative integer.
  s.Slots = {
      Slot{.Name = "mac-web-1",
           .Pool = "acme/web",
           .RunnerName = "mac-web-1-a1b2",
           .RunnerID = 42,
           .State = SlotState::Busy,
           .StateSince = At("2024-05-01T10:01:00.123456789Z"),
           .PID = 4242,
           .CurrentJob = "build",
           .JobsCompleted = 7,
           .Incarnations = 8,
           .Failures = 0,
           .LastExitCode = 0,
           .LastError = "",
           .NextRetryAt = {}},
      Slot{.Name = "mac-web-2",
           .Pool = "acme/web",
           .RunnerName = "",
           .RunnerID = 0,
           .State = SlotState::Backoff,
           .StateSince = At("2024-05-01T10:04:00Z"),
           .PID = 0,
           .CurrentJob = "",
           .JobsCompleted = 0,
           .Incarnations = 2,
           .Failures = 2,
           .LastExitCode = -1,
           .LastError = "runner exited",
           .NextRetryAt = At("2024-05-01T10:06:00Z")},
  };
  s.Pools = {
      PoolStatus{.Target = "acme/web",
                 .Size = 2,
                 .Trust = "private",
                 .Runners = {RemoteRunner{.ID = 42,
                                          .Name = "mac-web-1-a1b2",
                                          .OS = "linux",
                                          .Status = "online",
                                          .Busy = true,
                                          .Labels = {"self-hosted", "skeldrin"},
                                          .Ours = true}},
                 .LastPolled = At("2024-05-01T10:05:00Z"),
                 .PollError = "HTTP 502"},
      PoolStatus{.Target = "org:acme",
                 .Size = 1,
                 .Trust = "private",
                 .Runners = {},
                 .LastPolled = {},
                 .PollError = ""},
  };
  // The second target sets only its name, so its counts and public flag appear as defaults while
  // its two texts disappear.
  s.Targets = {
      TargetStatus{.Target = "acme/web",
                   .Idle = 0,
                   .Busy = 1,
                   .Queued = 3,
                   .LastError = "refused",
                   .Public = true,
                   .PublicCheck = "ok"},
      TargetStatus{.Target = "org:acme"},
  };
  // The title shows that <, > and & are printed as they are and only the quotes are escaped. The
  // unset start time must come out as the zero time, not be dropped.
  s.Runs = {WorkflowRun{.ID = 9001,
                        .Repo = "acme/web",
                        .Name = "CI",
                        .Title = "Fix <it> & \"more\"",
                        .Branch = "main",
                        .Event = "push",
                        .Status = "queued",
                        .HTMLURL = "https://github.com/acme/web/actions/runs/9001",
                        .CreatedAt = At("2024-05-01T09:59:58Z"),
                        .RunStartedAt = {}}};
  // Sequence 2 comes before 1 on purpose of the data: the writer keeps the order it is given and
  // does not sort.
  s.Events = {
      Event{.Seq = 2,
            .Time = At("2024-05-01T10:04:00.5Z"),
            .Slot = "mac-web-2",
            .Kind = EventKind::Exited,
            .Message = "runner exited with code 1"},
      Event{.Seq = 1,
            .Time = At("2024-05-01T10:00:00Z"),
            .Slot = "",
            .Kind = EventKind::Drain,
            .Message = "draining"},
  };
  // DiskFreeBytes is the largest uint64, 2^64 - 1, which a signed reader would refuse; the round
  // trip therefore needs Uint for this field.
  s.Capacity.Host = {.Model = "ThinkStation",
                     .MemoryBytes = 68719476736,
                     .CPUCores = 16,
                     .PerformanceCores = 8,
                     .DiskFreeBytes = 18446744073709551615u,
                     .DiskTotalBytes = 1000000000000};
  s.Capacity.Budget = {.MemoryPerSlotBytes = 4294967296,
                       .ReservedMemoryBytes = 4294967296,
                       .DiskPerSlotBytes = 15000000000,
                       .ReservedDiskBytes = 20000000000,
                       .PerfCoresPerSlot = 2};
  s.Capacity.MaxSlots = 4;
  s.Capacity.LimitedBy = "cpu";
  // Listed as memory, cpu, disk, but std::map sorts its keys, so the document has cpu, disk,
  // memory.
  s.Capacity.PerResource = {{"memory", 15}, {"cpu", 4}, {"disk", 32}};
  s.Capacity.ConfiguredSlots = 3;
  s.Capacity.EffectiveSlots = 2;
  s.Capacity.Overcommit = true;
  s.Capacity.Warnings = {"parked 1 session"};
  s.DashboardURL = "http://127.0.0.1:8825/";
  s.LANURLs = {"http://192.168.1.5:8825/"};
  s.LANError = "listening on loopback only";
  return s;
}

// Compares the whole text byte for byte, so a moved key, added whitespace or a changed omission
// rule fails here. The pieces are adjacent raw literals that the compiler joins without
// separators.
TEST_F(StatusJSON, GoldenFullDocument) {
  const std::string want =
      R"({"host":"build-box","version":"0.3.0",)"
      R"("startedAt":"2024-05-01T12:00:00+02:00","now":"2024-05-01T12:05:30.25+02:00",)"
      R"("mode":"draining",)"
      R"("summary":{"slots":2,"idle":0,"busy":1,"unhealthy":1,"queuedRuns":3,"runningRuns":1,)"
      R"("jobsCompleted":7,"failures":2},)"
      R"("slots":[)"
      R"({"name":"mac-web-1","pool":"acme/web","runnerName":"mac-web-1-a1b2","runnerId":42,)"
      R"("state":"busy","stateSince":"2024-05-01T12:01:00.123456789+02:00","pid":4242,)"
      R"("currentJob":"build","jobsCompleted":7,"incarnations":8,"failures":0,"lastExitCode":0,)"
      R"("nextRetryAt":"0001-01-01T00:00:00Z"},)"
      R"({"name":"mac-web-2","pool":"acme/web","runnerName":"","runnerId":0,)"
      R"("state":"backoff","stateSince":"2024-05-01T12:04:00+02:00","pid":0,)"
      R"("jobsCompleted":0,"incarnations":2,"failures":2,"lastExitCode":-1,)"
      R"("lastError":"runner exited","nextRetryAt":"2024-05-01T12:06:00+02:00"}],)"
      R"("pools":[)"
      R"({"target":"acme/web","size":2,"trust":"private","runners":[)"
      R"({"id":42,"name":"mac-web-1-a1b2","os":"linux","status":"online","busy":true,)"
      R"("labels":["self-hosted","skeldrin"],"ours":true}],)"
      R"("lastPolled":"2024-05-01T12:05:00+02:00","pollError":"HTTP 502"},)"
      R"({"target":"org:acme","size":1,"trust":"private","runners":[],)"
      R"("lastPolled":"0001-01-01T00:00:00Z"}],)"
      R"("targets":[)"
      R"({"target":"acme/web","idle":0,"busy":1,"queued":3,"lastError":"refused","public":true,)"
      R"("publicCheck":"ok"},)"
      R"({"target":"org:acme","idle":0,"busy":0,"queued":0,"public":false}],)"
      R"("runs":[{"id":9001,"repo":"acme/web","name":"CI","title":"Fix <it> & \"more\"",)"
      R"("branch":"main","event":"push","status":"queued",)"
      R"("htmlUrl":"https://github.com/acme/web/actions/runs/9001",)"
      R"("createdAt":"2024-05-01T09:59:58Z","runStartedAt":"0001-01-01T00:00:00Z"}],)"
      R"("events":[)"
      R"({"seq":2,"time":"2024-05-01T12:04:00.5+02:00","slot":"mac-web-2","kind":"exited",)"
      R"("message":"runner exited with code 1"},)"
      R"({"seq":1,"time":"2024-05-01T12:00:00+02:00","kind":"drain","message":"draining"}],)"
      R"("capacity":{)"
      R"("host":{"model":"ThinkStation","memoryBytes":68719476736,"cpuCores":16,)"
      R"("performanceCores":8,"diskFreeBytes":18446744073709551615,"diskTotalBytes":1000000000000},)"
      R"("budget":{"memoryPerSlotBytes":4294967296,"reservedMemoryBytes":4294967296,)"
      R"("diskPerSlotBytes":15000000000,"reservedDiskBytes":20000000000,"perfCoresPerSlot":2},)"
      R"("maxSlots":4,"limitedBy":"cpu","perResource":{"cpu":4,"disk":32,"memory":15},)"
      R"("configuredSlots":3,"effectiveSlots":2,"overcommit":true,"warnings":["parked 1 session"]},)"
      R"("dashboardURL":"http://127.0.0.1:8825/","lanURLs":["http://192.168.1.5:8825/"],)"
      R"("lanError":"listening on loopback only"})";
  EXPECT_EQ(EncodeStatus(FullStatus()), want);
}

// Pins the difference between required and optional texts: host is written as "" while lanError is
// missing. The default mode prints as "active".
TEST_F(StatusJSON, EmptyDocumentHasEveryListAndZeroTimes) {
  const std::string want =
      R"({"host":"","version":"","startedAt":"0001-01-01T00:00:00Z","now":"0001-01-01T00:00:00Z",)"
      R"("mode":"active",)"
      R"("summary":{"slots":0,"idle":0,"busy":0,"unhealthy":0,"queuedRuns":0,"runningRuns":0,)"
      R"("jobsCompleted":0,"failures":0},)"
      R"("slots":[],"pools":[],"targets":[],"runs":[],"events":[],)"
      R"("capacity":{"host":{"model":"","memoryBytes":0,"cpuCores":0,"performanceCores":0,)"
      R"("diskFreeBytes":0,"diskTotalBytes":0},)"
      R"("budget":{"memoryPerSlotBytes":0,"reservedMemoryBytes":0,"diskPerSlotBytes":0,)"
      R"("reservedDiskBytes":0,"perfCoresPerSlot":0},)"
      R"("maxSlots":0,"limitedBy":"","perResource":{},"configuredSlots":0,"effectiveSlots":0,)"
      R"("overcommit":false,"warnings":[]},)"
      R"("dashboardURL":"","lanURLs":[]})";
  EXPECT_EQ(EncodeStatus(Status{}), want);
}

TEST_F(StatusJSON, LocalOffsetFollowsTheZone) {
  Status s;
  s.Now = At("2024-01-15T12:00:00Z");
  s.Runs = {WorkflowRun{.CreatedAt = At("2024-01-15T11:00:00.000000001Z")}};
  // West of Greenwich, so the offset is subtracted: 12:00 less 3:30 gives 08:30-03:30.
  SetZone("YST+3:30");  // UTC-3:30
  auto j = ToJSON(s);
  EXPECT_EQ(j["now"], "2024-01-15T08:30:00-03:30");
  // The run's time keeps UTC, and its single nanosecond, although the local zone has changed.
  EXPECT_EQ(j["runs"][0]["createdAt"], "2024-01-15T11:00:00.000000001Z");
  // Encodes the same status again to show that the offset is looked up when writing, not stored
  // with the time; an offset of zero prints as Z.
  SetZone("UTC0");
  EXPECT_EQ(ToJSON(s)["now"], "2024-01-15T12:00:00Z");
}

TEST_F(StatusJSON, InvalidUTF8IsReplacedNotThrown) {
  Status s;
  // The byte 0xFF can never occur in UTF-8. In the message below, 0xC3 opens a two-byte sequence
  // that 0x28 does not continue.
  s.Host = "host\xff";
  s.Events = {Event{.Seq = 1, .Kind = EventKind::Warning, .Message = "bad \xc3\x28 byte"}};
  std::string out;
  ASSERT_NO_THROW(out = EncodeStatus(s));
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_NE(out.find("\"host\":\"host\xEF\xBF\xBD\""), std::string::npos) << out;
  // The replaced text has to parse again; what comes back is the replacement, as the original byte
  // is gone.
  auto back = ParseStatus(out, kMaxStatusBytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->Host, "host\xEF\xBF\xBD");
}

TEST_F(StatusJSON, ParseReadsBackWhatWasWritten) {
  Status s = FullStatus();
  auto back = ParseStatus(EncodeStatus(s), kMaxStatusBytes);
  ASSERT_TRUE(back) << back.error();
  // The text carries +02:00 while the fixture was built from UTC, so the times have to match as
  // instants. Unset times return as the zero time and omitted texts as empty ones.
  EXPECT_EQ(*back, s);
}

TEST_F(StatusJSON, ParseIsLenient) {
  // Null lists, unknown keys, absent keys, early times and an offset other than ours.
  const std::string doc = R"({
    "host": "h", "mode": "drained", "extra": {"x": [1, 2]},
    "startedAt": "1999-12-31T23:59:59Z", "now": "2024-05-01T12:00:00+02:00",
    "slots": [{"name": "s-1", "state": "idle", "nextRetryAt": "0001-01-01T00:00:00Z",
               "stateSince": "0001-01-01T00:00:00Z", "unknown": true}, null],
    "pools": null, "targets": null, "runs": null, "events": null, "lanURLs": null,
    "capacity": {"perResource": {"cpu": 3}, "warnings": null, "host": null}
  })";
  auto s = ParseStatus(doc, kMaxStatusBytes);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->Host, "h");
  EXPECT_EQ(s->Mode, Mode::Drained);
  // The document gives 1999-12-31T23:59:59Z, one second before the cutoff, so it reads as unset.
  EXPECT_TRUE(s->StartedAt.IsZero());
  // 12:00 at +02:00 is the same instant as 10:00 UTC.
  EXPECT_EQ(s->Now, At("2024-05-01T10:00:00Z"));
  // The null element counts, so the list holds two slots; the assertion must stop the test here
  // because the next lines index into it.
  ASSERT_EQ(s->Slots.size(), 2u);
  EXPECT_EQ(s->Slots[0].Name, "s-1");
  EXPECT_EQ(s->Slots[0].State, SlotState::Idle);
  EXPECT_TRUE(s->Slots[0].NextRetryAt.IsZero());
  EXPECT_EQ(s->Slots[1], Slot{});
  EXPECT_TRUE(s->Pools.empty());
  EXPECT_TRUE(s->LANURLs.empty());
  // The null host beside perResource must not keep the rest of the capacity from being read.
  EXPECT_EQ(s->Capacity.PerResource, (std::map<std::string, int64_t>{{"cpu", 3}}));
}

TEST_F(StatusJSON, ParseRejectsWrongShapes) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // Each case gives a document and the full error text, path included. Values are not converted:
  // the string "12" is no integer and 1.5 is not cut to 1. In the events case the first element
  // lacks a kind and passes, so the error names index 1.
  const std::vector<Case> cases = {
      {R"([1])", "status: want object, got array"},
      {R"({"slots":[{"pid":"12"}]})", "slots[0].pid: want integer, got string"},
      {R"({"slots":[{"pid":1.5}]})", "slots[0].pid: want integer, got number"},
      {R"({"mode":"paused"})", R"(mode: unknown value "paused")"},
      {R"({"events":[{},{"kind":"boom"}]})", R"(events[1].kind: unknown value "boom")"},
      {R"({"now":"yesterday"})", R"(now: parse time "yesterday": not an RFC 3339 time)"},
      {R"({"capacity":{"host":{"memoryBytes":-1}}})",
       "capacity.host.memoryBytes: want unsigned integer, got number"},
      {R"({"pools":{}})", "pools: want array, got object"},
  };
  for (const auto& c : cases) {
    // Adds the document to a failure message, since the cases share the same assertions.
    SCOPED_TRACE(c.doc);
    auto s = ParseStatus(c.doc, kMaxStatusBytes);
    // Has to stop the test when parsing succeeds, because there would be no error for the next
    // line to read.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
  }
  // Cut off in the middle of a value, so it fails while the JSON is being read, before any field
  // is. Only part of the message is compared.
  auto broken = ParseStatus("{\"host\":", kMaxStatusBytes);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Text().find("unexpected end of input"), std::string::npos)
      << broken.error();
}

// Needs no fixture, as a target holds no times. An empty repo drops the key, while a set one comes
// last.
TEST(TargetJSON, RepoLeftOutForOrganisations) {
  EXPECT_EQ(ToJSON(Target{TargetKind::Org, "acme", ""}).dump(), R"({"kind":"org","owner":"acme"})");
  EXPECT_EQ(ToJSON(Target{TargetKind::Repo, "acme", "web"}).dump(),
            R"({"kind":"repo","owner":"acme","repo":"web"})");
}

}  // namespace
}  // namespace skeldrin::fleet
