#include "Skeldrin/shell/singleinstance.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>

namespace skeldrin::app {
namespace {

Q_LOGGING_CATEGORY(instanceLog, "com.skeldrin.app.instance")

// What a later start calls. Open and ActivateAction are not offered: the app opens no files
// and has no actions to start from outside.
class ApplicationAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

 public:
  explicit ApplicationAdaptor(SingleInstance* instance)
      : QDBusAbstractAdaptor(instance), instance_(instance) {}

 public Q_SLOTS:
  void Activate(const QVariantMap& platformData) {
    Q_UNUSED(platformData);
    Q_EMIT instance_->activated();
  }

 private:
  SingleInstance* instance_;
};

}  // namespace

SingleInstance::SingleInstance(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  new ApplicationAdaptor(this);
}

SingleInstance::~SingleInstance() {
  release();
}

void SingleInstance::release() {
  if (!owner_) return;
  owner_ = false;
  bus_.interface()->unregisterService(serviceName);
  bus_.unregisterObject(objectPath);
}

std::expected<SingleInstance::Role, QString> SingleInstance::claim(
    std::chrono::milliseconds timeout, std::chrono::milliseconds settle) {
  if (!bus_.isConnected()) {
    // Nothing to meet a later start on: this one runs, and so would the next.
    qCWarning(instanceLog).noquote() << "no session bus, so a second start will not find this one:"
                                     << bus_.lastError().message();
    return Role::primary;
  }
  // The object first, so that a start that sees the name taken can call it at once.
  if (!bus_.registerObject(objectPath, this, QDBusConnection::ExportAdaptors))
    return std::unexpected(
        QStringLiteral("could not export %1 on the session bus").arg(objectPath));
  QElapsedTimer since;
  since.start();
  for (;;) {
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus_.interface()->registerService(serviceName, QDBusConnectionInterface::DontQueueService,
                                          QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
      owner_ = true;
      return Role::primary;
    }
    if (!reply.isValid()) {
      bus_.unregisterObject(objectPath);
      return std::unexpected(
          QStringLiteral("could not claim %1: %2").arg(serviceName, reply.error().message()));
    }

    QDBusMessage call =
        QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, "Activate");
    call << QVariantMap{};
    const QDBusMessage answer = bus_.call(call, QDBus::Block, static_cast<int>(timeout.count()));
    if (answer.type() == QDBusMessage::ReplyMessage) {
      bus_.unregisterObject(objectPath);
      // The reply's sender is the connection that answered, whoever owns the name by now.
      Owner owner{answer.service()};
      const QDBusReply<uint> pid = bus_.interface()->servicePid(owner.uniqueName);
      if (pid.isValid()) owner.pid = pid.value();
      answeredBy_ = std::move(owner);
      return Role::activatedRunning;
    }
    if (since.elapsed() >= settle.count()) {
      bus_.unregisterObject(objectPath);
      return std::unexpected(QStringLiteral("Skeldrin is already running but did not answer: ") +
                             answer.errorMessage());
    }
    // Nothing runs in this process yet: a plain pause between tries.
    QThread::msleep(100);
  }
}

QString SingleInstance::Owner::description() const {
  return QStringLiteral(
             "Skeldrin is already running (bus name %1, pid %2); it was asked to "
             "come forward.")
      .arg(uniqueName, pid ? QString::number(*pid) : QStringLiteral("unknown"));
}

}  // namespace skeldrin::app

#include "singleinstance.moc"
