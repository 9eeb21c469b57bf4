#pragma once

// What the updater tells about the feed and its updates, and how it fails.

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>
#include <vector>

namespace skeldrin::app {

// One release in the update feed.
struct UpdateItem {
  QString displayVersion;
  QString build;  // compared after the version
  QUrl archiveURL;
  qint64 length = 0;
  QByteArray signature;  // Ed25519 over the archive's bytes (raw, decoded from the feed's base64)
  std::optional<QString> description;  // inline release notes
  std::optional<QString> descriptionFormat;
  std::optional<QUrl> releaseNotesLink;
  std::optional<QUrl> fullReleaseNotesLink;

  friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

// Items newest first.
struct UpdateFeed {
  std::vector<UpdateItem> items;
  friend bool operator==(const UpdateFeed&, const UpdateFeed&) = default;
};

struct UpdaterError {
  static inline const QString domain = QStringLiteral("com.skeldrin.updater");
  static constexpr int noUpdateCode = 1001;
  static constexpr int installHeldCode = 4007;

  QString errorDomain = domain;
  int code = 0;
  QString localizedDescription;

  friend bool operator==(const UpdaterError&, const UpdaterError&) = default;
};

}  // namespace skeldrin::app
