// Texts that carry a daemon's, GitHub's or a file's words are drawn as plain text: markup shows as
// it was written, and an image tag in it fetches nothing.

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTest>
#include <memory>

#include "Skeldrin/shell/testing/software.h"
#include "Skeldrin/tray/menupanel.h"
#include "Skeldrin/tray/panelwindow.h"
#include "Skeldrin/ui/kit.h"
#include "tests/support/http/server.h"

namespace skeldrin::app {
namespace {

namespace http = testsupport::http;

// Every text item under root (a Text, TextEdit or TextInput) whose text is exactly `text`.
QList<QQuickItem*> itemsShowing(QQuickItem* root, const QString& text) {
  QList<QQuickItem*> found;
  if (root->property("text").toString() == text && root->property("contentWidth").isValid())
    found << root;
  for (QQuickItem* child : root->childItems())
    found << itemsShowing(child, text);
  return found;
}

QSet<QString> pathsRequested(const http::Server& server) {
  QSet<QString> paths;
  for (const http::Request& r : server.Requests())
    paths << QString::fromStdString(r.path);
  return paths;
}

class PlainTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_shell::useSoftwareRenderer();
    ASSERT_TRUE(server.Start());
    server.Answer({404, "no", "text/plain"});
    installUiKit(engine);
    window.resize(900, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 20000));
  }

  QString image(const QString& name) const {
    return QStringLiteral("<img src=\"%1/%2\">").arg(QString::fromStdString(server.URL()), name);
  }

  // Shows a piece of QML in the window; it has `payload`, which its texts show.
  QQuickItem* show(const QByteArray& qml) {
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport QtQuick.Layouts\nimport Skeldrin\nItem {\n property string "
        "payload\n" +
            qml + "\n}",
        QUrl(QStringLiteral("qrc:/plaintext_test.qml")));
    EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
    auto* item = qobject_cast<QQuickItem*>(component.create());
    if (item == nullptr) return nullptr;
    items.emplace_back(item);
    item->setParentItem(window.contentItem());
    return item;
  }

  // The payload drawn as written: as wide as its characters in the text's font, not a bold b
  // (layouts may take a frame or two to settle).
  static void expectShownAsWritten(QQuickWindow& window, const QString& payload, const char* what) {
    (void)window.grabWindow();
    const QList<QQuickItem*> texts = itemsShowing(window.contentItem(), payload);
    ASSERT_FALSE(texts.isEmpty()) << what << ": no text shows the payload";
    for (QQuickItem* text : texts) {
      const QFontMetricsF metrics(text->property("font").value<QFont>());
      const qreal written = metrics.horizontalAdvance(payload) * 0.95;
      const auto drawn = [&] { return text->property("contentWidth").toReal(); };
      EXPECT_TRUE(QTest::qWaitFor([&] { return drawn() >= written; }, 20000))
          << what << ": " << text->metaObject()->className() << " shows " << drawn();
    }
  }

  http::Server server;
  QQmlEngine engine;
  QQuickWindow window;
  std::vector<std::unique_ptr<QQuickItem>> items;
};

TEST_F(PlainTextTest, DataBoundTextsShowMarkupAndFetchNothing) {
  const struct {
    const char* what;
    QByteArray qml;
  } cases[] = {
      {"tooltip", "ToolTipText { text: parent.payload; shown: true }"},
      {"footer note", "PageFooter { width: 800; hasNote: true; noteText: parent.payload }"},
      {"banner", "ReconnectingBanner { width: 800; restartError: parent.payload }"},
      {"attention card",
       "AttentionCard { width: 800; items: [{ id: \"a\", title: payload, detail: payload }] }"},
      {"stat card", "StatCard { label: \"Busy\"; value: parent.payload; caption: parent.payload }"},
      {"table cell",
       "TwoLineCell { width: 800; primary: parent.payload; secondary: parent.payload }"},
      {"identity card",
       "ColumnLayout { width: 800; GitHubIdentityCard { Layout.fillWidth: true; login: \"octo\"; "
       "name: parent.parent.payload } }"},
  };
  for (const auto& c : cases) {
    QQuickItem* scene = show(c.qml);
    ASSERT_NE(scene, nullptr) << c.what;
    scene->setProperty("payload", image(QString::fromLatin1(c.what)));
    // The tooltip opens after its delay; the other texts show at once.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !itemsShowing(window.contentItem(), image(c.what)).isEmpty(); }, 20000))
        << c.what;
    (void)window.grabWindow();
    scene->setProperty("payload", QStringLiteral("<b>b</b>"));
    expectShownAsWritten(window, QStringLiteral("<b>b</b>"), c.what);
    items.pop_back();
  }

  MenuPanelModel model({});
  PanelFacts facts;
  facts.counts = FleetCounts{};
  facts.attention = {{"fetch", image("panel"), std::nullopt, {}}};
  model.setFacts(facts);
  PanelWindow panel(&engine, &model);
  panel.showAt(std::nullopt, QPoint(100, 100));
  QQuickWindow* panelWindow = panel.window();
  ASSERT_NE(panelWindow, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panelWindow, 20000));
  ASSERT_FALSE(itemsShowing(panelWindow->contentItem(), image("panel")).isEmpty());
  (void)panelWindow->grabWindow();
  facts.attention = {{"fetch", QStringLiteral("<b>b</b>"), std::nullopt, {}}};
  model.setFacts(facts);
  expectShownAsWritten(*panelWindow, QStringLiteral("<b>b</b>"), "panel attention");

  // Rich text in the same engine does fetch its image: once that request is in, any fetch of
  // the texts above, made earlier, is in too.
  QQuickItem* control = show("Text { textFormat: Text.RichText; text: parent.payload }");
  ASSERT_NE(control, nullptr);
  control->setProperty("payload", image("control"));
  (void)window.grabWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return pathsRequested(server).contains("/control"); }, 20000));
  QSet<QString> fetched = pathsRequested(server);
  fetched.remove(QStringLiteral("/control"));
  EXPECT_TRUE(fetched.isEmpty()) << fetched.values().join(", ").toStdString();
}

}  // namespace
}  // namespace skeldrin::app
