#pragma once

#include <string>

#include "internal/base/error.h"

namespace skeldrin::vault {

extern const base::Error ErrNotFound;      // "vault: not found"
extern const base::Error ErrDenied;        // "vault: keychain access denied"
extern const base::Error ErrNewerVersion;  // "vault: written by a newer Skeldrin; update this copy"

// A failure of the Secret Service. Op is "read", "write" or "delete"; a denied one (no bus, no
// service, a locked item or collection, a prompt) also matches ErrDenied.
struct StatusError {
  std::string Op;
  bool Denied = false;
  std::string Detail;

  std::string Text() const;
};

// The error value of e, found again with base::As<StatusError>.
base::Error MakeStatusError(StatusError e);

}  // namespace skeldrin::vault
