#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/secrets/exec.h"
#include "internal/vault/backend.h"
#include "internal/vault/store.h"

namespace skeldrin::secrets {

// "github token not found in Skeldrin's vault; run `skeldrin setup` to store one". Distinct from
// vault::ErrNotFound.
extern const base::Error ErrNotFound;

// A GitHub token is one word: an error when token holds white space (Unicode's too), a control
// character, a format character (Unicode category Cf) or a Hangul filler, so that no line of it
// can reach a request as a header of its own and nothing invisible rides along. The blanks around
// a token are the caller's to trim first. The one rule of a token's characters, in the daemon and
// in the app.
base::Status CheckOneWord(std::string_view token);

// What StoreToken stores of raw (trimmed), or its refusal; nothing is written. Lets a caller
// refuse a token before it writes anything else.
base::Result<std::string> CheckStorable(std::string_view raw);

// Environment lookup; nullopt when the variable is not set.
using GetenvFunc = std::function<std::optional<std::string>(std::string_view name)>;

// Where one process gets its GitHub token and how it stores it.
class Secrets {
 public:
  // A null getenv consults no environment variable; a null legacyItem means there is no older
  // item to read.
  Secrets(std::shared_ptr<vault::Store> vault, RunFunc run, GetenvFunc getenv,
          std::shared_ptr<vault::Backend> legacyItem = nullptr);

  // SKELDRIN_GITHUB_TOKEN when set, else the vault's token; either fails when it is not one word.
  base::Result<std::string> LoadToken();
  // The same, reading the vault again when its cache is at least maxAge old.
  base::Result<std::string> FreshToken(base::Duration maxAge);
  // Checks, stores and reads back the token; never touched by the environment variable.
  base::Status StoreToken(std::string_view token);
  // The token of the `gh` tool's stored login; it fails when it is not one word.
  base::Result<std::string> TokenFromGH();
  // "keychain", "file", "memory", "legacy" or "none".
  std::string Location();
  // Whether SKELDRIN_GITHUB_TOKEN supplies the token, so that the vault is not consulted.
  bool FromEnvironment() const;
  // The token of the older item; vault::ErrNotFound when there is none.
  base::Result<std::string> LegacyToken();

  const std::shared_ptr<vault::Store>& Vault() const { return vault_; }

 private:
  // SKELDRIN_GITHUB_TOKEN trimmed; empty when it is not set.
  std::string envToken() const;

  std::shared_ptr<vault::Store> vault_;
  RunFunc run_;
  GetenvFunc getenv_;
  std::shared_ptr<vault::Backend> legacyItem_;
};

Secrets New(std::shared_ptr<vault::Store> vault, RunFunc run, GetenvFunc getenv,
            std::shared_ptr<vault::Backend> legacyItem = nullptr);

// The token of an older item, read from its storage.
base::Result<std::string> ReadLegacyToken(vault::Backend& item);

// The older item of earlier versions: the Secret Service item with service "skeldrin" and account
// "github-token".
std::shared_ptr<vault::Backend> LegacyItem();

// What the vault of this program depends on.
struct VaultEnv {
  std::string program;  // the running executable, resolved through symbolic links
  GetenvFunc getenv;
  bool release = false;                  // a release build
  std::function<bool()> serviceAnswers;  // whether a Secret Service answers on the session bus
};

// The vault of the program that env describes: the Secret Service item only when a Secret Service
// answers (never in an isolated process), always the file in the data folder, and the legacy
// reader only for the release app.
std::shared_ptr<vault::Store> DefaultVaultFor(const VaultEnv& env, vault::Store::LegacyFunc legacy);
// The same for this process.
std::shared_ptr<vault::Store> DefaultVault(vault::Store::LegacyFunc legacy);

// The folder for application data: $XDG_DATA_HOME, else ~/.local/share; empty when there is no
// home folder.
std::string DataHome(const GetenvFunc& getenv);

// This process's Secrets, made on first use and kept for the life of the process.
Secrets& Default();

base::Result<std::string> LoadToken();
base::Result<std::string> FreshToken(base::Duration maxAge);
base::Status StoreToken(std::string_view token);
base::Result<std::string> TokenFromGH();
std::string Location();

}  // namespace skeldrin::secrets
