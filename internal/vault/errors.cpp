/*
 * Defines the vault's shared error values and turns a StatusError into an error that can be found
 * by its type and, for a denial, also matches ErrDenied.
 */
#include "internal/vault/errors.h"

#include <fmt/format.h>

namespace skeldrin::vault {

const base::Error ErrNotFound("vault: not found");
const base::Error ErrDenied("vault: keychain access denied");
const base::Error ErrNewerVersion("vault: written by a newer Skeldrin; update this copy");

std::string StatusError::Text() const {
  return fmt::format("secret service {}: {}", Op, Detail);
}

base::Error MakeStatusError(StatusError e) {
  // Text and flag are taken first because e is moved from below.
  std::string text = e.Text();
  bool denied = e.Denied;
  base::Error payload = base::Error::WithPayload(std::move(e), text);
  if (!denied) return payload;
  return base::Error::WithCauses(std::move(text), {payload, ErrDenied});
}

}  // namespace skeldrin::vault
