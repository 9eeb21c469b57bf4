/*
 * Checks what Status::decode makes of the daemon's snapshots: whole documents against Status
 * values built in code, single fields through small bodies put together on the spot, and wrong
 * input against the exact error kind, path and text. The whole-document tests lean on the records'
 * defaulted equality, so a field added to a record joins the comparison without a change to the
 * tests. The remaining tests cover the enumeration tables, the web address rule, the encoding of
 * Summary and the identity of a target.
 */
#include "SkeldrinCore/status/records.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <algorithm>
#include <limits>
#include <ostream>
#include <utility>

#include "SkeldrinCore/status/display.h"

#include "SkeldrinCore/status/testing/printers.h"
#include "tests/support/json/nesting.h"

namespace skeldrin::app {

namespace {

// STATUS_TESTDATA must be a string literal macro, since it is joined to "/" at compile time. A
// file that cannot be opened is recorded as a failure without stopping the test; the bytes
// returned are then empty, so the decode that follows fails too.
QByteArray testdata(const char* name) {
  QFile f(QStringLiteral(STATUS_TESTDATA "/") + QLatin1String(name));
  if (!f.open(QIODevice::ReadOnly)) ADD_FAILURE() << "cannot read " << f.fileName().toStdString();
  return f.readAll();
}

// The expected times all fall on one day in UTC, so only the time of day is passed.
QDateTime utcAt(int h, int mi, int s, int ms = 0) {
  return QDateTime(QDate(2024, 5, 1), QTime(h, mi, s, ms), Qt::UTC);
}

// The value full.json must decode to, field for field; a change in that document needs its
// counterpart here. Members left out of the initialisers are expected at their defaults, so
// ci-web-3, for one, has an empty pool, pid 0 and no current job.
Status fullStatus() {
  Status s;
  s.host = "build-box";
  s.version = "0.3.0";
  s.startedAt = utcAt(7, 58, 12, 123);
  s.now = utcAt(8, 15, 0, 500);
  // Positional, in member order: slots, idle, busy, unhealthy, queuedRuns, runningRuns,
  // jobsCompleted, failures. The totals fit the three slots below: 40 + 1 jobs completed and 1 + 3
  // failures.
  s.summary = Summary{3, 1, 1, 1, 2, 1, 41, 4};
  s.slots = {
      Slot{.name = "ci-web-1",
           .pool = "acme/web",
           .runnerName = "ci-web-1-7f3a",
           .runnerId = 1201,
           .state = SlotState::busy,
           .stateSince = utcAt(8, 12, 30),
           .pid = 48211,
           .currentJob = "build (ubuntu)",
           .jobsCompleted = 40,
           .incarnations = 41},
      Slot{.name = "ci-web-2",
           .pool = "acme/web",
           .runnerName = "ci-web-2-0b11",
           .runnerId = 1202,
           .state = SlotState::idle,
           .stateSince = utcAt(8, 0, 1, 250),
           .pid = 48230,
           .jobsCompleted = 1,
           .incarnations = 2,
           .failures = 1,
           .lastExitCode = 1,
           .lastError = "runner exited with code 1"},
      Slot{.name = "ci-web-3",
           .state = SlotState::backoff,
           .stateSince = utcAt(8, 14, 0),
           .incarnations = 3,
           .failures = 3,
           .lastExitCode = 3,
           .lastError = "generate JIT config: github POST "
                        "/repos/acme/web/actions/runners/generate-jitconfig: HTTP 502: Bad Gateway",
           .nextRetryAt = utcAt(8, 16, 0)},
  };
  // The runners are positional as well: id, name, os, status, busy, labels, ours. The second one
  // has both flags false and no labels, so the opposite values are covered too.
  s.pools = {PoolStatus{
      .target = "acme/web",
      .size = 3,
      .runners = {RemoteRunner{1201,
                               "ci-web-1-7f3a",
                               "Linux",
                               "online",
                               true,
                               {"self-hosted", "Linux", "skeldrin"},
                               true},
                  RemoteRunner{77, "someone-else", "Windows", "offline", false, {}, false}},
      .lastPolled = utcAt(8, 14, 55, 750),
      .pollError = "github GET /repos/acme/web/actions/runners: HTTP 500: oops"}};
  // The two runs differ in what may be absent: the queued one has an empty address and no start
  // time. The first id is too large for a double to hold exactly, so a lossy reading would fail
  // this comparison as well.
  s.runs = {WorkflowRun{9007199254740993, "acme/web", "CI", "Fix the flaky test", "main", "push",
                        "in_progress", "https://github.com/acme/web/actions/runs/9007199254740993",
                        utcAt(8, 10, 0), utcAt(8, 10, 4)},
            WorkflowRun{5, "acme/web", "Nightly", "Nightly", "main", "schedule", "queued", "",
                        utcAt(8, 11, 0), std::nullopt}};
  // The list keeps the order of the document, here sequence 12 before 11. The second event belongs
  // to no slot, which is none and not an empty text.
  s.events = {Event{12, utcAt(8, 14, 0), "ci-web-3", "error", "generate JIT config failed"},
              Event{11, utcAt(7, 58, 12, 200), std::nullopt, "resume", "fleet active"}};
  s.mode = DaemonMode::active;
  s.modeText = "active";
  s.capacity = Capacity{.maxSlots = 4,
                        .limitedBy = "cpu",
                        .host = CapacityHost{34359738368, 250000000000, 1000204886016},
                        .configuredSlots = 3,
                        .effectiveSlots = 3,
                        .warnings = {"disk is nearly full"}};
  s.dashboardURL = "http://127.0.0.1:8825/";
  s.lanURLs = {"http://build-box.local:8825/", "http://192.168.1.20:8825/"};
  s.lanError = "listening on loopback only";
  // The target keeps the capitals it was sent with; only id() lowers them.
  s.targets = std::vector{TargetStatus{"Acme/Web", 1, 1, 2, "rate limited"}};
  return s;
}

// One record in each list with nothing but defaults, as an object whose keys carry no values
// decodes. The plan needs maxSlots 1, because decode drops a plan with fewer and capacity would
// then be none.
Status nestedNullsStatus() {
  Status s;
  s.slots = {Slot{}};
  s.pools = {PoolStatus{.runners = {RemoteRunner{}}}};
  s.targets = std::vector{TargetStatus{}};
  s.runs = {WorkflowRun{}};
  s.events = {Event{}};
  s.capacity = Capacity{.maxSlots = 1};
  return s;
}

// Expected values for input that is unusual but accepted. "Draining" with a capital is no known
// mode, so it reads as active while the text survives in modeText. The three slots set no state
// and are therefore expected as unknown.
Status oddStatus() {
  Status s;
  s.mode = DaemonMode::active;
  s.modeText = "Draining";
  s.summary = Summary{.slots = 2, .idle = 1, .busy = -1};
  s.slots = {Slot{.name = "a", .runnerId = std::numeric_limits<qint64>::max()},
             Slot{.name = "b", .lastExitCode = -1}, Slot{.name = "c"}};
  s.pools = {PoolStatus{.target = "org:acme"}};
  // An optional that holds an empty list, which compares unequal to one that holds nothing.
  s.targets = std::vector<TargetStatus>{};
  s.events = {Event{.seq = 1, .kind = "network", .message = "advertising"}};
  return s;
}

TEST(StatusDecode, GoldenDocuments) {
  struct Case {
    const char* file;
    Status want;
  };
  const Case cases[] = {
      // Everything the daemon writes, the keys the app ignores included.
      {"full.json", fullStatus()},
      {"empty.json", Status{}},
      {"nulls.json", Status{}},
      {"nested-nulls.json", nestedNullsStatus()},
      // Unknown keys, states and modes, empty texts, integral numbers in other spellings, an
      // empty target list, a plan without slots.
      {"odd.json", oddStatus()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = Status::decode(testdata(c.file));
    // What follows << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value. Other tests below rely on the same.
    ASSERT_TRUE(got.has_value()) << got.error().description().toStdString();
    EXPECT_EQ(*got, c.want);
  }
}

// The daemon's status is read under the one nesting bound: unknown keys nested within it are
// passed over, a document nested past it is refused before it is built.
TEST(StatusDecode, HoldsTheNestingBoundOverGeneratedDocuments) {
  // Sorts a result into the three outcomes the shared check works with. A refusal for depth is
  // recognised by its wording, so rewording that message turns TooDeep into Other and fails the
  // test.
  const auto read = [](const std::string& text) {
    auto got = Status::decode(QByteArray::fromStdString(text));
    if (got) return testsupport::json::Outcome::Read;
    return got.error().message.contains(u"nested more than 64 levels deep")
               ? testsupport::json::Outcome::TooDeep
               : testsupport::json::Outcome::Other;
  };
  constexpr uint64_t kSeed = 3104;
  const auto failure = testsupport::json::HoldsNestingBound(read, 64, kSeed, 150);
  // The text is dereferenced only on failure, when the optional does hold one.
  EXPECT_FALSE(failure) << *failure;
}

// No key is required, so an empty object is a valid snapshot. Optional members stay none, while
// summary, a plain member, is present with eight zeros.
TEST(StatusDecode, EmptyObjectHasNoOptionalParts) {
  auto got = Status::decode("{}");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->mode, std::nullopt);
  EXPECT_EQ(got->capacity, std::nullopt);
  EXPECT_EQ(got->targets, std::nullopt);
  EXPECT_EQ(got->dashboardURL, std::nullopt);
  EXPECT_EQ(got->summary, Summary{});
}

TEST(StatusDecode, ModeAndStateTextsNeverFail) {
  struct Case {
    const char* mode;  // JSON
    std::optional<DaemonMode> want;
  };
  // Matching is by exact text: "Draining" and the empty text are as unknown as "paused", and all
  // three give active. Null counts as absent, so there is no mode at all.
  const Case modes[] = {
      {R"("active")", DaemonMode::active},
      {R"("draining")", DaemonMode::draining},
      {R"("drained")", DaemonMode::drained},
      {R"("Draining")", DaemonMode::active},
      {R"("")", DaemonMode::active},
      {R"("paused")", DaemonMode::active},
      {"null", std::nullopt},
  };
  // The quotes are part of the case's JSON, so the body becomes {"mode":"paused"} for a text and
  // {"mode":null} for null.
  for (const Case& c : modes) {
    auto got = Status::decode(QByteArray(R"({"mode":)") + c.mode + "}");
    ASSERT_TRUE(got.has_value()) << c.mode;
    EXPECT_EQ(got->mode, c.want) << c.mode;
    // The text stays as sent, for the run mode's stricter reading.
    EXPECT_EQ(got->modeText, c.want ? QString::fromUtf8(c.mode).remove(u'"') : QString()) << c.mode;
  }

  // A slot's state is no optional, so null ends up as unknown here, where the mode above ends up
  // as none. "unknown" has a row of its own and is matched, not fallen back on.
  const std::pair<const char*, SlotState> states[] = {
      {R"("provisioning")", SlotState::provisioning},
      {R"("idle")", SlotState::idle},
      {R"("busy")", SlotState::busy},
      {R"("recycling")", SlotState::recycling},
      {R"("backoff")", SlotState::backoff},
      {R"("stopped")", SlotState::stopped},
      {R"("unknown")", SlotState::unknown},
      {R"("Idle")", SlotState::unknown},
      {R"("parked")", SlotState::unknown},
      {"null", SlotState::unknown},
  };
  for (auto [state, want] : states) {
    auto got = Status::decode(QByteArray(R"({"slots":[{"state":)") + state + "}]}");
    ASSERT_TRUE(got.has_value()) << state;
    EXPECT_EQ(got->slots.at(0).state, want) << state;
  }
}

// The rule for every integer of every record: an integral number in any spelling is that
// integer; a number with a fraction, or one out of range, is a type mismatch at its path.
TEST(StatusDecode, IntegralNumbersAreIntegers) {
  // The three members must speak of the same field: document puts the number there, read fetches
  // it from the decoded Status, and path is what an error has to name.
  struct Field {
    const char* path;
    const char* document;  // %1 is the value
    std::function<qint64(const Status&)> read;
  };
  // At least one integer from each record type that has any. The slots.[1] row puts an empty
  // object first, so the index in the path is tested with more than 0. Rows that test another
  // member of the plan set maxSlots to 1; otherwise decode would drop the plan and read would have
  // nothing to dereference.
  const Field fields[] = {
      {"summary.queuedRuns", R"({"summary":{"queuedRuns":%1}})",
       [](const Status& s) { return s.summary.queuedRuns; }},
      {"slots.[0].runnerId", R"({"slots":[{"runnerId":%1}]})",
       [](const Status& s) { return s.slots.at(0).runnerId; }},
      {"slots.[1].lastExitCode", R"({"slots":[{},{"lastExitCode":%1}]})",
       [](const Status& s) { return s.slots.at(1).lastExitCode; }},
      {"pools.[0].size", R"({"pools":[{"size":%1}]})",
       [](const Status& s) { return s.pools.at(0).size; }},
      {"pools.[0].runners.[0].id", R"({"pools":[{"runners":[{"id":%1}]}]})",
       [](const Status& s) { return s.pools.at(0).runners.at(0).id; }},
      {"runs.[0].id", R"({"runs":[{"id":%1}]})", [](const Status& s) { return s.runs.at(0).id; }},
      {"events.[0].seq", R"({"events":[{"seq":%1}]})",
       [](const Status& s) { return s.events.at(0).seq; }},
      {"targets.[0].queued", R"({"targets":[{"queued":%1}]})",
       [](const Status& s) { return s.targets->at(0).queued; }},
      {"capacity.maxSlots", R"({"capacity":{"maxSlots":%1}})",
       [](const Status& s) { return s.capacity->maxSlots; }},
      {"capacity.effectiveSlots", R"({"capacity":{"maxSlots":1,"effectiveSlots":%1}})",
       [](const Status& s) { return *s.capacity->effectiveSlots; }},
      {"capacity.host.memoryBytes", R"({"capacity":{"maxSlots":1,"host":{"memoryBytes":%1}}})",
       [](const Status& s) { return qint64(s.capacity->host->memoryBytes); }},
  };
  // Five spellings of 3. 0.3e1 has a decimal point and 30e-1 a negative exponent, so the value has
  // to be judged and not the way it is written.
  const std::pair<const char*, qint64> integral[] = {
      {"3", 3}, {"3.0", 3}, {"3e0", 3}, {"0.3e1", 3}, {"30e-1", 3}};
  // 3.000001 would slip through if the reader rounded, and 1e300 is a whole number but far beyond
  // 64 bits. The last two are a text and a boolean, which are not converted to numbers.
  const char* notIntegral[] = {"3.5", "3.000001", "1e300", R"("3")", "true"};
  for (const Field& f : fields) {
    SCOPED_TRACE(f.path);
    for (auto [number, want] : integral) {
      auto got = Status::decode(QString::fromLatin1(f.document).arg(number).toUtf8());
      ASSERT_TRUE(got.has_value()) << number << ": " << got.error().description().toStdString();
      EXPECT_EQ(f.read(*got), want) << number;
    }
    for (const char* number : notIntegral) {
      auto got = Status::decode(QString::fromLatin1(f.document).arg(number).toUtf8());
      ASSERT_FALSE(got.has_value()) << number;
      EXPECT_EQ(got.error().kind, DecodeError::Kind::typeMismatch) << number;
      EXPECT_EQ(got.error().path, f.path) << number;
    }
  }
}

// Takes the integers to their limits. The run ids are signed and reach both ends of qint64;
// memoryBytes is unsigned, and its 18446744073709551615 is 2^64 - 1, about twice what a qint64 can
// hold.
TEST(StatusDecode, IntegersKeepAll64Bits) {
  auto got = Status::decode(
      R"({"runs":[{"id":9223372036854775807},{"id":-9223372036854775808},{"id":9007199254740993}],
          "capacity":{"maxSlots":1,"host":{"memoryBytes":18446744073709551615}}})");
  ASSERT_TRUE(got.has_value()) << got.error().description().toStdString();
  EXPECT_EQ(got->runs.at(0).id, std::numeric_limits<qint64>::max());
  EXPECT_EQ(got->runs.at(1).id, std::numeric_limits<qint64>::min());
  EXPECT_EQ(got->runs.at(2).id, 9007199254740993);  // 2^53 + 1: a double would lose the 1
  EXPECT_EQ(got->capacity->host->memoryBytes, std::numeric_limits<quint64>::max());
}

// Pins the exact wording of the errors. A path joins its keys with dots and gives a list position
// in brackets, counted from 0, so slots.[2].runnerId is the third slot. The notObject cases
// concern the whole body, so their path is empty and the text has no "at" part.
TEST(StatusDecode, Failures) {
  using Kind = DecodeError::Kind;
  struct Case {
    const char* body;
    Kind kind;
    const char* path;
    const char* description;
  };
  // Null is accepted as the value of a key but not as an element of a list, hence the failure at
  // slots.[0]. Date fields fail in two ways: a number is a typeMismatch, while a text that is no
  // full timestamp, such as one without a zone, is dataCorrupted. 9223372036854775808 is one more
  // than the largest qint64.
  const Case cases[] = {
      {"[]", Kind::notObject, "", "expected an object but found an array"},
      {R"("status")", Kind::notObject, "", "expected an object but found a string"},
      {"null", Kind::notObject, "", "expected an object but found null"},
      {R"({"host":5})", Kind::typeMismatch, "host",
       "expected a string but found the number 5 at host"},
      {R"({"summary":[]})", Kind::typeMismatch, "summary",
       "expected an object but found an array at summary"},
      {R"({"summary":{"busy":"2"}})", Kind::typeMismatch, "summary.busy",
       "expected a 64-bit integer but found a string at summary.busy"},
      {R"({"slots":{}})", Kind::typeMismatch, "slots",
       "expected an array but found an object at slots"},
      {R"({"slots":[{},{},{"runnerId":"7"}]})", Kind::typeMismatch, "slots.[2].runnerId",
       "expected a 64-bit integer but found a string at slots.[2].runnerId"},
      {R"({"slots":[{"runnerId":3.5}]})", Kind::typeMismatch, "slots.[0].runnerId",
       "expected a 64-bit integer but found the number 3.5 at slots.[0].runnerId"},
      {R"({"slots":[{"state":1}]})", Kind::typeMismatch, "slots.[0].state",
       "expected a string but found the number 1 at slots.[0].state"},
      {R"({"slots":[null]})", Kind::typeMismatch, "slots.[0]",
       "expected an object but found null at slots.[0]"},
      {R"({"pools":[{"runners":[{"labels":["a",1]}]}]})", Kind::typeMismatch,
       "pools.[0].runners.[0].labels.[1]",
       "expected a string but found the number 1 at pools.[0].runners.[0].labels.[1]"},
      {R"({"pools":[{"runners":[{"busy":"true"}]}]})", Kind::typeMismatch,
       "pools.[0].runners.[0].busy",
       "expected a boolean but found a string at pools.[0].runners.[0].busy"},
      {R"({"mode":1})", Kind::typeMismatch, "mode",
       "expected a string but found the number 1 at mode"},
      {R"({"capacity":{"maxSlots":"4"}})", Kind::typeMismatch, "capacity.maxSlots",
       "expected a 64-bit integer but found a string at capacity.maxSlots"},
      {R"({"capacity":{"maxSlots":2,"host":{"memoryBytes":-1}}})", Kind::typeMismatch,
       "capacity.host.memoryBytes",
       "expected an unsigned 64-bit integer but found the number -1 at capacity.host.memoryBytes"},
      // A plan that would be dropped still fails on a wrong type.
      {R"({"capacity":{"maxSlots":0,"warnings":[null]}})", Kind::typeMismatch,
       "capacity.warnings.[0]", "expected a string but found null at capacity.warnings.[0]"},
      {R"({"targets":{}})", Kind::typeMismatch, "targets",
       "expected an array but found an object at targets"},
      {R"({"targets":[{"idle":1.5}]})", Kind::typeMismatch, "targets.[0].idle",
       "expected a 64-bit integer but found the number 1.5 at targets.[0].idle"},
      {R"({"lanURLs":"http://x"})", Kind::typeMismatch, "lanURLs",
       "expected an array but found a string at lanURLs"},
      {R"({"events":[{"seq":9223372036854775808}]})", Kind::typeMismatch, "events.[0].seq",
       "expected a 64-bit integer but found the number 9223372036854775808 at events.[0].seq"},
      {R"({"runs":[{"createdAt":5}]})", Kind::typeMismatch, "runs.[0].createdAt",
       "expected a string but found the number 5 at runs.[0].createdAt"},
      {R"({"slots":[{"stateSince":"yesterday"}]})", Kind::dataCorrupted, "slots.[0].stateSince",
       "invalid timestamp \"yesterday\" at slots.[0].stateSince"},
      {R"({"now":"2024-05-01T10:00:00"})", Kind::dataCorrupted, "now",
       "invalid timestamp \"2024-05-01T10:00:00\" at now"},
      {R"({"pools":[{"lastPolled":" 2024-05-01T10:00:00.Z"}]})", Kind::dataCorrupted,
       "pools.[0].lastPolled",
       "invalid timestamp \" 2024-05-01T10:00:00.Z\" at pools.[0].lastPolled"},
      // The first failing key in reading order wins, whatever the order in the document.
      {R"({"lanError":1,"version":2,"host":3})", Kind::typeMismatch, "host",
       "expected a string but found the number 3 at host"},
      {R"({"lanError":1,"slots":[{"pid":"x","name":2}]})", Kind::typeMismatch, "slots.[0].name",
       "expected a string but found the number 2 at slots.[0].name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = Status::decode(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().path, c.path);
    EXPECT_EQ(got.error().description(), c.description);
  }
}

// The parse fails before any key is read, so the path stays empty. An empty body and a trailing
// comma count as broken JSON too. Only the start of the text is compared, because the rest is the
// parser's wording.
TEST(StatusDecode, NotJSON) {
  for (const char* body : {"", "not json", R"({"host":"a",})"}) {
    SCOPED_TRACE(body);
    auto got = Status::decode(body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, DecodeError::Kind::notJSON);
    EXPECT_EQ(got.error().path, "");
    // The parser's own account of where the text went wrong.
    EXPECT_TRUE(got.error().description().startsWith("not valid JSON: parse error at line 1"))
        << got.error().description().toStdString();
  }
}

TEST(StatusDecode, InvalidUTF8IsReplacedAndTheRestReads) {
  const QString r = QString(QChar(0xFFFD));
  struct Case {
    const char* what;
    std::string host;  // the bytes inside the host's quotes
    QString want;
  };
  // There is one U+FFFD for each bad byte, not for each broken sequence: e2 82 cut short by a z
  // gives two, and the three bytes of the surrogate give three. The z itself is kept, so the byte
  // that ends a broken sequence is not swallowed.
  const Case cases[] = {
      {"a stray byte", "mini\xff", "mini" + r},
      {"a sequence cut short", "a\xe2\x82z", "a" + r + r + "z"},
      {"an overlong form", "\xc0\xafx", r + r + "x"},
      {"a surrogate", "\xed\xa0\x80", r + r + r},
      {"valid text is kept", "caf\xc3\xa9 \xe2\x82\xac", QString::fromUtf8("café €")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The damaged host stands between version and slots, so the checks below see that keys before
    // and after it still read.
    const std::string body =
        R"({"version":"1.2.3","host":")" + c.host + R"(","slots":[{"name":"ci-1"}]})";
    const auto got = Status::decode(QByteArray::fromStdString(body));
    ASSERT_TRUE(got) << got.error().description().toStdString();
    EXPECT_EQ(got->host, c.want);
    EXPECT_EQ(got->version, "1.2.3");
    ASSERT_EQ(got->slots.size(), 1u);
    EXPECT_EQ(got->slots[0].name, "ci-1");
  }
}

TEST(StatusRecords, EqualityIsFieldByField) {
  const Status a = fullStatus();
  Status b = fullStatus();
  EXPECT_EQ(a, b);
  // One text inside one list element is enough: the defaulted comparison goes down through the
  // vectors into each record.
  b.events.at(1).message = "fleet resumed";
  EXPECT_NE(a, b);

  // Dates compare by instant, whatever zone the text was written in.
  auto utc = Status::decode(R"({"now":"2024-05-01T10:00:00Z"})");
  // 12:00 at two hours east of UTC is 10:00 UTC, the same instant as above.
  auto east = Status::decode(R"({"now":"2024-05-01T12:00:00+02:00"})");
  ASSERT_TRUE(utc && east);
  EXPECT_EQ(*utc, *east);

  // None differs from an empty list.
  auto none = Status::decode(R"({"targets":null})");
  auto empty = Status::decode(R"({"targets":[]})");
  ASSERT_TRUE(none && empty);
  EXPECT_NE(*none, *empty);
}

TEST(StatusRecords, WorkflowRunURL) {
  // The refused texts fail for different reasons: ftp, mailto and javascript are other schemes,
  // "github.com/acme/web" and the bare "https" have no colon, and "HTTPS" is not matched because
  // the scheme is compared before QUrl could lower-case it.
  const std::pair<const char*, std::optional<QUrl>> cases[] = {
      {"https://github.com/acme/web/actions/runs/1",
       QUrl("https://github.com/acme/web/actions/runs/1")},
      {"http://ghe.example/acme/web/actions/runs/2",
       QUrl("http://ghe.example/acme/web/actions/runs/2")},
      {"", std::nullopt},
      {"ftp://github.com/acme", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"github.com/acme/web", std::nullopt},
      {"HTTPS://github.com/acme", std::nullopt},  // the scheme as written
      {"https", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(WorkflowRun{.htmlUrl = text}.url(), want) << text;
  }
}

// A table that is its enumeration's list: a row per case, in the enumeration's order, so a row
// out of place, twice over, or missing between two others fails here.
template <class Row, std::size_t N>
void expectRowPerCaseInOrder(const std::array<Row, N>& table) {
  // Row i must hold the case whose underlying number is i; in slotStates, row 2 has to be busy.
  // The check therefore needs enumerations numbered from 0 without gaps, as they are when no case
  // is given a number of its own.
  for (std::size_t i = 0; i < N; ++i) {
    EXPECT_EQ(static_cast<std::size_t>(std::to_underlying(table[i].value)), i)
        << table[i].raw.toString().toStdString();
  }
}

// The daemon modes are not checked here; EnumerationTexts pins their order with a literal list.
TEST(StatusRecords, EnumerationTablesHoldEveryCaseInOrder) {
  expectRowPerCaseInOrder(slotStates);
  expectRowPerCaseInOrder(fleetHealths);
  expectRowPerCaseInOrder(tones);
}

TEST(StatusRecords, EverySlotStateHasItsRow) {
  QStringList raws, titles;
  // Goes through the public functions instead of comparing the table's columns, so the lookups are
  // tested along with the rows.
  for (const SlotStateRow& row : slotStates) {
    SCOPED_TRACE(row.raw.toString().toStdString());
    raws << rawValue(row.value);
    titles << title(row.value);
    EXPECT_EQ(slotStateFrom(rawValue(row.value)), row.value) << "the raw text reads back";
    EXPECT_FALSE(title(row.value).isEmpty());
    EXPECT_NE(std::ranges::find(allTones, tone(row.value)), allTones.end());
  }
  // The daemon's texts, and the app's own unknown.
  EXPECT_EQ(raws, (QStringList{"provisioning", "idle", "busy", "recycling", "backoff", "stopped",
                               "unknown"}));
  // removeDuplicates returns how many entries it took out, so 0 means that no two states share a
  // title.
  EXPECT_EQ(titles.removeDuplicates(), 0) << "every page words each state its own way";
  // slotStateFrom itself is strict. The fallback to unknown belongs to decoding, and a caller of
  // this function has to handle none.
  EXPECT_EQ(slotStateFrom("Idle"), std::nullopt);
  EXPECT_EQ(slotStateFrom(""), std::nullopt);
}

TEST(StatusRecords, EnumerationTexts) {
  QStringList modes;
  for (DaemonMode m : allDaemonModes) {
    modes << rawValue(m);
    EXPECT_EQ(daemonModeFrom(rawValue(m)), m);
  }
  EXPECT_EQ(modes, (QStringList{"active", "draining", "drained"}));
  // Neither case nor blanks are forgiven: "Active" and "draining " with its trailing space are
  // both refused.
  for (const char* other : {"", "Active", "paused", "draining "})
    EXPECT_EQ(daemonModeFrom(other), std::nullopt) << other;
}

TEST(StatusRecords, SummaryEncodesItsEightCounts) {
  // Eight different numbers, so two keys swapped in encode would show up. QJsonObject keeps its
  // keys sorted, which is why the expected text is in alphabetical order and not in member order.
  const QJsonObject o = Summary{1, 2, 3, 4, 5, 6, 7, 8}.encode();
  EXPECT_EQ(QJsonDocument(o).toJson(QJsonDocument::Compact),
            R"({"busy":3,"failures":8,"idle":2,"jobsCompleted":7,"queuedRuns":5,)"
            R"("runningRuns":6,"slots":1,"unhealthy":4})");
  // Reading the object back ties the keys of encode to those of decode; a rename on one side alone
  // would leave a zero here.
  auto back = Status::decode(QByteArray(R"({"summary":)") +
                             QJsonDocument(o).toJson(QJsonDocument::Compact) + "}");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->summary, (Summary{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(StatusRecords, TargetIdentityIgnoresCase) {
  // Two spellings of one target share an identity, so "Acme/Web" and "acme/web" count as the same
  // one, and the form with the "org:" prefix follows the same rule.
  EXPECT_EQ(TargetStatus{"Acme/Web"}.id(), "acme/web");
  EXPECT_EQ(TargetStatus{"org:ACME"}.id(), "org:acme");
}

}  // namespace
}  // namespace skeldrin::app
