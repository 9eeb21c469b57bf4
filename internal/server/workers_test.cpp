/*
 * Tests the worker pool's handling of throwing jobs and the order in which the connection limits
 * apply. The first test waits for a later job to run and then reads the captured log; the second
 * plays a fixed sequence on one counter, so each step depends on those before it.
 */
#include "internal/server/workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "internal/server/testutil.h"

namespace skeldrin::server {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, AThrowingJobIsLoggedAndTheThreadGoesOn) {
  testutil::CapturedLog logs;
  // With one thread at most, the jobs run in queue order, so the third can only run once both
  // throws are dealt with.
  workerPool pool(1, 10s, logs.Logger());
  std::promise<void> ran;
  pool.Enqueue([] { throw std::runtime_error("read header: out of memory"); });
  // An int is no std::exception, so this takes the catch-all branch and is logged as "unknown
  // exception".
  pool.Enqueue([] { throw 7; });
  pool.Enqueue([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
  pool.Shutdown();
  auto failed = logs.WithMsg("background task failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["err"], "read header: out of memory");
  EXPECT_EQ(failed[1]["err"], "unknown exception");
}

TEST(ConnLimits, LoopbackIsLimitedOnlyByTheTotal) {
  using Full = connLimits::Full;
  // 8 in all, 2 per LAN address, 6 for the LAN together.
  connLimits l(8, 2);
  struct Step {
    std::string ip;
    bool loopback;
    Full want;
  };
  const std::vector<Step> steps = {
      {"192.168.1.5", false, Full::None},
      {"192.168.1.5", false, Full::None},
      {"192.168.1.5", false, Full::Peer},
      {"192.168.1.6", false, Full::None},
      {"192.168.1.6", false, Full::None},
      {"fe80::1", false, Full::None},
      {"fe80::1", false, Full::None},
      {"192.168.1.7", false, Full::Share},  // the last quarter is kept for this machine
      {"127.0.0.1", true, Full::None},
      {"::1", true, Full::None},
      {"127.0.0.1", true, Full::Total},
  };
  // The share is 8 - 8 / 4 = 6. A refused attempt counts nothing, so six LAN connections and two
  // loopback ones reach the total of 8.
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(l.TryAcquire(steps[i].ip, steps[i].loopback), steps[i].want) << "step " << i;
  }
  l.Release("192.168.1.5", false);
  EXPECT_EQ(l.TryAcquire("192.168.1.7", false), Full::None);
  EXPECT_EQ(l.TryAcquire("127.0.0.1", true), Full::Total);
  l.Release("::1", true);
  EXPECT_EQ(l.TryAcquire("127.0.0.2", true), Full::None);
}

}  // namespace
}  // namespace skeldrin::server
