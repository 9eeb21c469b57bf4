#pragma once

// Symbol images by name, drawn from the desktop's symbolic icon set (copied into the app's
// resources) and tinted to any colour: image://symbol/<name>?color=<#rrggbb or #aarrggbb>.

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <QStringList>
#include <optional>

namespace skeldrin::app {

struct Symbols {
  Symbols() = delete;

  // Every symbol name the app uses.
  static QStringList names();
  // The resource of a symbol, or nothing for a name the table does not have.
  static std::optional<QString> resource(const QString& name);
  // The symbol at a size in pixels, in one colour. An unknown name draws a neutral glyph (a
  // ring) and warns once per name.
  static QImage render(const QString& name, const QSize& size, const QColor& color);
};

class SymbolImageProvider : public QQuickImageProvider {
 public:
  SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  // id: "<name>?color=<colour>"; the requested size, or 16 x 16.
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace skeldrin::app
