#pragma once

// Every property of a view model that has a change signal, held to the rule QML relies on: a
// property's signal is told when its value moved, and only then. Each telling is checked as it
// comes against the value the last one left; a value that moved untold shows at the end.

#include <QMetaMethod>
#include <QMetaProperty>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariant>
#include <vector>

namespace skeldrin::app::testing_ui {

class PropertyWatch : public QObject {
  Q_OBJECT

 public:
  explicit PropertyWatch(QObject* object) : object_(object) {
    const QMetaObject* meta = object->metaObject();
    const QMetaMethod told = staticMetaObject.method(staticMetaObject.indexOfSlot("told()"));
    QSet<int> connected;
    for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
      const QMetaProperty property = meta->property(i);
      if (!property.hasNotifySignal()) continue;
      watched_.push_back({property, property.read(object)});
      if (!connected.contains(property.notifySignalIndex())) {
        connect(object, property.notifySignal(), this, told);
        connected.insert(property.notifySignalIndex());
      }
    }
  }

  // Starts a new step: what moved and what went wrong so far is forgotten.
  void mark() {
    faults_.clear();
    moves_.clear();
    for (Watched& w : watched_)
      w.last = w.property.read(object_);
  }

  // Since mark(): the name of each property told with a new value, once a telling, sorted.
  QStringList moves() const {
    QStringList moves = moves_;
    moves.sort();
    return moves;
  }

  // Since mark(): each property told when its value had not moved, and each whose value moved
  // without its signal.
  QStringList faults() const {
    QStringList faults = faults_;
    for (const Watched& w : watched_) {
      if (w.property.read(object_) != w.last)
        faults << QStringLiteral("%1 moved untold").arg(QLatin1String(w.property.name()));
    }
    return faults;
  }

 private Q_SLOTS:
  // Every property of the signal told is held to it, also where several share one signal.
  void told() {
    const int signal = senderSignalIndex();
    for (Watched& w : watched_) {
      if (w.property.notifySignalIndex() != signal) continue;
      const QString name = QLatin1String(w.property.name());
      const QVariant now = w.property.read(object_);
      if (now == w.last) {
        faults_ << QStringLiteral("%1 told unmoved").arg(name);
        continue;
      }
      w.last = now;
      moves_ << name;
    }
  }

 private:
  struct Watched {
    QMetaProperty property;
    QVariant last;
  };
  QObject* object_;
  std::vector<Watched> watched_;
  QStringList moves_;
  QStringList faults_;
};

}  // namespace skeldrin::app::testing_ui
