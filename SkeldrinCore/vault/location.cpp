/*
 * Decides where a process keeps its vault, and checks such a choice against the release app's
 * stores. Isolation is tested first and leads to memory; otherwise the bundle and flavor give the
 * names, and a Secret Service that answers gives the item with the file as fallback.
 */
#include "SkeldrinCore/vault/location.h"

#include <QDir>

#include "internal/vault/location.h"

namespace skeldrin::app {

VaultIdentity VaultLocation::identity(const std::optional<QString>& bundleID, BuildFlavor flavor) {
  // A missing bundle ID and an empty one are the same to the table: both give the names used
  // outside a bundle.
  vault::Identity id = vault::IdentityFor(bundleID.value_or(QString()).toStdString(),
                                          flavor == BuildFlavor::release);
  return {QString::fromStdString(id.Service), QString::fromStdString(id.Dir)};
}

QString VaultLocation::fileURL(const QString& directory, const QString& appSupport) {
  return QDir(QDir(appSupport).filePath(directory)).filePath(fileName);
}

VaultStorage VaultLocation::resolve(const StoreContext& context, bool serviceAnswers) {
  if (auto reason = context.isolationReason()) return VaultStorage::memory(*reason);
  VaultIdentity id = identity(context.bundleID, context.flavor);
  QString file = fileURL(id.directory, context.appSupport);
  if (serviceAnswers) return VaultStorage::keychain(id.service, file);
  return VaultStorage::fileOnly(file);
}

VaultStorage VaultLocation::guarded(const VaultStorage& storage, const StoreContext& context,
                                    const std::function<void(const QString&)>& onViolation) {
  auto reason = context.isolationReason();
  if (!reason) return storage;
  const QString releaseFile =
      fileURL(QString::fromUtf8(vault::ReleaseBundleID), context.appSupport);
  bool violation = false;
  if (const auto* f = storage.asFile()) violation = f->file == releaseFile;
  if (const auto* k = storage.asKeychain()) {
    // Either match is enough, because the fallback file is reachable even when the service name
    // belongs to another flavor.
    violation = k->service == releaseService || k->file == releaseFile;
  }
  if (!violation) return storage;
  QString text = QStringLiteral("Refusing the release app's secrets: this process is isolated (") +
                 *reason + QStringLiteral(").");
  if (onViolation) onViolation(text);
  return VaultStorage::memory(text);
}

bool VaultLocation::ownsLegacyItems(const StoreContext& context) {
  // Comparing the optional directly is false for a missing bundle ID, so no separate check is
  // needed.
  return !context.isolationReason() &&
         context.bundleID == QString::fromUtf8(vault::ReleaseBundleID) &&
         context.flavor == BuildFlavor::release;
}

}  // namespace skeldrin::app
