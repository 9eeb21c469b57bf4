/*
 * Turns a symbol name into a tinted image. The provider splits an image id into name and colour
 * and settles the size; the renderer looks the name up in a fixed table, draws the SVG, evens out
 * its strength and replaces its colour. A name without a usable file ends in a drawn ring and a
 * single logged warning, so a caller gets an image either way.
 */
#include "Skeldrin/ui/symbols.h"

#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QPainter>
#include <QSet>
#include <QSvgRenderer>
#include <QUrlQuery>
#include <algorithm>
#include <array>
#include <utility>

namespace skeldrin::app {

namespace {

Q_LOGGING_CATEGORY(symbolsLog, "com.skeldrin.app.symbols")

// Symbol name -> file of the symbolic icon set (without "-symbolic.svg").
constexpr std::array<std::pair<const char*, const char*>, 35> table{{
    {"arrow.clockwise", "view-refresh"},
    {"arrow.down.circle", "folder-download"},
    {"book.closed", "accessories-dictionary"},
    {"building.2", "system-users"},
    {"checkmark", "object-select"},
    {"checkmark.circle", "emblem-ok"},
    {"checkmark.circle.fill", "emblem-default"},
    {"checkmark.square.fill", "checkbox-checked"},
    {"chevron.right", "pan-end"},
    {"chevron.up.chevron.down", "pan-down"},
    {"clock", "document-open-recent"},
    {"clock.arrow.circlepath", "document-open-recent"},
    {"ellipsis", "view-more-horizontal"},
    {"exclamationmark.circle.fill", "emblem-important"},
    {"exclamationmark.triangle", "dialog-warning"},
    {"exclamationmark.triangle.fill", "dialog-warning"},
    {"gauge.with.dots.needle.33percent", "power-profile-balanced"},
    {"gearshape", "emblem-system"},
    {"hourglass", "content-loading"},
    {"info.circle", "help-about"},
    {"line.3.horizontal.decrease", "view-sort-descending"},
    {"lock", "changes-prevent"},
    {"magnifyingglass", "system-search"},
    {"person.crop.circle", "avatar-default"},
    {"play.rectangle", "media-playback-start"},
    {"qrcode", "view-app-grid"},
    {"server.rack", "network-server"},
    {"server.rack.badge.exclamationmark", "computer-fail"},
    {"shippingbox", "system-software-install"},
    {"slider.horizontal.3", "preferences-system"},
    {"square", "checkbox"},
    {"square.grid.2x2", "view-grid"},
    {"xmark", "window-close"},
    {"xmark.circle.fill", "edit-clear"},
    {"xmark.octagon.fill", "dialog-error"},
}};

// Sizes follow the shorter side: at 20 x 20 the outline is inset by 4 on each side and drawn with
// a pen of 2. The pen never gets thinner than 1, so the ring still shows in tiny sizes.
QImage unknownGlyph(const QSize& size, const QColor& color) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal w = std::min(size.width(), size.height());
  QPen pen(color, std::max<qreal>(1, w / 10));
  p.setPen(pen);
  p.drawEllipse(QRectF(0, 0, size.width(), size.height()).adjusted(w / 5, w / 5, -w / 5, -w / 5));
  return image;
}

void warnOnce(const QString& name) {
  // Qt Quick may request images from several threads at once, so the lock covers both the lookup
  // and the insert. The set lives as long as the process.
  static QMutex mutex;
  static QSet<QString> warned;
  QMutexLocker lock(&mutex);
  if (warned.contains(name)) return;
  warned.insert(name);
  qCWarning(symbolsLog, "no symbol named \"%s\"; drawing a neutral glyph", qPrintable(name));
}

}  // namespace

QStringList Symbols::names() {
  QStringList list;
  for (const auto& [name, file] : table)
    list << QString::fromLatin1(name);
  return list;
}

std::optional<QString> Symbols::resource(const QString& name) {
  for (const auto& [symbol, file] : table) {
    // The match is exact, case included: "gearshape" gives
    // ":/Skeldrin/symbols/emblem-system-symbolic.svg".
    if (name == QLatin1String(symbol)) {
      return QStringLiteral(":/Skeldrin/symbols/") + QLatin1String(file) +
             QStringLiteral("-symbolic.svg");
    }
  }
  return std::nullopt;
}

QImage Symbols::render(const QString& name, const QSize& size, const QColor& color) {
  const std::optional<QString> file = resource(name);
  QSvgRenderer renderer;
  // A name in the table whose file fails to load is treated like an unknown name, with the same
  // ring and warning.
  if (!file || !renderer.load(*file)) {
    warnOnce(name);
    return unknownGlyph(size, color);
  }
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // Keep the icon's square shape centred in whatever box is asked for.
  const QSizeF natural = renderer.defaultSize().isEmpty() ? QSizeF(16, 16) : renderer.defaultSize();
  // A 16 x 16 icon in a 40 x 24 box becomes 24 x 24, placed 8 from the left and 0 from the top.
  QSizeF fitted = natural.scaled(QSizeF(size), Qt::KeepAspectRatio);
  const QRectF box((size.width() - fitted.width()) / 2, (size.height() - fitted.height()) / 2,
                   fitted.width(), fitted.height());
  renderer.render(&p, box);
  // An image takes one painter at a time, so this one must end before the pixels are changed and
  // the tinting painter begins.
  p.end();
  // A few symbolic icons are drawn see-through as a whole (an empty checkbox): the strongest
  // pixel becomes opaque, so every symbol shows at the strength of its colour.
  int strongest = 0;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x)
      strongest = std::max(strongest, qAlpha(line[x]));
  }
  // At 0 the image is empty and the scaling would divide by zero; at 255 there is nothing to
  // raise.
  if (strongest > 0 && strongest < 255) {
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        // With a strongest alpha of 90, a pixel of 90 becomes 255 and one of 45 becomes 127, so
        // soft edges keep their proportion.
        const int a = std::min(255, qAlpha(line[x]) * 255 / strongest);
        // The format is premultiplied, where no colour channel may exceed alpha; black fits every
        // alpha.
        line[x] = qRgba(0, 0, 0, a);  // the colour comes next
      }
    }
  }
  // Symbolic icons are drawn in one dark grey: keep their shape, take the colour.
  QPainter t(&image);
  // SourceIn keeps the fill only as far as the image's alpha goes: transparent pixels stay so, and
  // a translucent colour weakens the whole symbol.
  t.setCompositionMode(QPainter::CompositionMode_SourceIn);
  t.fillRect(image.rect(), color);
  return image;
}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size,
                                         const QSize& requestedSize) {
  // Everything from the first question mark on is the query; without one the symbol is black.
  const qsizetype mark = id.indexOf(QLatin1Char('?'));
  const QString name = mark < 0 ? id : id.left(mark);
  QColor color(Qt::black);
  if (mark >= 0) {
    const QUrlQuery query(id.mid(mark + 1));
    const QString value = query.queryItemValue(QStringLiteral("color"), QUrl::FullyDecoded);
    // "#" would start a URL's fragment, so the colour may come without it.
    QColor asked(value);
    // "red" and "#ff0000" are valid as they come, while "ff0000" needs the sign put in front. A
    // value that fails both ways leaves black.
    if (!asked.isValid()) asked = QColor(QLatin1Char('#') + value);
    if (asked.isValid()) color = asked;
  }
  QSize want = requestedSize;
  // Once this default has run, at least one side is positive, so the next two lines can copy it to
  // a missing one: a height of 24 alone gives 24 x 24.
  if (want.width() <= 0 && want.height() <= 0) want = QSize(16, 16);
  if (want.width() <= 0) want.setWidth(want.height());
  if (want.height() <= 0) want.setHeight(want.width());
  if (size != nullptr) *size = want;
  return Symbols::render(name, want, color);
}

}  // namespace skeldrin::app
