#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/vault/backend.h"
#include "internal/vault/contents.h"

namespace skeldrin::vault {

// The daemon's view of the vault: a cache of the object in front of the Secret Service item and
// the file, which serves the token and writes it back. Every operation holds mu for its whole
// length, storage calls included, so loads and writes of one process never interleave.
class Store {
 public:
  // Reads an older item; consulted only by Token and Fresh when neither storage has the object.
  using LegacyFunc = std::function<base::Result<std::string>()>;
  using Clock = std::function<base::SteadyTime()>;

  // keychain may be null (no Secret Service); file is always given in the daemon. A null clock
  // means the steady clock.
  Store(std::shared_ptr<Backend> keychain, std::shared_ptr<Backend> file,
        LegacyFunc legacy = nullptr, Clock now = nullptr);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The token; ErrNotFound when none is stored anywhere.
  base::Result<std::string> Token();
  // Token, reading the storage again when the cache is at least maxAge old (0: always).
  base::Result<std::string> Fresh(base::Duration maxAge);
  // Stores token into the object as stored now, keeping every other key.
  base::Status SetToken(std::string_view token);
  // Where the cached object came from: "keychain", "file", "memory", "legacy" or "none".
  std::string Location();

  const std::shared_ptr<Backend>& KeychainBackend() const { return keychain_; }
  const std::shared_ptr<Backend>& FileBackend() const { return file_; }
  bool HasLegacy() const { return static_cast<bool>(legacy_); }

 private:
  base::Status loadLocked(bool withLegacy);
  base::SteadyTime now() const;

  const std::shared_ptr<Backend> keychain_;
  const std::shared_ptr<Backend> file_;
  const LegacyFunc legacy_;
  const Clock clock_;

  std::mutex mu_;
  bool loaded_ = false;
  base::SteadyTime loadedAt_{};
  Contents contents_;
  std::shared_ptr<Backend> source_;
  // The last load was refused by the keychain, so its item's other keys are unknown.
  bool keychainRefused_ = false;
};

}  // namespace skeldrin::vault
