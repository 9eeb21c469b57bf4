/*
 * Chooses where the history is kept, then opens the store there. openForApp takes the context
 * through resolve and guarded; a disk location goes on to open, which guards it again, makes
 * folder and file private and only then creates the store. Isolated processes and failed opens end
 * in a store in memory, so the app gets a usable store either way. Guarding must come before
 * makePrivate, because that step already creates folders and the file.
 */
#include "SkeldrinCore/history/location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
  // With an error code given, weakly_canonical reports failure instead of throwing. The fallback
  // works on the text of the path alone, so it does not follow links.
  if (ec) real = std::filesystem::absolute(p, ec).lexically_normal();
  return real.string();
}

QString folderOf(const QString& path) {
  return QString::fromStdString(std::filesystem::path(path.toStdString()).parent_path().string());
}

// Event texts name repositories and jobs: the folder is the user's alone (the missing parents too)
// and so is the file, which SQLite's journal files copy their mode from.
std::optional<QString> makePrivate(const QString& folder, const QString& file) {
  const auto failed = [](const char* step, const std::string& path) {
    return QString::fromLatin1(step) + u' ' + QString::fromStdString(path) + QStringLiteral(": ") +
           QString::fromLocal8Bit(std::strerror(errno));
  };
  std::filesystem::path made;
  // Builds the path up one part at a time. Folders that exist are accepted and keep their mode;
  // new ones are made with 0700. A plain file in the way also gives EEXIST, and the failure then
  // comes from the next part below it.
  for (const auto& part : std::filesystem::path(folder.toStdString())) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return failed("cannot create the folder", folder.toStdString());
    }
  }
  // mkdir leaves the mode of an existing folder alone, so the last folder is narrowed explicitly.
  // Its parents are not.
  if (::chmod(made.c_str(), 0700) != 0) return failed("cannot restrict the folder", made);
  const std::string path = file.toStdString();
  // Without O_TRUNC an existing archive keeps its content, and 0600 applies only to a file created
  // here. O_NONBLOCK keeps the call from waiting for a writer if the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return failed("cannot create the file", path);
  struct stat st {};
  // Works on the open descriptor, so the file checked is the file changed. Only a regular file
  // with group or other bits is altered, and the owner's bits are kept: 0644 becomes 0600.
  const bool narrowed = ::fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0 ||
                                                  ::fchmod(fd, st.st_mode & 0700) == 0);
  ::close(fd);
  if (!narrowed) return failed("cannot restrict the file", path);
  return std::nullopt;
}

}  // namespace

QString StoreLocation::productionURL(const QString& appSupport) {
  return appSupport + QStringLiteral("/Skeldrin/") + fileName;
}

bool StoreLocation::isProduction(const QString& path, const QString& appSupport) {
  // Both sides are resolved, so a link in the data folder's own path makes no difference either.
  return resolved(path) == resolved(productionURL(appSupport));
}

HistoryStorage StoreLocation::resolve(const StoreContext& context) {
  // Isolation is asked first, so even the release app's identifier leads to memory in an isolated
  // process.
  if (auto reason = context.isolationReason()) return MemoryStorage{*reason};
  if (context.bundleID == releaseBundleID && context.flavor == BuildFlavor::release) {
    return DiskStorage{productionURL(context.appSupport)};
  }
  QString folder;
  if (!context.bundleID) {
    folder = QStringLiteral("skeldrin.unbundled");
  } else if (*context.bundleID == releaseBundleID) {
    // A release build with this identifier has already returned, so what remains is another
    // flavor, which gets a folder of its own beside the release one.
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
  // Both conditions are needed: an isolated process may use other files, and a process that is not
  // isolated may use the release file.
  if (!reason || !isProduction(disk->path, context.appSupport)) return storage;
  const QString text = QStringLiteral("Refusing the release app's history at ") + disk->path +
                       QStringLiteral(": this process is isolated (") + *reason +
                       QStringLiteral(").");
  // Calling an empty std::function would throw, so a caller may pass no handler.
  if (onViolation) onViolation(text);
  return MemoryStorage{text};
}

void StoreLocation::violation(const QString& /*text*/) {}

HistoryResult<std::shared_ptr<HistoryStore>> HistoryStore::open(
    const QString& path, qint64 maxEvents, const StoreContext& context,
    const ViolationHandler& onViolation) {
  const HistoryStorage storage = StoreLocation::guarded(DiskStorage{path}, context, onViolation);
  const auto* disk = std::get_if<DiskStorage>(&storage);
  // A configuration without a path gives a store in memory, so a refused path still yields a
  // working store and not an error.
  if (disk == nullptr) return make(Configuration{}, maxEvents);
  // Runs before make so that the file already has its narrow mode when SQLite opens it.
  if (const std::optional<QString> failure = makePrivate(folderOf(disk->path), disk->path)) {
    return std::unexpected(HistoryStoreError::open(*failure));
  }
  return make(Configuration{disk->path}, maxEvents);
}

HistoryStore::Opened HistoryStore::openForApp(const StoreContext& context,
                                              const ViolationHandler& onViolation) {
  const HistoryStorage storage =
      StoreLocation::guarded(StoreLocation::resolve(context), context, onViolation);
  const auto* disk = std::get_if<DiskStorage>(&storage);
  // This is the intended outcome for an isolated process, so it carries no warning, unlike a
  // failed open below.
  if (disk == nullptr) return Opened{fallback(), storage, std::nullopt, 0};

  auto store = open(disk->path, defaultMaxEvents, context, onViolation);
  if (!store) {
    const QString warning = store.error().errorDescription() +
                            QStringLiteral(". History is kept in memory until you quit.");
    return Opened{fallback(), MemoryStorage{warning}, warning, 0};
  }
  std::shared_ptr<HistoryStore> opened = std::move(*store);
  // Only the release app's file turns fixtures away from now on; the purge that follows runs for
  // other disk stores as well.
  opened->setRejectsFixtures(StoreLocation::isProduction(disk->path, context.appSupport));
  auto purged = opened->purgeFixtureEventsNow();
  if (!purged) {
    // A failed purge does not cost the user the archive: the store stays on disk, with the error
    // recorded and a purge count of 0.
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
    // This is the last resort of the other paths, with nothing left to fall back on, so the
    // process ends here.
    qFatal("Not even an in-memory history store can be created: %s",
           qPrintable(store.error().errorDescription()));
  }
  return std::move(*store);
}

}  // namespace skeldrin::app
