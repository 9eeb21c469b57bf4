#include "Skeldrin/updates/renderednotes.h"

#include "SkeldrinCore/process/pool.h"

namespace skeldrin::app {
namespace {

const QString kEllipsis = QStringLiteral("\u2026");

// The first `limit` characters, cut at the last line break or blank of their final quarter when
// there is one, and never between the halves of a surrogate pair.
QString beginning(const QString& text, qsizetype limit) {
  qsizetype end = limit;
  for (qsizetype i = limit; i > limit - limit / 4; --i) {
    if (text.at(i - 1).isSpace()) {
      end = i;
      break;
    }
  }
  if (end == limit && text.at(end - 1).isHighSurrogate()) --end;
  return text.first(end);
}

}  // namespace

RenderedNotes RenderedNotes::of(const std::optional<ReleaseNotes>& notes) {
  RenderedNotes out;
  if (!notes) return out;
  if (!notes->text.isEmpty()) {
    ReleaseNotes shown = *notes;
    if (shown.text.size() > kShownChars) {
      shown.text = beginning(shown.text, kShownChars);
      out.shortened = true;
    }
    if (auto styled = shown.attributed()) {
      if (styled->runs.size() > kShownRuns) {
        styled->runs.resize(kShownRuns);
        out.shortened = true;
      }
      out.html = styled->html();
      if (out.shortened) out.html += kEllipsis;
    } else {
      out.error = styled.error().description();
      out.raw = shown.text;
      if (out.shortened) out.raw += kEllipsis;
    }
  }
  // The feed's link opens in the browser: only a web address, as for links inside the notes.
  if (notes->url && isWebURL(*notes->url)) out.url = notes->url->toString(QUrl::FullyEncoded);
  return out;
}

QCoro::Task<RenderedNotes> RenderedNotes::render(QThreadPool& pool,
                                                 std::optional<ReleaseNotes> notes) {
  return taskOf(runOnPool(pool, [notes = std::move(notes)] { return of(notes); }));
}

}  // namespace skeldrin::app
