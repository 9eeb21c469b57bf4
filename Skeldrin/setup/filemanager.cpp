/*
 * Asks the file manager's D-Bus service to show a file, and opens the parent folder when the bus
 * is not connected or the reply is an error.
 */
#include "Skeldrin/setup/filemanager.h"

#include <qcoro/qcorodbuspendingcall.h>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QStringList>

namespace skeldrin::app {

QCoro::Task<> FileManager::show(QString file, Parts parts) {
  const QUrl url = QUrl::fromLocalFile(file);
  if (parts.bus.isConnected()) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                       QString::fromLatin1(interface), QStringLiteral("ShowItems"));
    // The items, and no startup notification id.
    call << QStringList{url.toString(QUrl::FullyEncoded)} << QString();
    const QDBusPendingCall pending = parts.bus.asyncCall(call);
    // Suspends without blocking the thread; file and parts are taken by value, so they outlive the
    // wait for the fallback below.
    const QDBusMessage reply = co_await pending;
    if (reply.type() == QDBusMessage::ReplyMessage) co_return;
  }
  // For /home/a/b.txt this is /home/a, so the file itself is not selected.
  const QUrl folder = QUrl::fromLocalFile(QFileInfo(file).absolutePath());
  if (parts.openUrl)
    parts.openUrl(folder);
  else
    QDesktopServices::openUrl(folder);
}

// Not a coroutine (GCC 12: process/pool.h): the Parts' bus would be released twice.
QCoro::Task<> FileManager::show(QString file) {
  return show(std::move(file), Parts{});
}

}  // namespace skeldrin::app
