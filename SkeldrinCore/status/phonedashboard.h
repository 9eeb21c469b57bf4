#pragma once

// Which address a phone on the same network should open to see the daemon's dashboard, or why
// there is none: from the fleet model's last status, its poll error, its staleness and the
// daemon address it polls. Pure; runs on any thread.

#include <QString>
#include <QUrl>
#include <optional>
#include <variant>

#include "SkeldrinCore/status/records.h"
#include "SkeldrinCore/status/statusclient.h"

namespace skeldrin::app {

class PhoneDashboard {
 public:
  // A phone can open url; note, when present, is a warning to show beside it. here, when url is
  // a LAN address, is the one this computer's browser opens (the daemon address the app polls):
  // a name under .local opens only where an mDNS resolver answers for it.
  struct Ready {
    QUrl url;
    std::optional<QString> note{};
    std::optional<QUrl> here{};
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  // No address for a phone, and why.
  struct Unavailable {
    QString title;
    QString message;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };

  PhoneDashboard(Ready ready) : value_(std::move(ready)) {}
  PhoneDashboard(Unavailable unavailable) : value_(std::move(unavailable)) {}

  static PhoneDashboard resolve(const std::optional<Status>& status,
                                const std::optional<StatusClientError>& fetchError, bool isStale,
                                const QUrl& baseURL);
  // Why no dashboard of the daemon at baseURL opens now, on this computer or a phone: no daemon
  // answers there (none yet, or no longer). None while one does. The address is named once,
  // with what went wrong on the way to it.
  static std::optional<Unavailable> unreachable(const std::optional<Status>& status,
                                                const std::optional<StatusClientError>& fetchError,
                                                bool isStale, const QUrl& baseURL);
  // Whether a phone could never reach the host: a loopback name or address in any form, every
  // "127." host, or an unspecified address.
  static bool isLoopback(const QUrl& url);

  const Ready* ready() const { return std::get_if<Ready>(&value_); }
  const Unavailable* unavailable() const { return std::get_if<Unavailable>(&value_); }

  friend bool operator==(const PhoneDashboard&, const PhoneDashboard&) = default;

 private:
  std::variant<Ready, Unavailable> value_;
};

}  // namespace skeldrin::app
