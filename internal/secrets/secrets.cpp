/*
 * Finds, checks and stores the GitHub token, and picks the storage behind it. LoadToken and
 * FreshToken prefer the environment variable over the vault, and what they return has passed
 * CheckOneWord; StoreToken applies the stricter CheckStorable, writes, then reads back.
 * DefaultVaultFor chooses the backends from the program's identity, the environment and whether a
 * Secret Service answers. Default joins these into one instance for the process, to which the free
 * functions at the end forward.
 */
#include "internal/secrets/secrets.h"

#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "internal/base/host.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/redact/redact.h"
#include "internal/vault/errors.h"
#include "internal/vault/keychain.h"
#include "internal/vault/location.h"

#ifndef SKELDRIN_RELEASE_BUILD
// A build that does not define the macro counts as a non-release build, which DefaultVault passes
// on to the choice of identity.
#define SKELDRIN_RELEASE_BUILD 0
#endif

namespace skeldrin::secrets {

const base::Error ErrNotFound(
    "github token not found in Skeldrin's vault; run `skeldrin setup` to store one");

// Walks the token rune by rune, not byte by byte, so that white space outside ASCII is seen: in
// "ab" followed by U+00A0, the third rune is refused although it takes two bytes. An empty token
// passes, so callers that mind must test for it themselves.
base::Status CheckOneWord(std::string_view token) {
  for (size_t i = 0; i < token.size();) {
    auto [r, len] = base::DecodeRune(token, i);
    const bool space = r == ' ' || (r >= 0x09 && r <= 0x0D) || r == 0x85 || r == 0xA0 ||
                       r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
                       r == 0x202F || r == 0x205F || r == 0x3000;
    const bool control = (r >= 0 && r < 0x20) || (r >= 0x7F && r <= 0x9F);
    if (space || control || base::Invisible(r)) {
      return base::Fail(base::Error(
          "the token has white space or a control character inside it; a GitHub token is one "
          "word"));
    }
    i += len;
  }
  return {};
}

namespace {

// The one-word rule applied to a token just read; what names its source.
base::Result<std::string> OneWord(std::string token, std::string_view source) {
  if (auto ok = CheckOneWord(token); !ok)
    return base::Fail(base::Errorf("{}: {}", source, ok.error()));
  return token;
}

// Compiled on first use and then shared; the initialisation of a function's static is thread-safe.
const RE2& TokenPattern() {
  static const RE2 re("^[A-Za-z0-9_.-]+$");
  return re;
}

// Turns the vault's "not found" into this namespace's own, whose text names the setup command;
// other errors gain a prefix saying what was being read.
base::Error MapLoadError(const base::Error& err) {
  if (base::Is(err, vault::ErrNotFound)) return ErrNotFound;
  return base::Errorf("read github token: {}", err);
}

// A store error that quotes the token keeps its text with the token replaced, and nothing else.
base::Error Redacted(const base::Error& err, std::string_view token) {
  // The empty test matters because an empty string is found in every text. A redacted error is
  // rebuilt from its text alone, so the original can no longer be matched through it.
  if (token.empty() || err.Text().find(token) == std::string::npos) return err;
  return base::Error(redact::Secret(err.Text(), token));
}

std::string ProgramPath() {
  return base::host::Executable().value_or("");
}

std::optional<std::string> ProcessGetenv(std::string_view name) {
  // Copied into a string first, since a string_view need not end in the null byte that getenv
  // needs.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Secrets::Secrets(std::shared_ptr<vault::Store> vault, RunFunc run, GetenvFunc getenv,
                 std::shared_ptr<vault::Backend> legacyItem)
    : vault_(std::move(vault)),
      run_(std::move(run)),
      getenv_(std::move(getenv)),
      legacyItem_(std::move(legacyItem)) {}

Secrets New(std::shared_ptr<vault::Store> vault, RunFunc run, GetenvFunc getenv,
            std::shared_ptr<vault::Backend> legacyItem) {
  return Secrets(std::move(vault), std::move(run), std::move(getenv), std::move(legacyItem));
}

std::string Secrets::envToken() const {
  // A variable that holds only blanks trims to nothing and counts as not set, so the vault is
  // used.
  if (!getenv_) return {};
  auto env = getenv_("SKELDRIN_GITHUB_TOKEN");
  return env ? std::string(base::TrimASCIISpace(*env)) : std::string();
}

bool Secrets::FromEnvironment() const {
  return !envToken().empty();
}

base::Result<std::string> Secrets::LoadToken() {
  // A malformed value in the variable is an error, not a reason to fall back to the vault.
  if (std::string token = envToken(); !token.empty()) {
    return OneWord(std::move(token), "SKELDRIN_GITHUB_TOKEN");
  }
  auto token = vault_->Token();
  if (!token) return base::Fail(MapLoadError(token.error()));
  return OneWord(std::move(*token), "read github token");
}

base::Result<std::string> Secrets::FreshToken(base::Duration maxAge) {
  if (std::string token = envToken(); !token.empty()) {
    return OneWord(std::move(token), "SKELDRIN_GITHUB_TOKEN");
  }
  auto token = vault_->Fresh(maxAge);
  if (!token) return base::Fail(MapLoadError(token.error()));
  return OneWord(std::move(*token), "read github token");
}

base::Result<std::string> CheckStorable(std::string_view raw) {
  std::string token(base::TrimASCIISpace(raw));
  if (token.empty()) return base::Fail(base::Error("refusing to store empty github token"));
  // The pattern below would refuse white space as well; testing it first gives the clearer
  // message. "a b" stops here, "a/b" at the pattern.
  if (token.find_first_of(" \t\r\n") != std::string::npos) {
    return base::Fail(base::Error("refusing to store github token containing whitespace"));
  }
  if (!RE2::FullMatch(token, TokenPattern())) {
    return base::Fail(base::Error(
        "refusing to store github token with unexpected characters (want letters, digits, _ - .)"));
  }
  return token;
}

base::Status Secrets::StoreToken(std::string_view raw) {
  auto checked = CheckStorable(raw);
  if (!checked) return base::Fail(checked.error());
  const std::string& token = *checked;
  // Errors from the vault pass through Redacted, because they may quote the token. Once this write
  // succeeds, a later error does not mean that the vault is unchanged.
  if (auto st = vault_->SetToken(token); !st) {
    return base::Fail(base::Errorf("store github token: {}", Redacted(st.error(), token)));
  }
  // A maximum age of zero makes the vault read its storage again, so the comparison is not made
  // against a cached copy.
  auto back = vault_->Fresh(base::Duration(0));
  if (!back) {
    return base::Fail(
        base::Errorf("verify stored github token: {}", Redacted(back.error(), token)));
  }
  // The message leaves out both values, so neither token reaches a log.
  if (*back != token) {
    return base::Fail(
        base::Error("verify stored github token: the vault returned a different value"));
  }
  return {};
}

base::Result<std::string> Secrets::TokenFromGH() {
  // github.com's login, as the app asks for it: GH_HOST would otherwise pick another host's.
  RunResult r = run_("gh", {"auth", "token", "--hostname", "github.com"});
  // Tested before the output, so whatever a failed command printed is never taken for a token.
  if (r.err) {
    return base::Fail(base::Errorf(
        "get token from GitHub CLI (is `gh` installed and logged in? try `gh auth login`): {}",
        r.err));
  }
  std::string token(base::TrimASCIISpace(r.out));
  if (token.empty()) {
    return base::Fail(base::Error("`gh auth token` returned an empty token; run `gh auth login`"));
  }
  return OneWord(std::move(token), "`gh auth token`");
}

std::string Secrets::Location() {
  return vault_->Location();
}

base::Result<std::string> Secrets::LegacyToken() {
  // No item configured and no item found give the same error, so callers handle one case.
  if (!legacyItem_) return base::Fail(vault::ErrNotFound);
  return ReadLegacyToken(*legacyItem_);
}

base::Result<std::string> ReadLegacyToken(vault::Backend& item) {
  auto data = item.Load();
  if (!data) {
    if (base::Is(data.error(), vault::ErrNotFound)) return base::Fail(vault::ErrNotFound);
    return base::Fail(base::Errorf("read the legacy github token: {}", data.error()));
  }
  std::string token(base::TrimASCIISpace(*data));
  // An item holding only blanks counts as absent. The token is trimmed here but not checked to be
  // one word.
  if (token.empty()) return base::Fail(vault::ErrNotFound);
  return token;
}

std::shared_ptr<vault::Backend> LegacyItem() {
  return std::make_shared<vault::Keychain>("skeldrin", "github-token");
}

std::string DataHome(const GetenvFunc& getenv) {
  auto get = [&](std::string_view name) -> std::string {
    if (!getenv) return {};
    return getenv(name).value_or("");
  };
  // Only an absolute XDG_DATA_HOME counts.
  if (std::string xdg = get("XDG_DATA_HOME"); xdg.starts_with('/')) return xdg;
  std::string home = get("HOME");
  if (home.empty()) {
    // Without HOME the user database is asked. The strings in pw point into buf, so the folder is
    // copied into home while buf still lives. A return of 0 with found null means that the user
    // has no entry.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return {};
  return (std::filesystem::path(home) / ".local" / "share").string();
}

// Builds the store from up to three parts: a file or memory backend that is set in every case, a
// keychain that may be null, and a legacy reader that may be dropped. The program's bundle and the
// release flag decide the identity, which names both the service and the folder.
std::shared_ptr<vault::Store> DefaultVaultFor(const VaultEnv& env,
                                              vault::Store::LegacyFunc legacy) {
  vault::Bundle bundle = vault::EnclosingBundle(env.program);
  vault::Identity id = vault::IdentityFor(bundle.ID, env.release);
  // Only the exact value "1" isolates; an unset variable or any other value does not.
  const bool isolated = env.getenv && env.getenv("SKELDRIN_ISOLATED_STORE") == "1";
  const bool releaseApp = id.Service == vault::ReleaseService;

  std::shared_ptr<vault::Backend> file;
  std::string dataHome = DataHome(env.getenv);
  if (isolated && releaseApp) {
    // An isolated process never touches the release app's secrets, not even its file.
    file = std::make_shared<vault::Memory>();
  } else if (dataHome.empty()) {
    file = std::make_shared<vault::File>(std::filesystem::path());
  } else {
    file = std::make_shared<vault::File>(std::filesystem::path(dataHome) / id.Dir / "vault.json");
  }

  std::shared_ptr<vault::Backend> keychain;
  // The order of the tests keeps an isolated process from even asking whether the service answers.
  const bool service = !isolated && env.serviceAnswers && env.serviceAnswers();
  if (service) keychain = std::make_shared<vault::Keychain>(id.Service, "default");
  // Dropped unless the release app has an answering service, so other builds and isolated
  // processes never read the older item.
  if (!service || !releaseApp) legacy = nullptr;
  return std::make_shared<vault::Store>(std::move(keychain), std::move(file), std::move(legacy));
}

std::shared_ptr<vault::Store> DefaultVault(vault::Store::LegacyFunc legacy) {
  VaultEnv env{
      .program = ProgramPath(),
      .getenv = ProcessGetenv,
      .release = SKELDRIN_RELEASE_BUILD != 0,
      .serviceAnswers = [] { return vault::SecretServiceAnswers(); },
  };
  return DefaultVaultFor(env, std::move(legacy));
}

Secrets& Default() {
  // Made once, even when several tasks ask at the same time, and never destroyed: tasks may still
  // use it while the process exits.
  static Secrets* const instance = [] {
    // The reader's closure and the Secrets object share ownership of this one item.
    auto legacyItem = LegacyItem();
    auto store = DefaultVault([legacyItem] { return ReadLegacyToken(*legacyItem); });
    // ExecRun looks up PATH at each call, so a later change to it takes effect here.
    return new Secrets(std::move(store), ExecRun, ProcessGetenv, legacyItem);
  }();
  return *instance;
}

base::Result<std::string> LoadToken() {
  return Default().LoadToken();
}
base::Result<std::string> FreshToken(base::Duration maxAge) {
  return Default().FreshToken(maxAge);
}
base::Status StoreToken(std::string_view token) {
  return Default().StoreToken(token);
}
base::Result<std::string> TokenFromGH() {
  return Default().TokenFromGH();
}
std::string Location() {
  return Default().Location();
}

}  // namespace skeldrin::secrets
