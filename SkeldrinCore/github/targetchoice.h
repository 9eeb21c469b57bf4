#pragma once

// The one holder of a choice of targets: the pickers edit it in place and everything that shows
// or uses the choice follows its changed(), told only when the selection really changed. The
// GitHub connection holds the first-run flow's choice; the target sheet holds its own draft.
// Lives on the GUI thread.

#include <QObject>
#include <QStringList>

#include "SkeldrinCore/github/selection.h"

namespace skeldrin::app {

class TargetChoice : public QObject {
  Q_OBJECT
  // The target texts, in the choice's order.
  Q_PROPERTY(QStringList targets READ targets NOTIFY changed)

 public:
  explicit TargetChoice(QObject* parent = nullptr) : QObject(parent) {}

  const TargetSelection& selection() const { return selection_; }
  QStringList targets() const { return selection_.targets(); }
  // Takes the selection; false, and nothing told, when it is the one held.
  bool set(TargetSelection selection);

 Q_SIGNALS:
  void changed();

 private:
  TargetSelection selection_;
};

}  // namespace skeldrin::app
