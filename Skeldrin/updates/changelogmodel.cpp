/*
 * Loads a changelog into releases for QML and decides whether the update feed's newest release
 * shows above them. reload reads the file within the call, while the feed comes in through
 * setFeed, from a caller or from followFeed, and its notes are rendered later by renderFeed. The
 * file and the feed both bear on feedShown, so reload and setFeed compare its answer before and
 * after and signal only a difference.
 */
#include "Skeldrin/updates/changelogmodel.h"

#include <algorithm>
#include <utility>

#include "SkeldrinCore/updates/coordinator.h"

namespace skeldrin::app {
namespace {

ChangelogBlockKind kindOf(ChangelogBlock::Kind kind) {
  switch (kind) {
    case ChangelogBlock::Kind::heading:
      return ChangelogBlockKind::Heading;
    case ChangelogBlock::Kind::bullet:
      return ChangelogBlockKind::Bullet;
    case ChangelogBlock::Kind::paragraph:
      break;
  }
  return ChangelogBlockKind::Paragraph;
}

QList<ChangelogRelease> releasesOf(const QList<ChangelogEntry>& entries) {
  QList<ChangelogRelease> out;
  for (const ChangelogEntry& entry : entries) {
    ChangelogRelease release{entry.version, entry.date.value_or(QString()), {}};
    for (const ChangelogBlock& block : entry.blocks())
      release.blocks.append({kindOf(block.kind), parseInlineMarkdown(block.text).html()});
    out.append(std::move(release));
  }
  return out;
}

}  // namespace

ChangelogModel::ChangelogModel(QObject* parent)
    : QObject(parent),
      updates_(this,
               [this] {
                 Q_EMIT updatesChanged();
                 followFeed();
               },
               {Followed<UpdateCoordinator>::signal(&UpdateCoordinator::changed)}) {}

ChangelogModel::~ChangelogModel() = default;

UpdateCoordinator* ChangelogModel::updates() const {
  return updates_.get();
}

void ChangelogModel::setUpdates(UpdateCoordinator* updates) {
  updates_.set(updates);
}

void ChangelogModel::followFeed() {
  // Without a coordinator both values are cleared, which hides the feed's release.
  if (const UpdateCoordinator* c = updates_.get())
    setFeed(c->latestAppcastVersion(), c->latestAppcastNotes());
  else
    setFeed(std::nullopt, std::nullopt);
}

void ChangelogModel::setFeed(std::optional<QString> version, std::optional<ReleaseNotes> notes) {
  // A coordinator's signal that leaves the feed as it was must not clear and render the notes
  // again.
  if (version == feedVersion_ && notes == feedNotes_) return;
  const bool shown = feedShown();
  feedVersion_ = std::move(version);
  // A new version with the same notes keeps the text already rendered.
  if (notes != feedNotes_) {
    feedRendered_ = {};
    // The generation goes up here, in the call, though rendering starts later from the event loop.
    // After two quick changes the first rendering carries 1 and the second 2, so only the second
    // is kept. The notes are copied here because they are moved from below.
    QMetaObject::invokeMethod(
        this, [this, n = notes, g = ++feedGeneration_] { renderFeed(this, n, g); },
        Qt::QueuedConnection);
  }
  feedNotes_ = std::move(notes);
  Q_EMIT feedChanged();
  if (feedShown() != shown) Q_EMIT feedShownChanged();
}

// Static, with its arguments by value, because the coroutine can outlast the model: the guarded
// pointer turns null where a captured this would dangle.
QCoro::Task<> ChangelogModel::renderFeed(QPointer<ChangelogModel> self,
                                         std::optional<ReleaseNotes> notes, quint64 generation) {
  if (!self) co_return;
  auto rendering = RenderedNotes::render(self->pool_, std::move(notes));
  RenderedNotes rendered = co_await std::move(rendering);
  // Checked again after the wait, before self is touched: the model may be gone, or newer notes
  // may have replaced these.
  if (!self || self->feedGeneration_ != generation) co_return;
  self->feedRendered_ = std::move(rendered);
  Q_EMIT self->feedChanged();
}

QString ChangelogModel::errorText() const {
  if (!loaded_ || loaded_->has_value()) return {};
  return loaded_->error().description();
}

bool ChangelogModel::errorMuted() const {
  return loaded_ && !loaded_->has_value() &&
         loaded_->error().kind == ChangelogLoadError::Kind::missing;
}

bool ChangelogModel::feedShown() const {
  if (!feedVersion_ || !feedNotes_) return false;
  // Still loading or failed: the feed's release shows; described by the changelog: it does not.
  if (!loaded_ || !loaded_->has_value()) return true;
  // Versions are compared as exact strings, so a feed's "v1.4.0" does not match the changelog's
  // "1.4.0" and still shows.
  return std::ranges::none_of(**loaded_,
                              [&](const ChangelogEntry& e) { return e.version == *feedVersion_; });
}

QString ChangelogModel::feedTitle() const {
  return feedVersion_ ? tr("%1 (latest)").arg(*feedVersion_) : QString();
}

void ChangelogModel::reload() {
  const bool shown = feedShown();
  Loaded next = loadChangelog(path_);
  // An equal result, the same error included, emits nothing, so a view shown again does not
  // rebuild its list.
  if (loaded_ && *loaded_ == next) return;
  loaded_ = std::move(next);
  // A failed load also empties the list. Both fields are set before the signal, as its listeners
  // read them.
  releases_ = loaded_->has_value() ? releasesOf(**loaded_) : QList<ChangelogRelease>();
  Q_EMIT loadedChanged();
  if (feedShown() != shown) Q_EMIT feedShownChanged();
}

}  // namespace skeldrin::app
