/*
 * Keeps one set of secrets in a keyring item, a file or memory, and moves from the keyring to the
 * file when access is denied. An operation waits until the storage is decided, then works with mu_
 * held; the coroutine versions queue the same work on a pool of one thread, so they run in call
 * order. cache_ holds the last contents, seen_ the raw bytes last read or written, and mode_ the
 * place in use. changedInFile_ collects the keys edited while in the file, which useKeychainNow
 * needs to merge the file back into the item.
 */
#include "SkeldrinCore/vault/secretvault.h"

#include <qcoro/qcorofuture.h>
#include <QCoreApplication>
#include <QFileInfo>
#include <filesystem>
#include <system_error>

#include "SkeldrinCore/process/boundedfile.h"
#include "SkeldrinCore/process/pool.h"
#include "internal/vault/backend.h"
#include "internal/vault/errors.h"

namespace skeldrin::app {
namespace {

SecretVault::Mode initialMode(const VaultStorage& storage) {
  if (storage.asKeychain()) return SecretVault::Mode::keychain;
  if (storage.asFile()) return SecretVault::Mode::file;
  return SecretVault::Mode::memory;
}

vault::File vaultFileAt(const QString& path) {
  return vault::File(std::filesystem::path(path.toStdString()));
}

// The top-level keys whose values differ between a and b.
std::set<QString> changedKeys(const VaultContents& a, const VaultContents& b) {
  const JSONValue::Object fa = a.fields(), fb = b.fields();
  std::set<QString> keys;
  // This direction catches changed and removed keys, the loop below the added ones. From {a:1,
  // b:2} to {a:1, b:3, c:4} the result is {b, c}.
  for (const auto& [k, v] : fa) {
    auto it = fb.find(k);
    if (it == fb.end() || !(it->second == v)) keys.insert(k);
  }
  for (const auto& [k, v] : fb) {
    if (!fa.contains(k)) keys.insert(k);
  }
  return keys;
}

// The item's contents with the file's values for the keys this process changed in the file and
// for the keys the item does not have; every other key of the item stays.
VaultContents mergeFileIntoItem(const VaultContents& item, const VaultContents& file,
                                const std::set<QString>& changedInFile) {
  // With item {a:1, b:2}, file {a:9, c:3} and changed key b: a keeps 1, since this process did not
  // change it, c is added from the file, and b is erased because it is gone there. The result is
  // {a:1, c:3}.
  JSONValue::Object merged = item.fields();
  const JSONValue::Object fromFile = file.fields();
  for (const auto& [k, v] : fromFile) {
    if (changedInFile.contains(k) || !merged.contains(k)) merged[k] = v;
  }
  for (const QString& k : changedInFile) {
    if (!fromFile.contains(k)) merged.erase(k);
  }
  return VaultContents::fromFields(merged);
}

}  // namespace

QString SecretVaultError::description() const {
  switch (kind) {
    case Kind::keychain:
      return keychain.description();
    case Kind::coding:
      return coding.description();
    case Kind::file:
      break;
  }
  return QStringLiteral("Couldn't use Skeldrin's secrets file: ") + file;
}

SecretVault::SecretVault(VaultStorage storage, std::shared_ptr<VaultKeychain> keychain)
    : storage_(std::move(storage)),
      keychain_(std::move(keychain)),
      mode_(initialMode(storage_)),
      decided_(true),
      ready_(QtFuture::makeReadyFuture()) {
  // One call at a time, in the order they were made.
  pool_.setMaxThreadCount(1);
}

// The memory storage is a placeholder until decide has run; waitUntilReady keeps the operations
// from using it. decide must not call them itself, as it would wait for its own end.
SecretVault::SecretVault(std::function<VaultStorage()> decide,
                         std::shared_ptr<VaultKeychain> keychain)
    : storage_(VaultStorage::memory(QString())),
      keychain_(std::move(keychain)),
      mode_(Mode::memory) {
  pool_.setMaxThreadCount(1);
  // The first call on the worker, so every store call after it sees the decided storage.
  ready_ = runOnPool(pool_, [this, decide = std::move(decide)] {
    storage_ = decide();
    mode_ = initialMode(storage_);
    // Set last: the release store publishes storage_ and mode_ to a thread that reads the flag
    // with acquire ordering.
    decided_.store(true, std::memory_order_release);
  });
}

SecretVault::~SecretVault() {
  pool_.waitForDone();
}

QCoro::Task<std::unique_ptr<SecretVault>> SecretVault::forCurrentProcess(
    StoreContext context, std::function<void(const QString&)> onViolation) {
  bool answers = false;
  // An isolated process gets memory whatever the bus says, and never asks it.
  if (!context.isolationReason()) {
    // Asked on the global pool, as the vault and its own worker do not exist yet.
    answers = co_await runOnPool(*QThreadPool::globalInstance(),
                                 [] { return SecretServiceKeychain::serviceAnswers(); });
  }
  VaultStorage storage =
      VaultLocation::guarded(VaultLocation::resolve(context, answers), context, onViolation);
  co_return std::make_unique<SecretVault>(std::move(storage),
                                          std::make_shared<SecretServiceKeychain>());
}

// Returns without waiting for the storage to be decided: that decision, bus query included, runs
// on the vault's worker. shared() is the variant that waits for it.
SecretVault* SecretVault::sharedAtOnce() {
  static std::once_flag once;
  // Lives for the whole process.
  static SecretVault* instance = nullptr;
  std::call_once(once, [] {
    instance = new SecretVault(
        [] {
          StoreContext context = StoreContext::current();
          bool answers = !context.isolationReason() && SecretServiceKeychain::serviceAnswers();
          return VaultLocation::guarded(VaultLocation::resolve(context, answers), context, {});
        },
        std::make_shared<SecretServiceKeychain>());
    // Its worker is joined when the application object goes.
    qAddPostRoutine([] { instance->pool_.waitForDone(); });
  });
  return instance;
}

QCoro::Task<SecretVault*> SecretVault::shared() {
  SecretVault* vault = sharedAtOnce();
  co_await vault->ready();
  co_return vault;
}

const VaultStorage& SecretVault::storage() const {
  waitUntilReady();
  return storage_;
}

// Jobs on the vault's own worker can call this without deadlock: the decision is the first job of
// a single thread, so a later job finds it done.
void SecretVault::waitUntilReady() const {
  if (!isReady()) ready_.waitForFinished();
}

QCoro::Task<void> SecretVault::ready() const {
  if (isReady()) co_return;
  co_await QFuture<void>(ready_);
}

// A file-only vault is in file mode too but has not fallen back, hence the check on the storage
// kind.
bool SecretVault::isUsingFileFallback() const {
  return denied_.load() || (keychainStorage() && mode_.load() == Mode::file);
}

bool SecretVault::secretsInFile() const {
  return mode_.load() == Mode::file;
}

std::optional<VaultFileNotice> SecretVault::fileNotice() const {
  if (!secretsInFile()) return std::nullopt;
  VaultFileNotice n;
  n.title = QStringLiteral("Secrets");
  n.text = QStringLiteral("Secrets are stored in a protected file.");
  n.footer = QStringLiteral(
      "The file can only be read by your user account. It is not encrypted, so apps running as "
      "you can read it.");
  // A file-only vault has no Secret Service to move the secrets to.
  if (keychainStorage()) n.action = QStringLiteral("Use Keyring");
  return n;
}

QString SecretVault::fallbackFile() const {
  if (const auto* k = storage_.asKeychain()) return k->file;
  if (const auto* f = storage_.asFile()) return f->file;
  return {};
}

// --- the steps, with mu_ held ------------------------------------------------------------------

VaultResult<VaultContents> SecretVault::readFile(const QString& path) {
  // The daemon's rules: a named pipe in its place must not hold the worker (and the app's quit)
  // up, nor a huge file fill the memory.
  auto data = readBoundedFile(path);
  if (!data) {
    // A missing file is an empty vault, not a failure. With seen_ cleared, a file that appears
    // later counts as a change.
    seen_.reset();
    if (data.error().kind == BoundedFileError::Kind::missing) return VaultContents{};
    return std::unexpected(SecretVaultError::ofFile(data.error().text));
  }
  seen_ = *data;
  auto decoded = VaultContents::decode(*seen_);
  if (!decoded) return std::unexpected(SecretVaultError::ofCoding(decoded.error()));
  return *decoded;
}

VaultResult<void> SecretVault::writeFile(const QString& path, const QByteArray& bytes) {
  auto st = vaultFileAt(path).Store(bytes.toStdString());
  if (!st)
    return std::unexpected(SecretVaultError::ofFile(QString::fromStdString(st.error().Text())));
  // Remembered so that reloadIfChangedNow does not take this process's own write for an outside
  // change.
  seen_ = bytes;
  return {};
}

VaultResult<VaultContents> SecretVault::loadLocked() {
  if (storage_.asFile()) return readFile(fallbackFile());
  if (storage_.asMemory()) return cache_.value_or(VaultContents{});
  if (mode_ == Mode::file) return readFile(fallbackFile());

  const auto* k = storage_.asKeychain();
  auto data = keychain_->read(k->service, VaultLocation::account);
  if (!data) {
    // A failure other than a denial leaves the mode alone, so a passing fault does not send the
    // secrets to the file.
    if (!data.error().isDenied())
      return std::unexpected(SecretVaultError::ofKeychain(data.error()));
    mode_ = Mode::file;
    denied_ = true;
    return readFile(fallbackFile());
  }
  if (!*data) {
    // With no item, an existing file is taken as the store. denied_ stays as it was, since the
    // keyring refused nothing here.
    if (QFileInfo::exists(fallbackFile())) {
      mode_ = Mode::file;
      return readFile(fallbackFile());
    }
    seen_.reset();
    return VaultContents{};
  }
  seen_ = **data;
  auto decoded = VaultContents::decode(**data);
  if (!decoded) return std::unexpected(SecretVaultError::ofCoding(decoded.error()));
  return *decoded;
}

VaultResult<void> SecretVault::saveLocked(const VaultContents& next, const VaultContents& before) {
  const QByteArray bytes = next.encoded();
  if (storage_.asFile()) return writeFile(fallbackFile(), bytes);
  // Memory has nothing to write to: cache_, which the caller sets, is the store.
  if (storage_.asMemory()) return {};

  auto toFallback = [&]() -> VaultResult<void> {
    auto st = writeFile(fallbackFile(), bytes);
    // Recorded after the write succeeds, so a failed save marks no key as changed. before is
    // needed for this comparison alone.
    if (st) changedInFile_.merge(changedKeys(before, next));
    return st;
  };
  if (mode_ == Mode::file) return toFallback();

  auto st = keychain_->write(bytes, storage_.asKeychain()->service, VaultLocation::account);
  if (!st) {
    if (!st.error().isDenied()) return std::unexpected(SecretVaultError::ofKeychain(st.error()));
    // The same bytes go to the file at once, so the update that met the refusal still succeeds if
    // the file can be written.
    mode_ = Mode::file;
    denied_ = true;
    return toFallback();
  }
  seen_ = bytes;
  return {};
}

// Reads raw bytes without decoding them and without changing mode_ or seen_. A failed read looks
// the same as an absent store.
SecretVault::Seen SecretVault::currentLocked() {
  auto fileBytes = [&]() -> Seen {
    auto data = readBoundedFile(fallbackFile());
    if (!data) return std::nullopt;
    return *data;
  };
  if (storage_.asFile() || mode_ == Mode::file) return fileBytes();
  auto data = keychain_->read(storage_.asKeychain()->service, VaultLocation::account);
  if (!data) return std::nullopt;
  // A file that appeared beside a missing item is what the next load reads.
  if (!*data) return fileBytes();
  return **data;
}

// --- the operations ----------------------------------------------------------------------------

VaultResult<VaultContents> SecretVault::contentsNow() {
  waitUntilReady();
  std::lock_guard lock(mu_);
  // A cached answer skips the store, so outside changes show up once reloadIfChangedNow drops the
  // cache or another operation loads anew. A failed load is not cached and is tried again.
  if (cache_) return *cache_;
  auto loaded = loadLocked();
  if (!loaded) return loaded;
  cache_ = *loaded;
  return loaded;
}

VaultResult<void> SecretVault::updateNow(const Body& body) {
  waitUntilReady();
  std::lock_guard lock(mu_);
  // Keyring and file are loaded afresh instead of trusting cache_, so body edits what the store
  // holds now and keys written there by another process survive.
  auto loaded = loadLocked();
  if (!loaded) return std::unexpected(loaded.error());
  VaultContents next = *loaded;
  body(next);
  // If the save below fails, the cache is left with what was loaded, not with the unsaved edit.
  cache_ = *loaded;
  if (next == *loaded) return {};
  if (auto st = saveLocked(next, *loaded); !st) return st;
  cache_ = std::move(next);
  return {};
}

VaultResult<void> SecretVault::prepareNow() {
  waitUntilReady();
  std::lock_guard lock(mu_);
  if (!keychainStorage() || mode_ != Mode::keychain) return {};
  auto loaded = loadLocked();
  if (!loaded) return std::unexpected(loaded.error());
  // No item yet (or none this process may read): make it now, before the daemon needs it.
  if (mode_ == Mode::file || !seen_) {
    // Saving the contents unchanged creates the store and tests whether it can be written: a
    // denied write moves the vault to the file here. Passing the same contents twice means no key
    // is marked as changed.
    if (auto st = saveLocked(*loaded, *loaded); !st) return st;
  }
  cache_ = *loaded;
  return {};
}

VaultResult<void> SecretVault::useKeychainNow() {
  waitUntilReady();
  std::lock_guard lock(mu_);
  const auto* k = storage_.asKeychain();
  if (k == nullptr) return {};
  auto loaded = loadLocked();
  if (!loaded) return std::unexpected(loaded.error());

  VaultContents next = *loaded;
  if (mode_ == Mode::file) {
    // The item may hold what the daemon or another version stored there since the switch.
    auto item = keychain_->read(k->service, VaultLocation::account);
    if (!item && !item.error().isDenied()) {
      return std::unexpected(SecretVaultError::ofKeychain(item.error()));
    }
    if (item && *item) {
      auto decoded = VaultContents::decode(**item);
      if (!decoded) return std::unexpected(SecretVaultError::ofCoding(decoded.error()));
      next = mergeFileIntoItem(*decoded, *loaded, changedInFile_);
    }
  }
  const QByteArray bytes = next.encoded();
  if (auto st = keychain_->write(bytes, k->service, VaultLocation::account); !st) {
    return std::unexpected(SecretVaultError::ofKeychain(st.error()));
  }
  std::error_code ec;
  // Deleted after the item is written, so a failed write leaves the file intact. An absent file is
  // no error for remove. If the deletion fails, mode_ and changedInFile_ keep their values, and a
  // repeated call merges again.
  std::filesystem::remove(std::filesystem::path(k->file.toStdString()), ec);
  if (ec) {
    return std::unexpected(SecretVaultError::ofFile(
        QString::fromStdString("remove " + k->file.toStdString() + ": " + ec.message())));
  }
  mode_ = Mode::keychain;
  denied_ = false;
  changedInFile_.clear();
  cache_ = std::move(next);
  seen_ = bytes;
  return {};
}

void SecretVault::reloadIfChangedNow() {
  waitUntilReady();
  std::lock_guard lock(mu_);
  // In memory storage cache_ is the only copy, so dropping it would lose the secrets.
  if (!cache_ || storage_.asMemory()) return;
  // Bytes are compared, not decoded contents. If seen_ is "x" and the store now holds "y" or
  // cannot be read, the cache goes and the next contentsNow loads again.
  if (currentLocked() != seen_) cache_.reset();
}

QCoro::Task<VaultResult<VaultContents>> SecretVault::contents() {
  co_return co_await runOnPool(pool_, [this] { return contentsNow(); });
}

// body is moved into the job, so it stays alive after the caller's frame is gone.
QCoro::Task<VaultResult<void>> SecretVault::update(Body body) {
  // Not a coroutine itself (GCC 12: process/pool.h).
  return taskOf(runOnPool(pool_, [this, body = std::move(body)] { return updateNow(body); }));
}

QCoro::Task<VaultResult<void>> SecretVault::prepare() {
  co_return co_await runOnPool(pool_, [this] { return prepareNow(); });
}

// Queued behind earlier updates, so the keys they changed in the file are known before the merge
// reads them.
QCoro::Task<VaultResult<void>> SecretVault::useKeychain() {
  co_return co_await runOnPool(pool_, [this] { return useKeychainNow(); });
}

QCoro::Task<void> SecretVault::reloadIfChanged() {
  co_await runOnPool(pool_, [this] {
    reloadIfChangedNow();
    return true;
  });
}

}  // namespace skeldrin::app
