#pragma once

// A bug report and its trip to the support server, which files it as an issue and answers with
// the address. The server is not ours: a build names it at configure time
// (SKELDRIN_SUPPORT_URL); a build without one cannot send reports and says so.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <expected>
#include <optional>

#include "SkeldrinCore/process/bundle.h"
#include "SkeldrinCore/status/transport.h"

namespace skeldrin::app {

struct BugReport {
  QString title;
  QString body;
  QString appVersion;
  QString osVersion;
  std::optional<QString> diagnostics;

  // Compact JSON, the members in this order; no "diagnostics" member without diagnostics.
  QByteArray encoded() const;

  // "1.4.0 (140)"; the short version alone without a build; "dev" without either.
  static QString appVersionOf(const MainBundle& bundle);

  friend bool operator==(const BugReport&, const BugReport&) = default;
};

struct SupportClientError {
  enum class Kind { notConfigured, encoding, network, status, response };
  Kind kind = Kind::network;
  QString detail;
  int statusCode = 0;  // status

  // One line, shown after "Couldn't file the bug report: ".
  QString description() const;
  friend bool operator==(const SupportClientError&, const SupportClientError&) = default;
};

class SupportClient {
 public:
  // The support server's base URL: the environment's SKELDRIN_SUPPORT_URL when set, else the
  // build's; none when neither names one.
  static std::optional<QUrl> configuredBaseURL();

  SupportClient(std::optional<QUrl> baseURL, Session session,
                std::chrono::milliseconds timeout = std::chrono::seconds(20))
      : baseURL_(std::move(baseURL)), session_(std::move(session)), timeout_(timeout) {}

  bool isConfigured() const { return baseURL_.has_value(); }
  const std::optional<QUrl>& baseURL() const { return baseURL_; }

  // POSTs the report to "v1/bugs" under the base URL; the http or https address.
  QCoro::Task<std::expected<QUrl, SupportClientError>> fileBug(BugReport report) const;

 private:
  std::optional<QUrl> baseURL_;
  Session session_;
  std::chrono::milliseconds timeout_;
};

}  // namespace skeldrin::app
