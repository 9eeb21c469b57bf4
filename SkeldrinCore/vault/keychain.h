#pragma once

// The vault item in the Secret Service, as the app reaches it: over the daemon's backend, which
// never unlocks anything and never lets a prompt appear. Every call may block on D-Bus, so the
// vault makes them off the GUI thread.

#include <QByteArray>
#include <QString>
#include <expected>
#include <optional>

namespace skeldrin::app {

struct VaultKeychainError {
  QString operation;  // "read", "write" or "delete"
  // No bus, no Secret Service, a locked item or collection, or a prompt it asked for.
  bool denied = false;
  QString message;  // the Secret Service's own text

  bool isDenied() const { return denied; }
  QString description() const;
  friend bool operator==(const VaultKeychainError&, const VaultKeychainError&) = default;
};

class VaultKeychain {
 public:
  virtual ~VaultKeychain() = default;
  // The item's data; nothing when there is no item.
  [[nodiscard]] virtual std::expected<std::optional<QByteArray>, VaultKeychainError> read(
      const QString& service, const QString& account) = 0;
  // Replaces the item's data, creating the item (label = service) when there is none.
  [[nodiscard]] virtual std::expected<void, VaultKeychainError> write(const QByteArray& data,
                                                                      const QString& service,
                                                                      const QString& account) = 0;
  // A missing item is no failure.
  [[nodiscard]] virtual std::expected<void, VaultKeychainError> remove(const QString& service,
                                                                       const QString& account) = 0;
};

class SecretServiceKeychain : public VaultKeychain {
 public:
  // bus: a D-Bus address; empty means the session bus.
  explicit SecretServiceKeychain(QString bus = {}) : bus_(std::move(bus)) {}

  [[nodiscard]] std::expected<std::optional<QByteArray>, VaultKeychainError> read(
      const QString& service, const QString& account) override;
  [[nodiscard]] std::expected<void, VaultKeychainError> write(const QByteArray& data,
                                                              const QString& service,
                                                              const QString& account) override;
  [[nodiscard]] std::expected<void, VaultKeychainError> remove(const QString& service,
                                                               const QString& account) override;

  // Whether a Secret Service answers on the bus: the same test the daemon makes to choose
  // between the item and the file. Blocks on D-Bus.
  static bool serviceAnswers(const QString& bus = {});

 private:
  QString bus_;
};

}  // namespace skeldrin::app
