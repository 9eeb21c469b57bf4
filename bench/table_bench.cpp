// The data table with 10,000 rows: showing it (building the visible rows and drawing the first
// frame) and resizing it (the columns solved again, the rows laid out and drawn again).

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <memory>

#include "Skeldrin/ui/kit.h"

namespace {

// Times the table through one QML scene held as a string: showTable builds it in a view and draws
// a frame, and both benchmarks start from there. The first makes a new view in each pass, so it
// measures a cold build; the second keeps one view and switches its width. The rows are made when
// the QML model completes, inside component.create(), so building them counts in the first
// benchmark's time but not in the second's.
const char* const tableQml = R"qml(
import QtQuick
import Skeldrin
Item {
    width: 1000
    height: 700
    KeyedRowsModel {
        id: rows
        roles: ["key", "name", "target", "jobs"]
        keyRole: "key"
        Component.onCompleted: {
            const list = []
            for (let i = 0; i < 10000; ++i)
                list.push({ key: "slot-" + i, name: "studio-" + i, target: "skeldrin/runners", jobs: i % 40 })
            setRows(list)
        }
    }
    DataTable {
        anchors.fill: parent
        columns: [
            { id: "name", title: "Runner", min: 160, flex: 2, hidePriority: 0 },
            { id: "status", title: "Status", min: 140, flex: 1, hidePriority: 0 },
            { id: "target", title: "Target", min: 140, flex: 1, hidePriority: 2 },
            { id: "jobs", title: "Jobs", min: 60, flex: 0, hidePriority: 3, trailing: true }
        ]
        items: rows
        cells: ({ name: nameCell, status: statusCell, target: targetCell, jobs: jobsCell })
        Component { id: nameCell; TwoLineCell { primary: rowData.name; secondary: "up 3m"; mono: true } }
        Component { id: statusCell; StatusCell { color: Theme.idle; text: "Idle"; detail: "Listening for jobs" } }
        Component { id: targetCell; MutedCell { text: rowData.target } }
        Component { id: jobsCell; MutedCell { text: String(rowData.jobs) } }
    }
}
)qml";

std::unique_ptr<QQuickView> showTable() {
  auto view = std::make_unique<QQuickView>();
  skeldrin::app::installUiKit(*view->engine());
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->resize(1000, 700);
  QQmlComponent component(view->engine());
  component.setData(tableQml, QUrl(QStringLiteral("qrc:/bench/Table.qml")));
  auto* root = qobject_cast<QQuickItem*>(component.create());
  // One check covers two failures: create() gives null when the scene has errors, and the cast
  // gives null when the root is no QQuickItem.
  if (root == nullptr) qFatal("%s", qPrintable(component.errorString()));
  // The component is passed as null because it is a local that ends with this call, while the view
  // lives on.
  view->setContent(QUrl(), nullptr, root);
  view->show();
  (void)view->grabWindow();  // renders the frame synchronously
  return view;
}

void BM_ShowTenThousandRows(benchmark::State& state) {
  for (auto _ : state) {
    auto view = showTable();
    state.PauseTiming();
    // Teardown and the events it leaves pending run with the clock stopped, so they count neither
    // here nor in the next pass.
    view.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ShowTenThousandRows)->Unit(benchmark::kMillisecond);

// Argument 0: the same columns at both widths; 1: across the width where a column is dropped.
void BM_ResizeTenThousandRows(benchmark::State& state) {
  auto view = showTable();
  const int narrow = state.range(0) == 0 ? 900 : 560;
  bool wide = false;
  for (auto _ : state) {
    // Widths alternate between passes: with argument 1 they run 1000, 560, 1000, 560.
    wide = !wide;
    const int width = wide ? 1000 : narrow;
    view->resize(width, 700);
    QCoreApplication::processEvents();
    // SizeRootObjectToView carries the view's width to the root. If that had not happened yet, the
    // pass would time the old layout.
    if (view->rootObject()->width() != width) qFatal("the table did not resize");
    (void)view->grabWindow();
  }
}
BENCHMARK(BM_ResizeTenThousandRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
