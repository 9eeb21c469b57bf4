#pragma once

// One running app per session: the first start owns the app's id as its bus name and answers
// org.freedesktop.Application's Activate on the id's path (/com/skeldrin/app); a later start
// finds the name taken, asks the running app to come forward and leaves.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <expected>
#include <optional>

#include "SkeldrinCore/process/bundle.h"

namespace skeldrin::app {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  static inline const QString serviceName = kAppID;
  static inline const QString objectPath = u'/' + QString(kAppID).replace(u'.', u'/');
  static inline const QString interfaceName = QStringLiteral("org.freedesktop.Application");

  enum class Role {
    // This process owns the name (or there is no session bus to share it on) and runs the app.
    primary,
    // Another process owns it and was asked to come forward; this one has nothing left to do.
    activatedRunning,
  };

  // The process that answered a later start's Activate, as the bus knows it.
  struct Owner {
    QString uniqueName;         // its connection's unique name, ":1.42"
    std::optional<uint> pid{};  // none when the bus does not say

    // What a later start tells on stderr before it leaves.
    QString description() const;

    friend bool operator==(const Owner&, const Owner&) = default;
  };

  explicit SingleInstance(QDBusConnection bus = QDBusConnection::sessionBus(),
                          QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the name, or activates its owner. An owner that does not answer within timeout may
  // be an app that is quitting (an update relaunches it on its way out): the name is tried
  // again until settle has passed. Fails when it is still taken then; the text says why.
  [[nodiscard]] std::expected<Role, QString> claim(
      std::chrono::milliseconds timeout = std::chrono::seconds(10),
      std::chrono::milliseconds settle = std::chrono::seconds(5));
  // Lets go of the name: the app is quitting, and a start from now on runs on its own.
  void release();
  // After claim gave activatedRunning: who answered. Any process of the user may own the name,
  // so a start that leaves says which one it handed over to.
  const std::optional<Owner>& answeredBy() const { return answeredBy_; }

 Q_SIGNALS:
  // A later start asked for the app (the primary only).
  void activated();

 private:
  QDBusConnection bus_;
  bool owner_ = false;
  std::optional<Owner> answeredBy_;
};

}  // namespace skeldrin::app
