/*
 * Caches the decoded vault object, reading it from the keychain first, then the file, then the
 * legacy function. loadLocked fills the cache and records in source_ which storage answered; Token
 * serves from it, Fresh marks it stale before calling Token, and SetToken reloads, changes the
 * token and writes the whole object back. After a failed or refused load loaded_ stays false, so
 * the next call reads the storage again.
 */
#include "internal/vault/store.h"

#include "internal/vault/errors.h"

namespace skeldrin::vault {

Store::Store(std::shared_ptr<Backend> keychain, std::shared_ptr<Backend> file, LegacyFunc legacy,
             Clock now)
    : keychain_(std::move(keychain)),
      file_(std::move(file)),
      legacy_(std::move(legacy)),
      clock_(std::move(now)) {}

base::SteadyTime Store::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// The caller holds mu_. The cache is cleared first, so a failure on the way leaves it empty and
// not loaded.
base::Status Store::loadLocked(bool withLegacy) {
  contents_ = Contents{};
  source_ = nullptr;
  loaded_ = false;
  keychainRefused_ = false;

  base::Error refused;
  for (const auto& b : {keychain_, file_}) {
    if (!b) continue;
    auto data = b->Load();
    if (!data) {
      if (base::Is(data.error(), ErrNotFound)) continue;
      if (base::Is(data.error(), ErrDenied)) {
        if (!refused) refused = data.error();
        if (b == keychain_) keychainRefused_ = true;
        continue;
      }
      return base::Fail(base::Errorf("read the vault ({}): {}", b->Name(), data.error()));
    }
    auto decoded = Decode(*data);
    if (!decoded) return base::Fail(base::Errorf("{}: {}", b->Name(), decoded.error()));
    contents_ = std::move(*decoded);
    source_ = b;
    loaded_ = true;
    loadedAt_ = now();
    return {};
  }
  // A refusal counts only when no storage gave an object. It returns before the legacy item is
  // asked and before loaded_ is set, because a refused item may still hold a token.
  if (refused) return base::Fail(refused);

  if (withLegacy && legacy_) {
    auto token = legacy_();
    if (!token && !base::Is(token.error(), ErrNotFound)) return base::Fail(token.error());
    if (token && !token->empty()) {
      contents_.GitHubToken = std::move(*token);
      loaded_ = true;
      loadedAt_ = now();
      return {};
    }
  }
  // Absence is cached too: Token then answers ErrNotFound without reading until Fresh finds the
  // entry old enough.
  loaded_ = true;
  loadedAt_ = now();
  return base::Fail(ErrNotFound);
}

base::Result<std::string> Store::Token() {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    if (auto st = loadLocked(true); !st) return base::Fail(st.error());
  }
  if (contents_.GitHubToken.empty()) return base::Fail(ErrNotFound);
  return contents_.GitHubToken;
}

base::Result<std::string> Store::Fresh(base::Duration maxAge) {
  {
    // This lock must end before Token takes mu_ again, because std::mutex is not recursive.
    std::lock_guard lock(mu_);
    if (loaded_ && now() - loadedAt_ >= maxAge) loaded_ = false;
  }
  return Token();
}

base::Status Store::SetToken(std::string_view token) {
  std::lock_guard lock(mu_);
  if (auto st = loadLocked(false);
      !st && !base::Is(st.error(), ErrNotFound) && !base::Is(st.error(), ErrDenied)) {
    return st;
  }
  // The change is made on a copy, so contents_ still shows what was loaded if encoding or writing
  // fails.
  Contents next = contents_;
  next.GitHubToken = std::string(token);
  auto bytes = next.Encode();
  if (!bytes) return base::Fail(bytes.error());

  std::shared_ptr<Backend> dest = source_ ? source_ : keychain_ ? keychain_ : file_;
  // An item we could not read may hold the app's keys: writing only the token over it would lose
  // them, so a refused read sends the write to the file.
  if (dest == keychain_ && keychainRefused_ && file_) dest = file_;
  if (!dest) return base::Fail(base::Error("save the vault: no storage"));

  auto st = dest->Store(*bytes);
  // Only a denial by the keychain moves the write to the file; its other failures go back to the
  // caller.
  if (!st && base::Is(st.error(), ErrDenied) && dest == keychain_ && file_) {
    dest = file_;
    st = dest->Store(*bytes);
  }
  if (!st) return base::Fail(base::Errorf("save the vault ({}): {}", dest->Name(), st.error()));

  contents_ = std::move(next);
  source_ = dest;
  loaded_ = true;
  loadedAt_ = now();
  return {};
}

std::string Store::Location() {
  std::lock_guard lock(mu_);
  if (source_) return source_->Name();
  if (loaded_ && !contents_.GitHubToken.empty()) return "legacy";
  return "none";
}

}  // namespace skeldrin::vault
