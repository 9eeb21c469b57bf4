#pragma once

// The General tab's "Launch at login": the desktop's autostart entry (the core's AutostartEntry)
// as the switch shows it. The entry's file is read and changed on the model's own thread; the
// switch waits, undrawn, until the first reading is known.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <optional>

#include "SkeldrinCore/service/autostart.h"

namespace skeldrin::app {

class LoginItemModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The app opens at login: its entry is there and not hidden or turned off.
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  // The entry has been read once; until then enabled says nothing.
  Q_PROPERTY(bool known READ known NOTIFY knownChanged)
  // The last change's failure; empty after a change that worked.
  Q_PROPERTY(QString error READ errorText NOTIFY changed)

 public:
  // The standard entry.
  explicit LoginItemModel(QObject* parent = nullptr);
  // Starts reading the entry; known once it has been read.
  explicit LoginItemModel(AutostartEntry::Options options, QObject* parent = nullptr);

  const AutostartEntry& entry() const { return entry_; }
  bool enabled() const { return enabled_; }
  bool known() const { return known_; }
  const std::optional<QString>& error() const { return error_; }
  QString errorText() const { return error_.value_or(QString()); }
  // Where the entry's file work runs: one thread, so changes land in the order they were asked.
  QThreadPool& pool() { return pool_; }

  // Reads the entry again.
  Q_INVOKABLE void refresh();
  // Writes (on) or removes (off) the entry, then reads it again. A failure is kept in error.
  Q_INVOKABLE void set(bool on);
  QCoro::Task<> refreshAndWait();
  QCoro::Task<> setAndWait(bool on);

 Q_SIGNALS:
  void changed();
  void knownChanged();

 private:
  static QCoro::Task<> read(QPointer<LoginItemModel> self);
  static QCoro::Task<> change(QPointer<LoginItemModel> self, bool on);
  void update(bool enabled, std::optional<QString> error);

  AutostartEntry entry_;
  bool enabled_ = false;
  bool known_ = false;
  std::optional<QString> error_;
  QThreadPool pool_;
};

}  // namespace skeldrin::app
