#include "SkeldrinCore/history/location.h"

#include <filesystem>
#include <system_error>

#include "SkeldrinCore/history/store.h"

namespace skeldrin::app {

namespace {

// The path with "." and ".." resolved and the symbolic links of its existing part followed.
std::string resolved(const QString& path) {
  const std::filesystem::path p(path.toStdString());
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(p, ec);
  if (ec) real = std::filesystem::absolute(p, ec).lexically_normal();
  return real.string();
}

QString folderOf(const QString& path) {
  return QString::fromStdString(std::filesystem::path(path.toStdString()).parent_path().string());
}

}  // namespace

bool StoreLocation::isIsolationFlag(const QString& argument) {
  if (argument == tourArgument) return true;
  return argument.startsWith(QLatin1String("-Skeldrin")) &&
         argument.contains(QLatin1String("Preview"));
}

QString StoreLocation::productionURL(const QString& appSupport) {
  return appSupport + QStringLiteral("/Skeldrin/") + fileName;
}

bool StoreLocation::isProduction(const QString& path, const QString& appSupport) {
  return resolved(path) == resolved(productionURL(appSupport));
}

HistoryStorage StoreLocation::resolve(const StoreContext& context) {
  if (auto reason = context.isolationReason()) return MemoryStorage{*reason};
  if (context.bundleID == releaseBundleID && context.flavor == BuildFlavor::release) {
    return DiskStorage{productionURL(context.appSupport)};
  }
  QString folder;
  if (!context.bundleID) {
    folder = QStringLiteral("skeldrin.unbundled");
  } else if (*context.bundleID == releaseBundleID) {
    folder = releaseBundleID + QStringLiteral(".dev");
  } else {
    folder = *context.bundleID;
  }
  // An empty identifier names no folder of its own.
  if (!folder.isEmpty()) folder += QLatin1Char('/');
  return DiskStorage{context.appSupport + QLatin1Char('/') + folder + fileName};
}

HistoryStorage StoreLocation::guarded(const HistoryStorage& storage, const StoreContext& context,
                                      const ViolationHandler& onViolation) {
  const auto* disk = std::get_if<DiskStorage>(&storage);
  if (disk == nullptr) return storage;
  const std::optional<QString> reason = context.isolationReason();
  if (!reason || !isProduction(disk->path, context.appSupport)) return storage;
  const QString text = QStringLiteral("Refusing the release app's history at ") + disk->path +
                       QStringLiteral(": this process is isolated (") + *reason +
                       QStringLiteral(").");
  if (onViolation) onViolation(text);
  return MemoryStorage{text};
}

void StoreLocation::violation(const QString& /*text*/) {}

HistoryResult<std::shared_ptr<HistoryStore>> HistoryStore::open(
    const QString& path, qint64 maxEvents, const StoreContext& context,
    const ViolationHandler& onViolation) {
  const HistoryStorage storage = StoreLocation::guarded(DiskStorage{path}, context, onViolation);
  const auto* disk = std::get_if<DiskStorage>(&storage);
  if (disk == nullptr) return make(Configuration{}, maxEvents);
  const QString folder = folderOf(disk->path);
  std::error_code ec;
  std::filesystem::create_directories(folder.toStdString(), ec);
  if (ec) {
    return std::unexpected(HistoryStoreError::open(QStringLiteral("cannot create the folder ") +
                                                   folder + QStringLiteral(": ") +
                                                   QString::fromStdString(ec.message())));
  }
  return make(Configuration{disk->path}, maxEvents);
}

HistoryStore::Opened HistoryStore::openForApp(const StoreContext& context,
                                              const ViolationHandler& onViolation) {
  const HistoryStorage storage =
      StoreLocation::guarded(StoreLocation::resolve(context), context, onViolation);
  const auto* disk = std::get_if<DiskStorage>(&storage);
  if (disk == nullptr) return Opened{fallback(), storage, std::nullopt, 0};

  auto store = open(disk->path, defaultMaxEvents, context, onViolation);
  if (!store) {
    const QString warning = store.error().errorDescription() +
                            QStringLiteral(". History is kept in memory until you quit.");
    return Opened{fallback(), MemoryStorage{warning}, warning, 0};
  }
  std::shared_ptr<HistoryStore> opened = std::move(*store);
  opened->setRejectsFixtures(StoreLocation::isProduction(disk->path, context.appSupport));
  auto purged = opened->purgeFixtureEvents();
  if (!purged) {
    opened->setLastError(purged.error());
    return Opened{std::move(opened), storage, std::nullopt, 0};
  }
  return Opened{std::move(opened), storage, std::nullopt, *purged};
}

HistoryResult<std::shared_ptr<HistoryStore>> HistoryStore::inMemory(qint64 maxEvents) {
  return make(Configuration{}, maxEvents);
}

std::shared_ptr<HistoryStore> HistoryStore::fallback() {
  auto store = make(Configuration{}, defaultMaxEvents);
  if (!store) {
    qFatal("Not even an in-memory history store can be created: %s",
           qPrintable(store.error().errorDescription()));
  }
  return std::move(*store);
}

}  // namespace skeldrin::app
