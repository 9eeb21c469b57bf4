// The real `skeldrin serve` against the fake GitHub API: what it serves at /api/status decodes,
// and agrees with the document it was read from.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "SkeldrinCore/status/records.h"
#include "SkeldrinCore/status/testing/livedaemon.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/fleet/fleet.h"
#include "tests/support/process/process.h"

namespace skeldrin::app {
namespace {

namespace process = testsupport::process;
using testing_status::LiveDaemon;
using namespace std::chrono_literals;
using njson = nlohmann::json;

class DaemonStatusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { process::BecomeSubreaper(); }

  void SetUp() override {
    config::Config config;
    config.NamePrefix = "ci";
    config.Pools = {config::Pool{.Targets = {"acme/web"}, .Size = 2}};
    // Two slots whatever room this machine has left.
    config.Capacity = config::Capacity{.Overcommit = true};
    // One slot listens; the other's runner fails at once and the slot backs off.
    ASSERT_NO_FATAL_FAILURE(daemon_.PrepareWritten("listen; idle", config));
    ASSERT_TRUE(daemon_.Control().SetScript("ci-web-2", "exit 3"));
  }

  // The body of GET /api/status, empty when there is no answer yet.
  std::string fetch() const {
    httplib::Client c("127.0.0.1", daemon_.Port());
    c.set_connection_timeout(5s);
    c.set_read_timeout(10s);
    auto res = c.Get("/api/status");
    return res && res->status == 200 ? res->body : std::string();
  }

  // Local times carry an offset that is not a whole hour.
  LiveDaemon daemon_{LiveDaemon::Options{.env = {"TZ=Asia/Kolkata"}}};
};

// The instant as the daemon's own parser reads the text, in milliseconds.
qint64 daemonMillis(const njson& text) {
  auto t = base::ParseRFC3339(text.get<std::string>());
  EXPECT_TRUE(t) << text;
  return t ? t->UnixNano() / 1000000 : 0;
}

void expectSameInstant(const std::optional<QDateTime>& got, const njson& text) {
  SCOPED_TRACE(text.dump());
  if (text.get<std::string>().starts_with("0001-01-01T00:00:00")) {
    EXPECT_EQ(got, std::nullopt);
    return;
  }
  ASSERT_TRUE(got.has_value());
  // Within a millisecond: the app rounds the fraction, the division above truncates it.
  EXPECT_LE(std::abs(got->toMSecsSinceEpoch() - daemonMillis(text)), 1);
}

TEST_F(DaemonStatusTest, ServedSnapshotDecodes) {
  daemon_.Start();
  std::string body;
  njson raw;
  // Wait for a snapshot with one listening slot and one backing off after its failure.
  const bool settled = process::Eventually(
      [&] {
        body = fetch();
        raw = njson::parse(body, nullptr, false);
        if (!raw.is_object() || !raw.contains("slots") || raw["slots"].size() != 2) return false;
        return raw["slots"][0].value("state", "") == "idle" &&
               raw["slots"][1].value("state", "") == "backoff";
      },
      60s);
  ASSERT_TRUE(settled) << body << "\n" << daemon_.Log();

  auto got = Status::decode(QByteArray::fromStdString(body));
  ASSERT_TRUE(got.has_value()) << got.error().description().toStdString() << "\n" << body;
  const Status& s = *got;

  EXPECT_FALSE(s.host.isEmpty());
  EXPECT_EQ(s.host.toStdString(), raw["host"].get<std::string>());
  EXPECT_EQ(s.version.toStdString(), fleet::Version);
  EXPECT_EQ(s.mode, DaemonMode::active);
  EXPECT_EQ(s.summary.slots, 2);
  EXPECT_EQ(s.summary.idle, 1);

  // The daemon writes its own clock's times with the local offset; the records hold UTC.
  ASSERT_TRUE(raw["now"].get<std::string>().ends_with("+05:30")) << raw["now"];
  ASSERT_TRUE(s.now.has_value());
  EXPECT_LT(std::abs(s.now->secsTo(QDateTime::currentDateTimeUtc())), 300);
  ASSERT_TRUE(s.startedAt.has_value());
  EXPECT_LE(*s.startedAt, *s.now);
  expectSameInstant(s.now, raw["now"]);
  expectSameInstant(s.startedAt, raw["startedAt"]);

  ASSERT_EQ(s.slots.size(), 2u);
  EXPECT_EQ(s.slots[0].name, "ci-web-1");
  EXPECT_EQ(s.slots[1].name, "ci-web-2");
  for (std::size_t i = 0; i < s.slots.size(); ++i) {
    SCOPED_TRACE(s.slots[i].name.toStdString());
    EXPECT_EQ(s.slots[i].pool, "acme/web");
    expectSameInstant(s.slots[i].stateSince, raw["slots"][i]["stateSince"]);
    expectSameInstant(s.slots[i].nextRetryAt, raw["slots"][i]["nextRetryAt"]);
  }
  const Slot& idle = s.slots[0];
  EXPECT_EQ(idle.state, SlotState::idle);
  EXPECT_GT(idle.pid, 0);
  EXPECT_GT(idle.runnerId, 0);
  EXPECT_TRUE(idle.runnerName.startsWith("ci-web-1"));
  EXPECT_EQ(idle.nextRetryAt, std::nullopt);  // the daemon's zero time
  EXPECT_EQ(idle.lastError, std::nullopt);
  const Slot& failing = s.slots[1];
  EXPECT_EQ(failing.state, SlotState::backoff);
  EXPECT_EQ(failing.lastExitCode, 3);
  EXPECT_GE(failing.failures, 1);
  EXPECT_TRUE(failing.lastError.has_value());
  ASSERT_TRUE(failing.nextRetryAt.has_value());
  EXPECT_GT(*failing.nextRetryAt, *failing.stateSince);

  ASSERT_EQ(s.pools.size(), 1u);
  EXPECT_EQ(s.pools[0].target, "acme/web");
  ASSERT_TRUE(s.targets.has_value());
  ASSERT_EQ(s.targets->size(), 1u);
  EXPECT_EQ(s.targets->at(0).target, "acme/web");

  ASSERT_FALSE(s.events.empty());
  ASSERT_EQ(s.events.size(), raw["events"].size());
  for (std::size_t i = 0; i < s.events.size(); ++i) {
    EXPECT_EQ(s.events[i].seq, raw["events"][i]["seq"].get<qint64>());
    expectSameInstant(s.events[i].time, raw["events"][i]["time"]);
  }

  ASSERT_TRUE(s.capacity.has_value());
  EXPECT_GE(s.capacity->maxSlots, 1);
  EXPECT_EQ(s.capacity->configuredSlots, 2);
  ASSERT_TRUE(s.capacity->host.has_value());
  EXPECT_EQ(s.capacity->host->memoryBytes, raw["capacity"]["host"]["memoryBytes"].get<quint64>());
  EXPECT_TRUE(s.capacity->limitedBy.has_value());
}

}  // namespace
}  // namespace skeldrin::app
