/*
 * Renders a payload's QR code into an alpha mask and paints it in black, scaled to the item.
 * setPayload() defers the work to a zero timer, render() stores the mask or the error together
 * with its payload, and current() gives that result out only while the payload still matches. The
 * getters and paint() all go through current(), so an outdated code is not shown.
 */
#include "Skeldrin/pages/qrcodeview.h"

#include <QPainter>
#include <QTimer>
#include <cstring>

#include "SkeldrinCore/status/qrcode.h"

namespace skeldrin::app {

QRCodeMask::QRCodeMask(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(false);
  setSmooth(false);
}

void QRCodeMask::setPayload(const QString& payload) {
  // An unchanged payload still goes on when nothing has been rendered yet, so an empty first
  // payload also gets a result.
  if (payload == payload_ && rendered_) return;
  payload_ = payload;
  Q_EMIT payloadChanged();
  // The old code goes at once; the new one is drawn on the next turn of the event loop.
  Q_EMIT renderedChanged();
  update();
  QTimer::singleShot(0, this, [this] { render(); });
}

const QRCodeMask::Rendered* QRCodeMask::current() const {
  return rendered_ && rendered_->payload == payload_ ? &*rendered_ : nullptr;
}

bool QRCodeMask::hasCode() const {
  const Rendered* r = current();
  return r != nullptr && !r->mask.isNull();
}

QString QRCodeMask::errorText() const {
  const Rendered* r = current();
  return r != nullptr ? r->error : QString();
}

QImage QRCodeMask::mask() const {
  const Rendered* r = current();
  return r != nullptr ? r->mask : QImage();
}

void QRCodeMask::render() {
  // Changes in quick succession each queue a call. With A and then B set in one turn, the first
  // call renders B and the second finds it current and stops.
  if (current() != nullptr) return;
  const auto mask = QRCode::mask(payload_);
  Rendered r{payload_, {}, {}};
  if (mask) {
    QImage image(mask->width, mask->width, QImage::Format_Alpha8);
    // Copied row by row because QImage pads each line to a multiple of four bytes while the source
    // is packed: 29 modules take 29 bytes there and 32 in the image.
    for (int y = 0; y < mask->width; ++y)
      std::memcpy(image.scanLine(y), mask->pixels.constData() + qsizetype(y) * mask->width,
                  static_cast<size_t>(mask->width));
    r.mask = std::move(image);
  } else {
    r.error = mask.error().description();
  }
  rendered_ = std::move(r);
  Q_EMIT renderedChanged();
  update();
}

void QRCodeMask::paint(QPainter* painter) {
  const Rendered* r = current();
  if (r == nullptr || r->mask.isNull()) return;
  // Only the alpha counts: the modules in black.
  QImage black(r->mask.size(), QImage::Format_ARGB32_Premultiplied);
  black.fill(Qt::black);
  QPainter tint(&black);
  // DestinationIn keeps the black only where the mask is opaque and clears the rest to
  // transparent.
  tint.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  tint.drawImage(0, 0, r->mask);
  tint.end();
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter->setRenderHint(QPainter::Antialiasing, false);
  painter->drawImage(boundingRect(), black);
}

}  // namespace skeldrin::app
