#pragma once

// One update's release notes as their view shows them: the styled text, or why it could not be
// styled with the raw text beneath, and the page with the full notes. Rendered once per notes
// value, not at every redraw.

#include <QString>
#include <optional>

#include "SkeldrinCore/updates/releasenotes.h"

namespace skeldrin::app {

struct RenderedNotes {
  QString html;   // the kit's notes text; empty when the notes have no text or failed
  QString error;  // the rendering's failure; empty when none
  QString raw;    // the notes as written, shown under a failure
  QString url;    // the full release notes, an http or https address; empty for none

  static RenderedNotes of(const std::optional<ReleaseNotes>& notes);

  friend bool operator==(const RenderedNotes&, const RenderedNotes&) = default;
};

}  // namespace skeldrin::app
