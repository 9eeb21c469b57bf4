#pragma once

// The release notes window's model: the releases of the changelog the app carries, read again
// each time the window shows, and above them the update feed's newest release when the
// changelog does not describe it yet.

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <expected>
#include <optional>

#include "SkeldrinCore/updates/changelog.h"
#include "SkeldrinCore/updates/releasenotes.h"

namespace skeldrin::app {

class ChangelogModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Nothing read yet: the view shows its progress indicator.
  Q_PROPERTY(bool loading READ loading NOTIFY loadedChanged)
  // Why there are no releases; empty when there are.
  Q_PROPERTY(QString errorText READ errorText NOTIFY loadedChanged)
  // A missing changelog is quiet; an empty or unreadable one is an error.
  Q_PROPERTY(bool errorMuted READ errorMuted NOTIFY loadedChanged)
  // Each release: version, date (empty for none) and blocks, each a kind ("heading", "bullet",
  // "paragraph") and its text as the kit's notes text takes it.
  Q_PROPERTY(QVariantList releases READ releases NOTIFY loadedChanged)
  Q_PROPERTY(bool feedShown READ feedShown NOTIFY feedShownChanged)
  Q_PROPERTY(QString feedTitle READ feedTitle NOTIFY feedChanged)
  // The feed's notes as the kit's notes text takes them, or why they could not be shown.
  Q_PROPERTY(QString feedNotes READ feedNotes NOTIFY feedChanged)
  Q_PROPERTY(QString feedNotesError READ feedNotesError NOTIFY feedChanged)

 public:
  // The changelog the app carries.
  static inline const QString bundledPath = QStringLiteral(":/Skeldrin/CHANGELOG.md");

  explicit ChangelogModel(QObject* parent = nullptr);

  void setPath(const QString& path) { path_ = path; }
  // The feed's newest release; the release notes window has none.
  void setFeed(std::optional<QString> version, std::optional<ReleaseNotes> notes);

  bool loading() const { return !loaded_.has_value(); }
  QString errorText() const;
  bool errorMuted() const;
  QVariantList releases() const { return releases_; }
  bool feedShown() const;
  QString feedTitle() const;
  QString feedNotes() const;
  QString feedNotesError() const;

  // Reads the changelog again (the view calls it each time it shows).
  Q_INVOKABLE void reload();

 Q_SIGNALS:
  void loadedChanged();
  void feedChanged();
  void feedShownChanged();

 private:
  using Loaded = std::expected<QList<ChangelogEntry>, ChangelogLoadError>;

  QString path_ = bundledPath;
  std::optional<Loaded> loaded_;
  QVariantList releases_;
  std::optional<QString> feedVersion_;
  std::optional<ReleaseNotes> feedNotes_;
};

}  // namespace skeldrin::app
