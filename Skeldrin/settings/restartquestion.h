#pragma once

// Asks before a restart of the background service would end running jobs: how many run, with
// restarting once they are done as the default and restarting now spelled out as ending them.
// With no job running the restart goes ahead unasked.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

namespace skeldrin::app {

class IdleRestart;

class RestartQuestion : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The settings' models make their own.")
  Q_PROPERTY(bool asking READ asking NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString whenIdleTitle READ whenIdleTitle CONSTANT)
  Q_PROPERTY(QString nowTitle READ nowTitle NOTIFY changed)

 public:
  using Action = std::function<void()>;

  explicit RestartQuestion(QObject* parent = nullptr) : QObject(parent) {}

  // The texts for a number of running jobs.
  static QString title(qint64 jobs);
  static QString message(qint64 jobs);
  static QString whenIdleTitle();
  static QString nowTitle(qint64 jobs);

  bool asking() const { return jobs_ > 0; }
  qint64 jobs() const { return jobs_; }
  QString title() const { return title(jobs_); }
  QString message() const { return message(jobs_); }
  QString nowTitle() const { return nowTitle(jobs_); }

  // Counts the jobs a restart would end on the service the restart waits on: none, and now runs
  // at once; else the question shows and the answer runs now or whenIdle.
  void ask(IdleRestart* idle, Action now, Action whenIdle);
  Q_INVOKABLE void restartWhenIdle();
  Q_INVOKABLE void restartNow();
  Q_INVOKABLE void cancel();

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> count(QPointer<RestartQuestion> self, QPointer<IdleRestart> idle);
  // Ends the question and runs the answer's action.
  void answer(Action action);

  qint64 jobs_ = 0;
  bool counting_ = false;
  Action now_;
  Action whenIdle_;
};

}  // namespace skeldrin::app
