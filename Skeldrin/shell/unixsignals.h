#pragma once

// Unix signals delivered as a Qt signal on the thread that made the object, through a
// self-pipe, so a handler does nothing but write one byte.

#include <QObject>
#include <QSocketNotifier>
#include <initializer_list>
#include <memory>
#include <vector>

namespace skeldrin::app {

class UnixSignals : public QObject {
  Q_OBJECT
 public:
  // Catches the given signals for the life of the object; at most one object at a time.
  explicit UnixSignals(std::initializer_list<int> signums, QObject* parent = nullptr);
  ~UnixSignals() override;

 Q_SIGNALS:
  void received(int signum);

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
  std::vector<int> signums_;
};

}  // namespace skeldrin::app
