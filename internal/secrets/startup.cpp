/*
 * Carries serve through a keyring that is still locked at start, then supplies its token for as
 * long as it runs.
 */
#include "internal/secrets/startup.h"

#include "internal/secrets/secrets.h"
#include "internal/vault/errors.h"

namespace skeldrin::secrets {

base::Status RetryDenied(const base::Context& ctx, const Loader& load, const base::Logger& log,
                         const Sleeper& sleep) {
  for (int attempt = 1;; attempt++) {
    auto token = load();
    if (token) return {};
    // The last refusal returns without a wait: 7 attempts make 6 waits of 10 seconds, 60 in all.
    if (!base::Is(token.error(), vault::ErrDenied) || attempt >= StartupTokenAttempts) {
      return base::Fail(token.error());
    }
    log.Warn("the keyring refused the vault (locked?); retrying",
             {{"attempt", attempt}, {"err", token.error()}});
    if (!sleep(ctx, StartupTokenWait)) {
      // If the sleep stopped without a context error, the refusal is returned, so the failure
      // always has a cause.
      base::Error err = ctx.Err();
      return base::Fail(err ? err : token.error());
    }
  }
}

base::Status LoadStartupToken(const base::Context& ctx, const base::Logger& log) {
  return RetryDenied(
      ctx, [] { return LoadToken(); }, log);
}

base::Result<std::string> DaemonTokenSource() {
  return FreshToken(TokenRecheck);
}

}  // namespace skeldrin::secrets
