// The setup form's small views: the runner-count picker's texts and menu, and which outcome of a
// service command the result view shows.

#include "Skeldrin/setup/runnercountmodel.h"
#include "Skeldrin/setup/serviceresultmodel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStringList>

#include "Skeldrin/setup/testing/scriptedservice.h"

namespace skeldrin::app {
namespace {

QStringList titles(const RunnerCountModel& model) {
  QStringList out;
  for (const RunnerCountRow& row : model.rowList())
    out << row.title;
  return out;
}

TEST(RunnerCountModelTest, TheMenuOffersEveryCountAndMarksTheRecommendedOne) {
  struct Case {
    int maxSlots;
    int selection;
    QStringList menu;
    QString face;
    int selectedIndex;
  };
  // In these cases the recommended count is half the slots, rounded up: 5 gives 3, 8 gives 4, 4
  // gives 2, and 0 is treated as 1 and gives 1.
  const std::vector<Case> cases{
      {1, 1, {"1 runner (recommended)"}, "1 runner (recommended)", 0},
      {5,
       3,
       {"1 runner", "2 runners", "3 runners (recommended)", "4 runners", "5 runners"},
       "3 runners (recommended)",
       2},
      {8,
       1,
       {"1 runner", "2 runners", "3 runners", "4 runners (recommended)", "5 runners", "6 runners",
        "7 runners", "8 runners"},
       "1 runner",
       0},
      // A saved count above the capacity shows as it is; the menu still ends at the capacity.
      {4, 12, {"1 runner", "2 runners (recommended)", "3 runners", "4 runners"}, "12 runners", -1},
      // No capacity below one.
      {0, 1, {"1 runner (recommended)"}, "1 runner (recommended)", 0},
  };
  for (const Case& c : cases) {
    RunnerCountModel model;
    model.setCapacity(RunnerCapacity(c.maxSlots, std::nullopt, false));
    model.setSelection(c.selection);
    EXPECT_EQ(titles(model), c.menu) << c.maxSlots;
    EXPECT_EQ(model.text(), c.face) << c.maxSlots;
    EXPECT_EQ(model.selectedIndex(), c.selectedIndex) << c.maxSlots;
    // The rows' own marks must agree with selectedIndex: selection 3 of 5 marks one row, while 12
    // over 4 slots marks none and goes with -1.
    std::vector<qint64> counts;
    std::vector<qint64> current;
    for (const RunnerCountRow& row : model.rowList()) {
      counts.push_back(row.count);
      if (row.current) current.push_back(row.count);
    }
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << c.maxSlots;
    EXPECT_EQ(current.size(), c.selectedIndex >= 0 ? 1u : 0u) << c.maxSlots;
  }
  EXPECT_EQ(RunnerCountModel::accessibleName(), "Number of runners");
}

// Rows are keyed by their count, so going from 8 slots to 4 keeps rows 1 to 4 and drops 5 to 8 as
// one block: one rowsRemoved and no reset. The recommended mark moves from 4 to 2 within the rows
// that stay.
TEST(RunnerCountModelTest, ACapacityMeasuredLaterChangesTheMenuRowByRow) {
  RunnerCountModel model;
  model.setCapacity(RunnerCapacity(8, std::nullopt, false));
  model.setSelection(6);
  // The spies start after the first capacity, so they count only what the second one causes.
  QSignalSpy removed(model.rows(), &QAbstractItemModel::rowsRemoved);
  QSignalSpy reset(model.rows(), &QAbstractItemModel::modelReset);
  model.setCapacity(RunnerCapacity(4, std::nullopt, false));
  EXPECT_EQ(model.rowList().size(), 4u);
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(reset.count(), 0);
  // The selection stays 6 although the menu now ends at 4.
  EXPECT_EQ(model.text(), "6 runners");
}

TEST(ServiceResultTest, TheErrorWinsEvenEmptyAndAnEmptyOutputShowsNothing) {
  using Kind = ServiceResult::Kind;
  struct Case {
    std::optional<QString> error;
    std::optional<QString> output;
    ServiceResult shown;
  };
  // An empty string and nullopt differ for the error, where the empty one still wins and shows as
  // an error without text. For the output they are alike: both show nothing.
  const std::vector<Case> cases{
      {"exit status 1", "Background service started.", {Kind::Error, "exit status 1"}},
      {"", "Background service started.", {Kind::Error, ""}},
      {std::nullopt, "line one\nline two", {Kind::Output, "line one\nline two"}},
      {std::nullopt, "", {}},
      {std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServiceResult::of(c.error, c.output), c.shown)
        << c.error.value_or("-").toStdString() << " / " << c.output.value_or("-").toStdString();
  }
}

TEST(ServiceResultTest, TheModelFollowsTheServicesLastCommand) {
  testing_setup::ScriptedService service;
  ServiceResultModel model;
  EXPECT_EQ(model.kind(), ServiceResultKind::None);
  model.setService(service.model.get());
  // The spy starts once the service is set, so the changes it counts below come from the commands
  // and not from setService().
  QSignalSpy changes(&model, &ServiceResultModel::changed);

  QCoro::waitFor(service.model->uninstall());
  EXPECT_EQ(model.kind(), ServiceResultKind::Output);
  EXPECT_EQ(model.text(), *service.model->output());
  // The later check is for growth and not for an exact number, as one command may change the
  // result more than once.
  const int afterUninstall = changes.count();

  // The agent refuses a program in a temporary folder: the error replaces the output.
  QCoro::waitFor(service.model->install());
  EXPECT_EQ(model.kind(), ServiceResultKind::Error);
  EXPECT_EQ(model.text(), *service.model->error());
  EXPECT_GT(changes.count(), afterUninstall);

  // The service still holds its error here; letting go of the service is enough to empty the
  // result.
  model.setService(nullptr);
  EXPECT_EQ(model.kind(), ServiceResultKind::None);
}

}  // namespace
}  // namespace skeldrin::app
