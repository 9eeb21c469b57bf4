#pragma once

// The release notes window's model: the releases of the changelog the app carries, read again
// each time the window shows, and above them the update feed's newest release when the
// changelog does not describe it yet.

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <expected>
#include <optional>

#include "Skeldrin/ui/followed.h"
#include "Skeldrin/updates/renderednotes.h"
#include "SkeldrinCore/updates/changelog.h"
#include "SkeldrinCore/updates/releasenotes.h"

namespace skeldrin::app {

class UpdateCoordinator;

// What a block of a release's notes is. QML reads one as ChangelogBlockKind.Heading.
namespace changelogblocks {
Q_NAMESPACE
QML_NAMED_ELEMENT(ChangelogBlockKind)

enum class ChangelogBlockKind { Heading, Bullet, Paragraph };
Q_ENUM_NS(ChangelogBlockKind)

}  // namespace changelogblocks

using changelogblocks::ChangelogBlockKind;

// One block of a release's notes: its kind and its text as the kit's notes text takes it.
struct ChangelogReleaseBlock {
  Q_GADGET
  QML_VALUE_TYPE(changelogReleaseBlock)
  // A ChangelogBlockKind, read as an int: Qt 6.4's compiled bindings read an enum property of a
  // value type as an int and refuse one of the enum's own type.
  Q_PROPERTY(int kind READ kindValue)
  Q_PROPERTY(QString text MEMBER text)

 public:
  ChangelogBlockKind kind = ChangelogBlockKind::Paragraph;
  QString text;
  int kindValue() const { return static_cast<int>(kind); }
  friend bool operator==(const ChangelogReleaseBlock&, const ChangelogReleaseBlock&) = default;
};

// One release as the view shows it; date is empty for none.
struct ChangelogRelease {
  Q_GADGET
  QML_VALUE_TYPE(changelogRelease)
  Q_PROPERTY(QString version MEMBER version)
  Q_PROPERTY(QString date MEMBER date)
  Q_PROPERTY(QList<skeldrin::app::ChangelogReleaseBlock> blocks MEMBER blocks)

 public:
  QString version;
  QString date;
  QList<ChangelogReleaseBlock> blocks;
  friend bool operator==(const ChangelogRelease&, const ChangelogRelease&) = default;
};

class ChangelogModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("SkeldrinCore/updates/coordinator.h")
  // The coordinator whose feed's newest release shows above the changelog, followed while set;
  // the release notes window has none.
  Q_PROPERTY(
      skeldrin::app::UpdateCoordinator* updates READ updates WRITE setUpdates NOTIFY updatesChanged)
  // Nothing read yet: the view shows its progress indicator.
  Q_PROPERTY(bool loading READ loading NOTIFY loadedChanged)
  // Why there are no releases; empty when there are.
  Q_PROPERTY(QString errorText READ errorText NOTIFY loadedChanged)
  // A missing changelog is quiet; an empty or unreadable one is an error.
  Q_PROPERTY(bool errorMuted READ errorMuted NOTIFY loadedChanged)
  Q_PROPERTY(QList<skeldrin::app::ChangelogRelease> releases READ releases NOTIFY loadedChanged)
  Q_PROPERTY(bool feedShown READ feedShown NOTIFY feedShownChanged)
  Q_PROPERTY(QString feedTitle READ feedTitle NOTIFY feedChanged)
  // The feed's notes as the kit's notes text takes them, or why they could not be shown (with
  // the raw notes), and the address of the full notes.
  Q_PROPERTY(QString feedNotes READ feedNotes NOTIFY feedChanged)
  Q_PROPERTY(QString feedNotesError READ feedNotesError NOTIFY feedChanged)
  Q_PROPERTY(QString feedNotesRaw READ feedNotesRaw NOTIFY feedChanged)
  Q_PROPERTY(QString feedNotesUrl READ feedNotesUrl NOTIFY feedChanged)
  // Only the beginning of the feed's notes shows.
  Q_PROPERTY(bool feedNotesShortened READ feedNotesShortened NOTIFY feedChanged)

 public:
  // The changelog the app carries.
  static inline const QString bundledPath = QStringLiteral(":/Skeldrin/CHANGELOG.md");

  explicit ChangelogModel(QObject* parent = nullptr);
  ~ChangelogModel() override;

  void setPath(const QString& path) { path_ = path; }
  // The feed's newest release; the release notes window has none. Its notes are rendered on a
  // thread of the model's pool and show when ready.
  void setFeed(std::optional<QString> version, std::optional<ReleaseNotes> notes);
  UpdateCoordinator* updates() const;
  void setUpdates(UpdateCoordinator* updates);

  bool loading() const { return !loaded_.has_value(); }
  QString errorText() const;
  bool errorMuted() const;
  QList<ChangelogRelease> releases() const { return releases_; }
  bool feedShown() const;
  QString feedTitle() const;
  QString feedNotes() const { return feedRendered_.html; }
  QString feedNotesError() const { return feedRendered_.error; }
  QString feedNotesRaw() const { return feedRendered_.raw; }
  QString feedNotesUrl() const { return feedRendered_.url; }
  bool feedNotesShortened() const { return feedRendered_.shortened; }

  // Reads the changelog again (the view calls it each time it shows).
  Q_INVOKABLE void reload();

 Q_SIGNALS:
  void loadedChanged();
  void feedChanged();
  void feedShownChanged();
  void updatesChanged();

 private:
  void followFeed();
  static QCoro::Task<> renderFeed(QPointer<ChangelogModel> self, std::optional<ReleaseNotes> notes,
                                  quint64 generation);

  using Loaded = std::expected<QList<ChangelogEntry>, ChangelogLoadError>;

  QString path_ = bundledPath;
  std::optional<Loaded> loaded_;
  QList<ChangelogRelease> releases_;
  std::optional<QString> feedVersion_;
  std::optional<ReleaseNotes> feedNotes_;
  RenderedNotes feedRendered_;
  quint64 feedGeneration_ = 0;
  QThreadPool pool_;
  Followed<UpdateCoordinator> updates_;
};

}  // namespace skeldrin::app
