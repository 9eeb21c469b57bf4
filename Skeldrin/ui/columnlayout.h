#pragma once

// How a table's columns share a width: each column has a minimum width, a share of the spare
// width and how early it may be dropped when the table is narrow. Header and rows use one result,
// so cells line up with their headings.

#include <QString>
#include <utility>
#include <vector>

namespace skeldrin::app {

struct ColumnSpec {
  QString id;               // unique within a table
  QString title;            // may be empty
  double minWidth = 0;      // never narrower while shown
  double flex = 0;          // share of the spare width; 0 keeps the minimum
  qint64 hidePriority = 0;  // 0 or less: never hidden; higher values go first
  bool trailing = false;    // heading and cells aligned to the trailing edge

  friend bool operator==(const ColumnSpec&, const ColumnSpec&) = default;
};

struct ColumnLayout {
  ColumnLayout() = delete;

  // The shown columns with their widths, in the given order. total is the width for the columns
  // and the gaps between them; spacing is one gap.
  static std::vector<std::pair<ColumnSpec, double>> solve(const std::vector<ColumnSpec>& columns,
                                                          double total, double spacing);
};

}  // namespace skeldrin::app
