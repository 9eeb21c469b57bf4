/*
 * Checks that replacing a keyed model's rows reaches its views as inserts, removals, moves and
 * role changes, not as a reset. The compact text form name:state:jobs serves both ways: it is
 * parsed into rows for setRows, and the model is read back through its roles into the same form.
 * The table-driven test fills the model first and attaches its signal spies only then, so just the
 * second setRows is counted. The last test feeds variant maps whose role names and key are chosen
 * at run time.
 */
#include "Skeldrin/ui/keyedlistmodel.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <map>

namespace skeldrin::app {
namespace {

// The name alone is the key, so a row with the same name and another state or job count is the
// same row changed, while equality compares all three fields.
struct NamedRow {
  QString name;
  QString state;
  int jobs = 0;
  QString key() const { return name; }
  friend bool operator==(const NamedRow&, const NamedRow&) = default;
};

class NamedRows : public KeyedListModel<NamedRow> {
 public:
  // The role names must match the ones shown() looks up and the ones in the cases' changed column.
  NamedRows()
      : KeyedListModel<NamedRow>({{"name", [](const NamedRow& r) { return r.name; }},
                                  {"state", [](const NamedRow& r) { return r.state; }},
                                  {"jobs", [](const NamedRow& r) { return r.jobs; }}}) {}
};

// "a:idle:1 b:busy:2" -> rows.
std::vector<NamedRow> rowsOf(const QString& text) {
  std::vector<NamedRow> rows;
  // Skipping empty parts makes an empty text give no rows, which "from none" and "to none" rely
  // on.
  for (const QString& part : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    const QStringList f = part.split(QLatin1Char(':'));
    // A part needs both colons, because three fields are read by index.
    rows.push_back({f[0], f[1], f[2].toInt()});
  }
  return rows;
}

QString shown(const QAbstractItemModel& model) {
  QStringList parts;
  const QHash<int, QByteArray> roles = model.roleNames();
  // The role numbers are looked up by name, so the test does not depend on how the model numbers
  // them.
  const int name = roles.key("name"), state = roles.key("state"), jobs = roles.key("jobs");
  for (int i = 0; i < model.rowCount(); ++i) {
    const QModelIndex at = model.index(i, 0);
    parts << at.data(name).toString() + ":" + at.data(state).toString() + ":" +
                 QString::number(at.data(jobs).toInt());
  }
  return parts.join(QLatin1Char(' '));
}

TEST(KeyedListModelTest, SetRowsChangesRowByRow) {
  struct Case {
    const char* what;
    const char* before;
    const char* after;
    // inserted and removed count rows, however many signals carry them; moved counts rowsMoved
    // signals.
    int inserted, removed, moved;
    // row (after) -> the roles its dataChanged names
    std::map<int, QList<QByteArray>> changed;
  };
  // In "everything at once" a goes, x comes and d moves to the top, hence 1, 1, 1; b ends at row 2
  // with a new state and job count, the only change of data.
  const Case cases[] = {
      {"one field of one row",
       "a:idle:1 b:idle:2 c:busy:3",
       "a:idle:1 b:busy:2 c:busy:3",
       0,
       0,
       0,
       {{1, {"state"}}}},
      {"the same rows", "a:idle:1 b:idle:2", "a:idle:1 b:idle:2", 0, 0, 0, {}},
      {"from none", "", "a:idle:1 b:idle:2 c:busy:3", 3, 0, 0, {}},
      {"to none", "a:idle:1 b:idle:2 c:busy:3", "", 0, 3, 0, {}},
      {"gone from the middle and the end",
       "a:idle:1 b:idle:2 c:busy:3 d:idle:4",
       "a:idle:1 c:busy:3",
       0,
       2,
       0,
       {}},
      {"new ones between", "a:idle:1 d:idle:4", "a:idle:1 b:idle:2 c:busy:3 d:idle:4", 2, 0, 0, {}},
      {"a new order", "a:idle:1 b:idle:2 c:busy:3", "c:busy:3 a:idle:1 b:idle:2", 0, 0, 1, {}},
      {"new on top, the oldest dropped",
       "c:idle:3 b:idle:2 a:idle:1",
       "e:busy:5 d:idle:4 c:busy:3 b:idle:2",
       2,
       1,
       0,
       {{2, {"state"}}}},
      {"new on top and more at the end",
       "c:idle:3 b:idle:2",
       "d:idle:4 c:idle:3 b:idle:2 a:idle:1",
       2,
       0,
       0,
       {}},
      {"the oldest back on top",
       "c:idle:3 b:idle:2 a:idle:1",
       "a:idle:1 c:idle:3 b:idle:2",
       0,
       0,
       1,
       {}},
      {"new on top, the rest cut short",
       "c:idle:3 b:idle:2 a:idle:1",
       "x:idle:9 c:idle:3",
       1,
       2,
       0,
       {}},
      {"everything at once",
       "a:idle:1 b:idle:2 c:busy:3 d:idle:4",
       "d:idle:4 x:busy:9 b:busy:5 c:busy:3",
       1,
       1,
       1,
       {{2, {"state", "jobs"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NamedRows model;
    // Attached before the first rows, so the filling of the model is checked for consistent
    // signals too.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setRows(rowsOf(c.before));
    ASSERT_EQ(shown(model), c.before);

    // Every row that stays is followed by its persistent index wherever it goes.
    std::vector<std::pair<QString, QPersistentModelIndex>> followed;
    // The persistent indexes have to be taken before the second setRows, which must carry them
    // along.
    for (int i = 0; i < model.rowCount(); ++i)
      followed.emplace_back(model.rows()[static_cast<size_t>(i)].name, model.index(i));

    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy dataChanged(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy layout(&model, &QAbstractItemModel::layoutChanged);
    QSignalSpy count(&model, &KeyedListModelBase::countChanged);
    model.setRows(rowsOf(c.after));

    EXPECT_EQ(shown(model), c.after);
    // A reset or a layout change could also end with the right rows, so both are ruled out here.
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(layout.count(), 0);
    int insertedRows = 0, removedRows = 0;
    // The arguments are parent, first and last, with last included: first 0 and last 2 are three
    // rows.
    for (const auto& args : inserted)
      insertedRows += args[2].toInt() - args[1].toInt() + 1;
    for (const auto& args : removed)
      removedRows += args[2].toInt() - args[1].toInt() + 1;
    EXPECT_EQ(insertedRows, c.inserted);
    EXPECT_EQ(removedRows, c.removed);
    EXPECT_EQ(moved.count(), c.moved);
    // One signal per setRows when the size differs, however many rows come and go: 1 inserted and
    // 2 removed still give one, and equal numbers give none.
    EXPECT_EQ(count.count(), c.inserted == c.removed ? 0 : 1);

    std::map<int, QList<QByteArray>> changed;
    for (const auto& args : dataChanged) {
      const auto top = args[0].toModelIndex(), bottom = args[1].toModelIndex();
      EXPECT_EQ(top, bottom) << "one row a signal";
      QList<QByteArray> names;
      for (int role : args[2].value<QList<int>>())
        names << model.roleNames().value(role);
      // A spied index keeps the row it had when the signal was sent, so matching the row in the
      // new order also requires that the change is announced with the row already in its final
      // place.
      changed[top.row()] = names;
    }
    EXPECT_EQ(changed, c.changed);

    const std::vector<NamedRow> after = rowsOf(c.after);
    for (const auto& [name, index] : followed) {
      const auto at = std::ranges::find(after, name, &NamedRow::name);
      if (at == after.end()) {
        EXPECT_FALSE(index.isValid()) << name.toStdString();
      } else {
        // In "everything at once" the index taken for d at row 3 must now say row 0.
        EXPECT_EQ(index.row(), at - after.begin()) << name.toStdString();
      }
    }
  }
}

TEST(KeyedListModelTest, RowsFromQml) {
  KeyedRowsModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.setRoleNames({"id", "title"});
  model.setKeyRole("id");
  model.setRows(
      {QVariantMap{{"id", "a"}, {"title", "A"}}, QVariantMap{{"id", "b"}, {"title", "B"}}});
  ASSERT_EQ(model.rowCount(), 2);
  const int title = model.roleNames().key("title");
  EXPECT_EQ(model.index(1).data(title), "B");

  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  // Key "b" stays and only its title differs, so one dataChanged naming the title role is
  // expected, and no insert.
  model.setRows(
      {QVariantMap{{"id", "a"}, {"title", "A"}}, QVariantMap{{"id", "b"}, {"title", "Bee"}}});
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
  EXPECT_EQ(changed[0][2].value<QList<int>>(), QList<int>{title});
  EXPECT_EQ(inserted.count(), 0);
  EXPECT_EQ(model.get(1).toMap().value("title"), "Bee");
  EXPECT_FALSE(model.get(2).isValid());
}

}  // namespace
}  // namespace skeldrin::app
