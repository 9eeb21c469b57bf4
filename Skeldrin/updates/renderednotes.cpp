#include "Skeldrin/updates/renderednotes.h"

namespace skeldrin::app {

RenderedNotes RenderedNotes::of(const std::optional<ReleaseNotes>& notes) {
  RenderedNotes out;
  if (!notes) return out;
  if (!notes->text.isEmpty()) {
    if (const auto styled = notes->attributed()) {
      out.html = styled->html();
    } else {
      out.error = styled.error().description();
      out.raw = notes->text;
    }
  }
  // The feed's link opens in the browser: only a web address, as for links inside the notes.
  if (notes->url && isWebURL(*notes->url)) out.url = notes->url->toString(QUrl::FullyEncoded);
  return out;
}

}  // namespace skeldrin::app
