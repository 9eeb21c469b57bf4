/*
 * Turns a text into a square grey-level bitmap by way of libqrencode. image encodes the UTF-8
 * bytes and paints a dark module as a block of scale × scale black pixels on a ground that starts
 * out white; mask calls it at scale 1 and inverts the pixels. Failures come back as a QRCodeError,
 * never as an empty bitmap.
 */
#include "SkeldrinCore/status/qrcode.h"

#include <qrencode.h>
#include <memory>

namespace skeldrin::app {

QString QRCodeError::description() const {
  switch (kind_) {
    case Kind::emptyPayload:
      return QStringLiteral("There is no address to encode.");
    case Kind::generationFailed:
      break;
  }
  return QStringLiteral("Could not draw the QR code: ") + detail_;
}

namespace QRCode {

std::expected<QRBitmap, QRCodeError> image(const QString& payload, int scale) {
  const QByteArray bytes = payload.toUtf8();
  // Checked before the encoder runs, so an empty text gets its own error kind instead of
  // generationFailed.
  if (bytes.isEmpty()) return std::unexpected(QRCodeError::emptyPayload());
  // The bytes as they are, in 8-bit mode: the phone reads back exactly the text given.
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) {
    return std::unexpected(QRCodeError::generationFailed(
        QStringLiteral("the QR generator produced no image (payload %1 bytes)").arg(bytes.size())));
  }
  // A scale of 0 or less is drawn as 1. A code 21 modules wide at scale 10 gives (21 + 2 * 4) * 10
  // = 290 pixels a side.
  scale = std::max(1, scale);
  const int modules = code->width + 2 * quietZone;
  QRBitmap out{modules * scale, QByteArray(qsizetype(modules) * scale * modules * scale, '\xff')};
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Bit 0 of each byte is the module's colour: 1 is dark.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        const qsizetype row = qsizetype((y + quietZone) * scale + dy) * out.width;
        for (int dx = 0; dx < scale; ++dx)
          out.pixels[row + (x + quietZone) * scale + dx] = 0;
      }
    }
  }
  return out;
}

std::expected<QRBitmap, QRCodeError> mask(const QString& payload) {
  auto picture = image(payload, 1);
  if (!picture) return picture;
  for (char& pixel : picture->pixels)
    pixel = static_cast<char>(255 - static_cast<unsigned char>(pixel));
  return picture;
}

}  // namespace QRCode

}  // namespace skeldrin::app
