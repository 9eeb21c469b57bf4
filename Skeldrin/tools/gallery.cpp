// Shows the UI kit's gallery in a window of its own, in the appearance given by `-appearance
// light|dark|system`: for looking at the kit and for its screenshots. Not part of the app.

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>

#include "Skeldrin/ui/appearance.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/prefs/preferences.h"

Q_IMPORT_QML_PLUGIN(SkeldrinPlugin)

int main(int argc, char** argv) {
  using namespace skeldrin::app;
  QApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  loadFonts();
  Preferences preferences(Preferences::InMemory{}, QCoreApplication::arguments());
  ColorSchemePortal portal;
  Appearance appearance(&preferences, &portal, Theme::instance());

  // -page [wide|compact]: the demo page at a wide or a short window's size. -section shell: the
  // shell's small views.
  const std::optional<QString> page = preferences.argumentValue(QStringLiteral("page"));
  const std::optional<QString> section = preferences.argumentValue(QStringLiteral("section"));
  QQuickView view;
  installUiKit(*view.engine());
  view.setColor(Theme::instance()->background());
  if (page) {
    view.setTitle(QStringLiteral("Skeldrin page demo"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1040, *page == QLatin1String("compact") ? 560 : 720);
    view.setSource(QUrl(QStringLiteral("qrc:/Skeldrin/ui/PageDemo.qml")));
  } else if (section == QLatin1String("shell")) {
    view.setTitle(QStringLiteral("Skeldrin shell views"));
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    view.setSource(QUrl(QStringLiteral("qrc:/Skeldrin/shell/ShellGallery.qml")));
  } else {
    view.setTitle(QStringLiteral("Skeldrin UI kit"));
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    view.setInitialProperties({{QStringLiteral("appearance"), QVariant::fromValue(&appearance)}});
    view.setSource(QUrl(QStringLiteral("qrc:/Skeldrin/ui/Gallery.qml")));
  }
  if (view.status() != QQuickView::Ready) return 1;
  view.show();
  return QApplication::exec();
}
