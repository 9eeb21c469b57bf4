#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/vault/backend.h"

namespace skeldrin::vault {

// The vault item in the Secret Service: attributes "service" and "account", label = service.
// It never unlocks anything and never lets the service show a prompt: no bus, no service, a locked
// item or collection, no default collection, or a request for a prompt all count as denied.
class Keychain : public Backend {
 public:
  Keychain(std::string service, std::string account, std::string bus = {})
      : Service(std::move(service)), Account(std::move(account)), Bus(std::move(bus)) {}

  base::Result<std::string> Load() override;
  std::string Name() const override { return "keychain"; }
  base::Status Store(std::string_view data) override;
  // Removes the item; no item is no failure, a locked one is denied.
  base::Status Delete();

  const std::string Service;
  const std::string Account;
  // D-Bus address to use; empty means this process's session bus. An isolated process
  // (SKELDRIN_ISOLATED_STORE=1) never reaches its session bus through here.
  const std::string Bus;
};

// The session bus address from the environment (DBUS_SESSION_BUS_ADDRESS, else the socket
// $XDG_RUNTIME_DIR/bus); none when there is neither.
std::optional<std::string> SessionBusAddress();

// Whether a Secret Service answers on the bus (empty: the session bus). This decides whether the
// vault lives in the Secret Service or in the file alone.
bool SecretServiceAnswers(std::string_view bus = {});

}  // namespace skeldrin::vault
