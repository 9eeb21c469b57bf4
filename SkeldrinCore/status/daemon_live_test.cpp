// Both clients against the real daemon: `skeldrin setup` with the token on standard input, then
// `skeldrin serve`, against the fake GitHub API and the fake runner distribution. On loopback the
// daemon trusts the app's header; from another address of this machine, inside a network
// namespace of the test's own, it wants the admin token.

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <chrono>
#include <string>

#include "SkeldrinCore/status/daemonclient.h"
#include "SkeldrinCore/status/statusclient.h"
#include "SkeldrinCore/status/testing/livedaemon.h"
#include "SkeldrinCore/status/testing/printers.h"
#include "tests/support/process/process.h"

namespace skeldrin::app::daemon_live_test {
namespace {

namespace process = testsupport::process;
using namespace std::chrono_literals;

using testing_status::kOtherAddress;
using testing_status::LiveDaemon;

template <class T>
T await(QCoro::Task<T> task) {
  return QCoro::waitFor(std::move(task));
}

class LiveDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { process::BecomeSubreaper(); }
};

TEST_F(LiveDaemonTest, BothClientsOnLoopback) {
  LiveDaemon daemon("127.0.0.1");
  // The runner takes a job at once and finishes it on cue, then ends as one-job runners do.
  ASSERT_NO_FATAL_FAILURE(daemon.Prepare("listen; job build; await finish; done build; exit 0"));
  ASSERT_NO_FATAL_FAILURE(daemon.Serve(SlotState::busy));

  const auto status = await(StatusClient(daemon.BaseURL()).fetchStatus());
  ASSERT_TRUE(status) << status.error().description().toStdString();
  ASSERT_EQ(status->slots.size(), 1u);
  const QString slot = status->slots[0].name;
  EXPECT_FALSE(slot.isEmpty());
  EXPECT_EQ(status->mode, DaemonMode::active);
  EXPECT_FALSE(status->version.isEmpty());

  const DaemonClient client(daemon.BaseURL());
  EXPECT_EQ(await(client.fetchBusyCount()), 1);
  EXPECT_EQ(await(client.fetchVersion()), status->version);
  EXPECT_EQ(await(client.fetchMode()), DaemonMode::active);

  // A busy slot is not recycled without force: the daemon's words come through.
  EXPECT_EQ(await(client.recycle(slot)),
            std::unexpected(DaemonClientError::conflict(
                "recycle " + slot +
                " (job \"build\"): slot is running a job; retry with force=1 to kill it anyway")));
  // The daemon decodes the name the client encoded.
  EXPECT_EQ(await(client.recycle("no such slot?")),
            std::unexpected(DaemonClientError::notFound(
                "recycle \"no such slot?\": unknown slot: no such slot?")));

  // From loopback the app's header is enough: a wrong admin token does not stand in the way.
  const DaemonClient wrongToken(daemon.BaseURL(), QStringLiteral("not-the-admin-token"));
  EXPECT_EQ(await(wrongToken.requestDrain()), DaemonMode::draining);
  EXPECT_EQ(await(client.fetchMode()), DaemonMode::draining);

  // The job ends, the runner with it, and the fleet is drained.
  ASSERT_TRUE(daemon.Control().Cue("finish"));
  EXPECT_TRUE(
      process::Eventually([&] { return await(client.fetchMode()) == DaemonMode::drained; }, 60s))
      << daemon.Log();
  EXPECT_EQ(await(client.fetchBusyCount()), 0);

  using Done = std::expected<void, DaemonClientError>;
  EXPECT_EQ(await(client.requestResume()), Done());
  EXPECT_EQ(await(client.fetchMode()), DaemonMode::active);
}

// The daemon listens on kOtherAddress inside a network namespace of the test's own, and the
// clients connect there, so the daemon sees a peer that is not loopback.
void fromAnotherAddress() {
  LiveDaemon daemon{std::string(kOtherAddress)};
  ASSERT_NO_FATAL_FAILURE(daemon.Prepare("listen; idle"));
  const std::string adminToken = daemon.AdminToken();
  ASSERT_GE(adminToken.size(), 32u);
  ASSERT_NO_FATAL_FAILURE(daemon.Serve(SlotState::idle));

  const auto refused = std::unexpected(DaemonClientError::unauthorized(
      "this action requires a request from this machine (loopback) or a valid admin token in "
      "the Authorization: Bearer header"));
  const DaemonClient noToken(daemon.BaseURL());
  const DaemonClient wrongToken(daemon.BaseURL(), QStringLiteral("x").repeated(40));
  for (const DaemonClient& c : {noToken, wrongToken}) {
    EXPECT_EQ(await(c.requestDrain()), refused);
    EXPECT_EQ(await(c.requestResume()), refused);
    EXPECT_EQ(await(c.recycle("any")), refused);
  }
  EXPECT_EQ(await(noToken.fetchMode()), DaemonMode::active);  // reading needs no token

  const DaemonClient admin(daemon.BaseURL(), QString::fromStdString(adminToken));
  const auto drained = await(admin.requestDrain());
  ASSERT_TRUE(drained) << drained.error().description().toStdString();
  EXPECT_TRUE(*drained == DaemonMode::draining || *drained == DaemonMode::drained);
  EXPECT_TRUE(
      process::Eventually([&] { return await(admin.fetchMode()) == DaemonMode::drained; }, 60s))
      << daemon.Log();
}

TEST_F(LiveDaemonTest, FromAnotherAddressTheAdminTokenIsNeeded) {
  testing_status::inNetworkNamespace(fromAnotherAddress);
}

}  // namespace
}  // namespace skeldrin::app::daemon_live_test
