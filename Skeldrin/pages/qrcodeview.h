#pragma once

// The QR code of a payload, drawn in black with every module's edge sharp at any size (no
// smoothing, no antialiasing). It renders when the payload is set and again whenever it
// changes; until a rendering of the current payload exists it shows nothing (the view shows a
// spinner), and a failure is told by errorText.

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <optional>

namespace skeldrin::app {

class QRCodeMask : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString payload READ payload WRITE setPayload NOTIFY payloadChanged)
  // Whether the current payload's code is drawn.
  Q_PROPERTY(bool hasCode READ hasCode NOTIFY renderedChanged)
  // The failure to draw the current payload's code; empty otherwise.
  Q_PROPERTY(QString errorText READ errorText NOTIFY renderedChanged)

 public:
  explicit QRCodeMask(QQuickItem* parent = nullptr);

  QString payload() const { return payload_; }
  void setPayload(const QString& payload);
  bool hasCode() const;
  QString errorText() const;
  // The mask of the current payload: opaque modules on transparent, one pixel a module.
  QImage mask() const;

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void payloadChanged();
  void renderedChanged();

 private:
  struct Rendered {
    QString payload;
    QImage mask;  // null on failure
    QString error;
  };
  // The rendering when it belongs to the current payload.
  const Rendered* current() const;
  void render();

  QString payload_;
  std::optional<Rendered> rendered_;
};

}  // namespace skeldrin::app
