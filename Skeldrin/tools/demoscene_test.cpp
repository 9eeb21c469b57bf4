#include "Skeldrin/tools/demoscene.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <map>
#include <ostream>
#include <string>

#include "SkeldrinCore/status/records.h"
#include "internal/fleet/status_json.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::fleet {

void PrintTo(const Summary& s, std::ostream* os) {
  *os << "{slots " << s.Slots << ", idle " << s.Idle << ", busy " << s.Busy << ", unhealthy "
      << s.Unhealthy << ", queued runs " << s.QueuedRuns << ", running runs " << s.RunningRuns
      << ", jobs " << s.JobsCompleted << ", failures " << s.Failures << "}";
}

}  // namespace skeldrin::fleet

namespace skeldrin::app::demoscene_test {
namespace {

// The demo fleet's counts are the daemon's: a demo that sums its slots its own way shows the
// pages a fleet no daemon reports.
TEST(DemoStatus, IsSummedUpByTheDaemon) {
  const std::string text = demoStatus();
  const auto status = fleet::ParseStatus(text, fleet::kMaxStatusBytes);
  ASSERT_TRUE(status) << status.error().Text();
  std::map<std::string, fleet::ActiveRuns> runsByRepo;
  for (const fleet::WorkflowRun& run : status->Runs)
    runsByRepo[run.Repo].Runs.push_back(run);
  EXPECT_EQ(status->Summary, supervisor::summarize(status->Slots, runsByRepo));
  // The demo shows each of these counts at work.
  EXPECT_GT(status->Summary.Unhealthy, 0);
  EXPECT_GT(status->Summary.QueuedRuns, 0);
  EXPECT_GT(status->Summary.RunningRuns, 0);

  const auto app = Status::decode(QByteArray::fromStdString(text));
  ASSERT_TRUE(app) << app.error().description().toStdString();
  EXPECT_EQ(app->summary.unhealthy, status->Summary.Unhealthy);
  EXPECT_EQ(app->slots.size(), 32u);
}

}  // namespace
}  // namespace skeldrin::app::demoscene_test
