#pragma once

// One update's release notes as their view shows them: the styled text, or why it could not be
// styled with the raw text beneath, and the page with the full notes. Rendered once per notes
// value, not at every redraw, and off the GUI thread: a feed may send megabytes of notes.
//
// Only the notes' beginning is shown: rich text dense with marks takes a text view seconds to
// lay out (a frame for a page of it), so the notes are cut after kShownChars characters or
// kShownRuns styled runs, whichever comes first, and marked shortened.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QThreadPool>
#include <optional>

#include "SkeldrinCore/updates/releasenotes.h"

namespace skeldrin::app {

struct RenderedNotes {
  static constexpr qsizetype kShownChars = 16 * 1024;
  static constexpr qsizetype kShownRuns = 1000;

  QString html;   // the kit's notes text; empty when the notes have no text or failed
  QString error;  // the rendering's failure; empty when none
  QString raw;    // the notes as written, shown under a failure
  QString url;    // the full release notes, an http or https address; empty for none
  // Only the beginning shows; html (or raw) ends with an ellipsis.
  bool shortened = false;

  static RenderedNotes of(const std::optional<ReleaseNotes>& notes);
  // The same, worked out on one of the pool's threads.
  static QCoro::Task<RenderedNotes> render(QThreadPool& pool, std::optional<ReleaseNotes> notes);

  friend bool operator==(const RenderedNotes&, const RenderedNotes&) = default;
};

}  // namespace skeldrin::app
