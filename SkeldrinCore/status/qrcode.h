#pragma once

// The QR code of a text (the dashboard address a phone scans), drawn one pixel per module with
// a white quiet zone of four modules around it. Keeps no state; any thread may call it.

#include <QByteArray>
#include <QString>
#include <expected>

namespace skeldrin::app {

class QRCodeError {
 public:
  enum class Kind { emptyPayload, generationFailed };

  static QRCodeError emptyPayload() { return QRCodeError(Kind::emptyPayload, {}); }
  static QRCodeError generationFailed(QString detail) {
    return QRCodeError(Kind::generationFailed, std::move(detail));
  }

  Kind kind() const { return kind_; }
  const QString& detail() const { return detail_; }
  QString description() const;

  friend bool operator==(const QRCodeError&, const QRCodeError&) = default;

 private:
  QRCodeError(Kind kind, QString detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  QString detail_;
};

// A square picture of width × width 8-bit pixels, row by row from the top left.
struct QRBitmap {
  int width = 0;
  QByteArray pixels;

  unsigned char at(int x, int y) const {
    return static_cast<unsigned char>(pixels[static_cast<qsizetype>(y) * width + x]);
  }
  friend bool operator==(const QRBitmap&, const QRBitmap&) = default;
};

namespace QRCode {

// The white border around the code, in modules.
inline constexpr int quietZone = 4;

// The code of the payload's UTF-8 bytes (error correction "M") in grey levels: black modules
// (0) on white (255), the quiet zone included, scale pixels a module (at least 1).
std::expected<QRBitmap, QRCodeError> image(const QString& payload, int scale = 1);
// One pixel a module, quiet zone included, as alpha: 255 for a module, 0 for everything else.
std::expected<QRBitmap, QRCodeError> mask(const QString& payload);

}  // namespace QRCode

}  // namespace skeldrin::app
