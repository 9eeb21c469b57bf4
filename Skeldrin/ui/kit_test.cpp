/*
 * Tests the kit from its colour table to its painted pixels: theme and appearance, the desktop's
 * colour scheme, grid lines, button metrics, symbols and brand images. The portal tests need a
 * session bus; the fixture serves a fake settings portal on a second connection and thread,
 * change() alters its value and announces it, and settle() waits until the client has noticed.
 * Drawings are judged by single pixels or by a count of the opaque ones. The theme and the
 * application palette are shared by the whole process, so tests put the theme into a known state
 * before they watch it, and the fixture clears the palette afterwards.
 */
#include <gtest/gtest.h>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cmath>
#include <set>

#include "Skeldrin/ui/appearance.h"
#include "Skeldrin/ui/brand.h"
#include "Skeldrin/ui/gridbackground.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/symbols.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/prefs/preferences.h"

namespace skeldrin::app {
namespace {

TEST(ThemeTest, EveryColourInBothAppearances) {
  struct Case {
    ThemeColor color;
    const char* name;
    const char* light;
    const char* dark;
  };
  // OnForeground and GridLine are left to the checks below: the first has to equal the background
  // of the same appearance, the second is translucent.
  const Case cases[] = {
      {ThemeColor::Background, "skeldrin.background", "#ffffff", "#09090b"},
      {ThemeColor::Surface, "skeldrin.surface", "#ffffff", "#111113"},
      {ThemeColor::SubtleFill, "skeldrin.subtleFill", "#f4f4f5", "#1c1c1f"},
      {ThemeColor::CardFill, "skeldrin.cardFill", "#fafafa", "#121214"},
      {ThemeColor::RowAlt, "skeldrin.rowAlt", "#f6f6f7", "#131315"},
      {ThemeColor::Border, "skeldrin.border", "#e4e4e7", "#27272a"},
      {ThemeColor::Foreground, "skeldrin.foreground", "#09090b", "#fafafa"},
      {ThemeColor::Muted, "skeldrin.muted", "#71717a", "#a1a1aa"},
      {ThemeColor::Faint, "skeldrin.faint", "#a1a1aa", "#52525b"},
      {ThemeColor::Idle, "skeldrin.idle", "#15803d", "#4ade80"},
      {ThemeColor::Busy, "skeldrin.busy", "#18181b", "#f4f4f5"},
      {ThemeColor::Warning, "skeldrin.warning", "#b45309", "#fbbf24"},
      {ThemeColor::Error, "skeldrin.error", "#b91c1c", "#f87171"},
      {ThemeColor::Transition, "skeldrin.transition", "#6d28d9", "#a78bfa"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(Theme::pair(c.color).name, c.name);
    EXPECT_EQ(Theme::resolve(c.color, false), QColor(c.light)) << c.name;
    EXPECT_EQ(Theme::resolve(c.color, true), QColor(c.dark)) << c.name;
    EXPECT_EQ(Theme::resolve(c.color, true).alpha(), 255) << c.name;
  }
  for (bool dark : {false, true}) {
    EXPECT_EQ(Theme::resolve(ThemeColor::OnForeground, dark),
              Theme::resolve(ThemeColor::Background, dark));
  }
  EXPECT_EQ(Theme::resolve(ThemeColor::GridLine, false), QColor::fromRgbF(0, 0, 0, 0.03f));
  EXPECT_EQ(Theme::resolve(ThemeColor::GridLine, true), QColor::fromRgbF(1, 1, 1, 0.045f));
}

// Each of the core's tones is a colour of its own.
TEST(ThemeTest, EveryToneIsAColourOfItsOwn) {
  // A set drops duplicates, so two tones sharing a colour would make it smaller than the list of
  // tones.
  std::set<ThemeColor> colours;
  for (Tone tone : allTones)
    colours.insert(themeColor(tone));
  EXPECT_EQ(colours.size(), allTones.size());
}

TEST(ThemeTest, OneSwitchRecoloursEverything) {
  Theme* theme = Theme::instance();
  // The theme may have been left dark by another test; setting it light before the spy exists
  // keeps that switch out of the count.
  theme->setDark(false);
  QSignalSpy changed(theme, &Theme::darkChanged);
  theme->setDark(true);
  // Setting the same value again must not signal, so the count below stays at 1.
  theme->setDark(true);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(theme->foreground(), QColor("#fafafa"));
  EXPECT_EQ(theme->onForeground(), QColor("#09090b"));
  theme->setDark(false);
  EXPECT_EQ(theme->foreground(), QColor("#09090b"));
  EXPECT_NEAR(Theme::alpha(QColor("#09090b"), 0.45).alphaF(), 0.45, 0.003);
}

TEST(AppearanceTest, OnlyExactRawValuesParse) {
  struct Case {
    const char* stored;
    std::optional<AppAppearance> parsed;
    // Empty for "system" as well as for text that does not parse; parsed tells the two apart.
    std::optional<bool> forcedDark;
  };
  const Case cases[] = {
      {"system", AppAppearance::system, std::nullopt},
      {"light", AppAppearance::light, false},
      {"dark", AppAppearance::dark, true},
      {"Dark", std::nullopt, std::nullopt},
      {" dark", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppAppearances::parse(c.stored), c.parsed) << c.stored;
    EXPECT_EQ(AppAppearances::forcedDark(c.stored), c.forcedDark) << c.stored;
  }
  // Comparing a whole list also fixes the order in which the choices are listed.
  QStringList titles;
  for (AppAppearance a : AppAppearances::all)
    titles << AppAppearances::title(a);
  EXPECT_EQ(titles, (QStringList{"System", "Light", "Dark"}));
}

// The desktop's settings portal, served on its own connection to the private session bus from a
// thread of its own (the tests' thread waits for its answers).
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  // Atomic because the test's thread writes it while Read runs on the portal's thread.
  std::atomic<uint> scheme = 0;

 public Q_SLOTS:
  // Being a public slot makes this callable over the bus, as the object is registered with
  // ExportAllSlots.
  QDBusVariant Read(const QString& group, const QString& key) {
    if (group == "org.freedesktop.appearance" && key == "color-scheme") {
      // Read wraps the value in a second variant.
      return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme.load())));
    }
    return QDBusVariant(QVariant());
  }
};

class PortalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test's body from running, so without a bus the test fails
    // here instead of waiting for answers.
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "no session bus";
    ASSERT_TRUE(serviceBus.isConnected());
    ASSERT_TRUE(serviceBus.registerObject("/org/freedesktop/portal/desktop", &portal,
                                          QDBusConnection::ExportAllSlots));
    // The name is taken after the object is registered, so whoever finds the service finds the
    // object too.
    ASSERT_TRUE(serviceBus.registerService(service));
    // From here on Read runs in the other thread's event loop; otherwise a test blocked on the
    // answer would be waiting for itself.
    portal.moveToThread(&thread);
    thread.start();
  }
  void TearDown() override {
    serviceBus.unregisterService(service);
    serviceBus.unregisterObject("/org/freedesktop/portal/desktop");
    QDBusConnection::disconnectFromBus("fake-portal");
    thread.quit();
    // The thread must have ended before its QThread is destroyed, so quit() is followed by a wait.
    thread.wait();
    // An Appearance sets the palette for the whole application; an empty one takes that override
    // away for the tests that follow.
    QGuiApplication::setPalette(QPalette());
  }

  // The value is stored before the signal goes out, so a client that reads in response gets the
  // new one.
  void change(uint scheme) {
    portal.scheme = scheme;
    QDBusMessage signal = QDBusMessage::createSignal(
        "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
    // The signal carries the value in one variant, unlike the answer of Read, which has two.
    signal << QString("org.freedesktop.appearance") << QString("color-scheme")
           << QVariant::fromValue(QDBusVariant(scheme));
    ASSERT_TRUE(serviceBus.send(signal));
  }

  // Lets the bus deliver what is in flight.
  static void settle(QSignalSpy& spy, int count) {
    // The count is the total since the spy was made, not the number of new signals, which is why
    // the test asks for 1, then 2, then 3. It gives up after 50 waits of up to 100 ms, about 5
    // seconds, without failing; the expectations after it notice.
    for (int i = 0; i < 50 && spy.count() < count; ++i)
      spy.wait(100);
  }

  QThread thread;
  // A name of the tests' own, handed to ColorSchemePortal, keeps a real desktop portal from
  // answering.
  const QString service = "org.skeldrin.test.Portal";
  QDBusConnection serviceBus =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-portal");
  FakePortal portal;  // after the thread: goes first
};

TEST_F(PortalFixture, TheDesktopSchemeAndTheUsersChoice) {
  // Set before the client exists, so that its first read already finds 1, the preference for dark.
  portal.scheme = 1;
  ColorSchemePortal scheme(QDBusConnection::sessionBus(), service);
  QSignalSpy changes(&scheme, &ColorSchemePortal::changed);
  settle(changes, 1);
  EXPECT_EQ(scheme.prefersDark(), true);

  Preferences prefs(Preferences::InMemory{});
  Theme* theme = Theme::instance();
  theme->setDark(false);
  // Kept before Appearance can replace it, as the later checks compare with the desktop's own
  // palette.
  const QPalette desktop = QGuiApplication::palette();
  Appearance appearance(&prefs, &scheme, theme);
  EXPECT_EQ(appearance.choice(), "system");
  EXPECT_TRUE(theme->dark()) << "follows the desktop with nothing stored";
  EXPECT_EQ(QGuiApplication::palette(), desktop);

  // The stored choice wins over the desktop, which still asks for dark here.
  prefs.setAppearance("light");
  EXPECT_FALSE(theme->dark());
  EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window), QColor("#ffffff"));
  EXPECT_EQ(QGuiApplication::palette().color(QPalette::WindowText), QColor("#09090b"));

  prefs.setAppearance("dark");
  EXPECT_TRUE(theme->dark());
  EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window), QColor("#09090b"));

  // A value that is no raw value follows the desktop, and gives the desktop's palette back.
  prefs.setAppearance("Dark");
  EXPECT_EQ(appearance.choice(), "system");
  EXPECT_EQ(QGuiApplication::palette(), desktop);
  // 2 is the preference for light; it reaches the theme because the unusable choice "Dark" has
  // left the desktop in charge.
  change(2);
  settle(changes, 2);
  EXPECT_EQ(scheme.prefersDark(), false);
  EXPECT_FALSE(theme->dark());

  // No preference: the palette decides.
  change(0);
  settle(changes, 3);
  EXPECT_EQ(scheme.prefersDark(), std::nullopt);
  // The expected value is worked out from the saved palette, since it depends on the desktop the
  // test runs on.
  EXPECT_EQ(theme->dark(), desktop.color(QPalette::Window).lightness() < 128);

  // Writing the choice stores it.
  appearance.setChoice("light");
  EXPECT_EQ(prefs.appearance(), "light");
}

TEST(ColorSchemePortalTest, NoPortalMeansNoPreference) {
  ColorSchemePortal scheme(QDBusConnection::sessionBus(), "org.skeldrin.test.Nobody");
  EXPECT_EQ(scheme.prefersDark(), std::nullopt);
  // A connection name that was never connected gives a QDBusConnection without a bus; this must
  // end like a missing service, with no preference.
  ColorSchemePortal offBus(QDBusConnection("not connected"), "org.skeldrin.test.Nobody");
  EXPECT_EQ(offBus.prefersDark(), std::nullopt);
}

TEST(GridLinesTest, SnappedToDevicePixels) {
  struct Case {
    const char* name;
    qreal width;
    qreal spacing;
    qreal scale;
    qreal lineWidth;
    std::vector<qreal> xs;
  };
  // At 2x a line is half a point wide with its centre a quarter in, so 40 becomes 40.25. At 1.5x,
  // 40 is exactly device pixel 60, which leaves 40 plus a third. A scale of 0.5 counts as 1.
  const Case cases[] = {
      {"1x", 100, 40, 1, 1, {0.5, 40.5, 80.5}},
      {"2x", 100, 40, 2, 0.5, {0.25, 40.25, 80.25}},
      {"a line on the right edge", 80, 40, 1, 1, {0.5, 40.5, 80.5}},
      {"narrower than the spacing", 39, 40, 2, 0.5, {0.25}},
      {"scale below 1", 50, 40, 0.5, 1, {0.5, 40.5}},
      {"a fractional scale", 50, 40, 1.5, 1 / 1.5, {1 / 3.0, 40 + 1 / 3.0}},
      {"no spacing", 50, 0, 1, 1, {}},
      {"negative spacing", 50, -40, 1, 1, {}},
  };
  for (const Case& c : cases) {
    // The height can stay fixed because just the vertical lines are compared; the horizontal ones
    // are checked after the loop.
    const GridLines lines = gridLines(c.width, 60, c.spacing, c.scale);
    EXPECT_DOUBLE_EQ(lines.width, c.lineWidth) << c.name;
    // Fatal, because the loop below indexes both lists by the expected size.
    ASSERT_EQ(lines.xs.size(), c.xs.size()) << c.name;
    for (size_t i = 0; i < c.xs.size(); ++i)
      EXPECT_NEAR(lines.xs[i], c.xs[i], 1e-9) << c.name;
  }
  EXPECT_EQ(gridLines(100, 85, 40, 1).ys, (std::vector<qreal>{0.5, 40.5, 80.5}));
}

// The grid as painted: the fill between lines, one pixel per line, and the translucent line colour
// laid twice on every crossing, over an opaque fill and over none.
TEST(GridBackgroundTest, PaintsOnePixelLinesCrossingTwice) {
  const QColor lineColor = QColor::fromRgbF(0, 0, 0, 0.25f);
  for (const QColor& fill : {QColor(Qt::white), QColor(Qt::transparent)}) {
    // Paints one pixel with the fill and then the line colour the given number of times, so the
    // expected value goes through the painter's own blending and rounding: 0 is the fill, 1 a
    // line, 2 a crossing.
    const auto laid = [&](int times) {
      QImage pixel(1, 1, QImage::Format_ARGB32_Premultiplied);
      pixel.fill(fill);
      QPainter painter(&pixel);
      for (int i = 0; i < times; ++i)
        painter.fillRect(QRectF(0, 0, 1, 1), lineColor);
      painter.end();
      return pixel.pixel(0, 0);
    };
    GridBackground grid;
    grid.setSize({100, 85});
    grid.setSpacing(40);
    grid.setFill(fill);
    grid.setLineColor(lineColor);
    QImage image(100, 85, QImage::Format_ARGB32_Premultiplied);
    // Starts out transparent, so that with the transparent fill nothing but the lines leaves a
    // mark.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    grid.paint(&painter);
    painter.end();

    const std::string over = " over " + fill.name(QColor::HexArgb).toStdString();
    EXPECT_EQ(image.pixel(10, 10), laid(0)) << "between lines" << over;
    EXPECT_EQ(image.pixel(1, 10), laid(0)) << "a line is one pixel wide" << over;
    // Each point has just one coordinate on a line at 0, 40 or 80; (80, 84) and (99, 40) lie on
    // the last row and column and show that the lines reach the edges.
    for (QPoint at : {QPoint(0, 10), QPoint(40, 10), QPoint(80, 84), QPoint(10, 0), QPoint(99, 40),
                      QPoint(55, 80)})
      EXPECT_EQ(image.pixel(at), laid(1)) << at.x() << "," << at.y() << over;
    for (QPoint at : {QPoint(0, 0), QPoint(40, 40), QPoint(80, 80)})
      EXPECT_EQ(image.pixel(at), laid(2)) << "crossing " << at.x() << "," << at.y() << over;
  }
}

TEST(ButtonMetricsTest, ByControlSize) {
  using M = Kit::ButtonMetrics;
  EXPECT_EQ(Kit::buttonMetrics(Kit::Mini), (M{11, 10, 4, 5}));
  EXPECT_EQ(Kit::buttonMetrics(Kit::Small), (M{11, 10, 4, 5}));
  EXPECT_EQ(Kit::buttonMetrics(Kit::Regular), (M{12, 14, 7, 6}));
  // 42 is no control size and falls back to the regular metrics.
  EXPECT_EQ(Kit::buttonMetrics(42), (M{12, 14, 7, 6}));
  EXPECT_EQ(Kit::buttonMetrics(Kit::Large), (M{14, 20, 10, 7}));
  EXPECT_EQ(Kit::buttonMetrics(Kit::ExtraLarge), (M{14, 20, 10, 7}));
  EXPECT_EQ(Kit::messageSymbol(Kit::Error), "xmark.octagon.fill");
  EXPECT_EQ(Kit::messageSymbol(Kit::Success), "checkmark.circle.fill");
  EXPECT_EQ(Kit::messageSymbol(Kit::Warning), "exclamationmark.triangle.fill");
  EXPECT_EQ(Kit::messageTone(Kit::Success), ThemeColor::Idle);
}

int opaquePixels(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    // Adds 1 for each pixel more than half opaque, which leaves out the faint ones on smoothed
    // edges.
    for (int x = 0; x < image.width(); ++x)
      n += qAlpha(image.pixel(x, y)) > 128;
  }
  return n;
}

TEST(SymbolsTest, EveryNameDrawsInItsColour) {
  for (const QString& name : Symbols::names()) {
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(Symbols::resource(name)) << name.toStdString();
    EXPECT_TRUE(QFile::exists(*Symbols::resource(name))) << name.toStdString();
    const QImage image = Symbols::render(name, QSize(32, 32), QColor("#b91c1c"));
    EXPECT_GT(opaquePixels(image), 20) << name.toStdString();
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        // Only fully opaque pixels are compared, as translucent edge pixels can lose colour
        // precision to rounding.
        if (qAlpha(image.pixel(x, y)) == 255) {
          ASSERT_EQ(QColor(image.pixel(x, y)).rgb(), QColor("#b91c1c").rgb()) << name.toStdString();
        }
      }
    }
  }
  SymbolImageProvider provider;
  QSize size;
  // The id is what follows the provider's name in an address from Kit::symbolSource: the symbol,
  // then the colour as alpha, red, green and blue without "#".
  const QImage viaURL = provider.requestImage("checkmark?color=ff15803d", &size, QSize(20, 20));
  EXPECT_EQ(size, QSize(20, 20));
  EXPECT_GT(opaquePixels(viaURL), 10);
}

TEST(SymbolsTest, AnUnknownNameDrawsARingAndWarnsOnce) {
  // Static because a message handler is a plain function pointer: its lambda can capture nothing,
  // but it can reach a static.
  static int warnings = 0;
  warnings = 0;
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        // Matching the symbol's name keeps unrelated warnings out of the count.
        if (type == QtWarningMsg && message.contains("no.such.symbol")) ++warnings;
      });
  const QImage first = Symbols::render("no.such.symbol", QSize(20, 20), Qt::black);
  const QImage second = Symbols::render("no.such.symbol", QSize(20, 20), Qt::black);
  qInstallMessageHandler(previous);
  EXPECT_EQ(warnings, 1);
  EXPECT_GT(opaquePixels(first), 10);
  EXPECT_EQ(qAlpha(first.pixel(10, 10)), 0) << "a ring, not a disc";
  // The second drawing must look the same although it no longer warns.
  EXPECT_EQ(first, second);
}

// Symbol names written in the app's QML: after "symbol:", or any dotted lower-case literal.
TEST(SymbolsTest, EveryNameTheViewsUseIsInTheTable) {
  // This pattern needs at least one dot: "checkmark.circle.fill" matches anywhere, while a plain
  // "checkmark" is found only by the other pattern, after "symbol:".
  const QRegularExpression literal(R"re("([a-z][a-z0-9]*(?:\.[a-z0-9]+)+)")re");
  const QRegularExpression symbolProperty(R"re(symbol\s*:\s*"([^"]+)")re");
  QStringList missing;
  int files = 0;
  QDirIterator it(SKELDRIN_APP_SOURCE_DIR, {"*.qml"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile file(it.next());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ++files;
    const QString text = QString::fromUtf8(file.readAll());
    for (const QRegularExpression* re : {&literal, &symbolProperty}) {
      for (const auto& m : re->globalMatch(text)) {
        if (!Symbols::resource(m.captured(1))) missing << file.fileName() + ": " + m.captured(1);
      }
    }
  }
  // Without this a wrong source folder would pass, since no files would mean no missing names.
  EXPECT_GT(files, 5);
  EXPECT_TRUE(missing.isEmpty()) << missing.join("\n").toStdString();
}

TEST(BrandTest, TheDottedIconCutsAClearRingAroundItsDot) {
  // An opaque 18-point icon at 4x: every pixel that is not the dot or the ring stays as it was.
  QImage icon(72, 72, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::black);
  icon.setDevicePixelRatio(4);
  const QImage dotted = BrandAssets::dotted(icon);
  EXPECT_EQ(dotted.size(), icon.size());
  EXPECT_EQ(dotted.devicePixelRatio(), 4);
  // In points: the dot is 7.56 across with its centre at (14.22, 14.22); the ring reaches 1.5
  // beyond its edge.
  const qreal d = 0.42 * 18, cx = 18 - d / 2, cy = 18 - d / 2;
  // Turns points into pixels at 4x: the dot's centre, 14.22, times 4 is 56.88, so pixel 56 is
  // read.
  const auto alphaAt = [&](qreal px, qreal py) {
    return qAlpha(dotted.pixel(static_cast<int>(px * 4), static_cast<int>(py * 4)));
  };
  EXPECT_EQ(alphaAt(cx, cy), 255) << "the dot";
  // 0.75 is half the ring's width of 1.5, so the sample falls in the middle of the ring; the one 2
  // points out is past it.
  EXPECT_EQ(alphaAt(cx - d / 2 - 0.75, cy), 0) << "the ring, left of the dot";
  EXPECT_EQ(alphaAt(cx, cy - d / 2 - 0.75), 0) << "the ring, above the dot";
  EXPECT_EQ(alphaAt(cx - d / 2 - 2, cy), 255) << "the glyph beyond the ring";
  EXPECT_EQ(alphaAt(2, 2), 255);
  EXPECT_EQ(alphaAt(17.9, 1), 255) << "the top-right corner is not the dot's";
}

TEST(BrandTest, TheTrayIconFromVectorOrBitmap) {
  auto vector = BrandAssets::menuBarIcon(2);
  ASSERT_TRUE(vector.has_value());
  // 36 pixels at a scale of 2 are 18 points.
  EXPECT_EQ(vector->size(), QSize(36, 36));
  EXPECT_EQ(vector->devicePixelRatio(), 2);
  EXPECT_GT(opaquePixels(*vector), 20);

  QTemporaryDir dir;
  const QString bitmap = dir.filePath("MenuBarIcon.png");
  // Neither square nor 36 pixels wide, so any scaling to the vector icon's size would show.
  QImage small(20, 16, QImage::Format_ARGB32);
  small.fill(Qt::black);
  ASSERT_TRUE(small.save(bitmap));
  // The missing vector file forces the fallback to the bitmap.
  auto fallback = BrandAssets::menuBarIcon(2, dir.filePath("missing.svg"), bitmap);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->size(), QSize(20, 16)) << "the bitmap keeps its own size";
  const QImage dotted = BrandAssets::dotted(*fallback);
  // The dot scales with the width: 8.4 across, so (11.6 .. 20) x (7.6 .. 16); at 1x the ring's
  // pixels are mostly cleared.
  EXPECT_EQ(qAlpha(dotted.pixel(15, 11)), 255);
  EXPECT_LT(qAlpha(dotted.pixel(10, 11)), 64);

  // With neither file there is no icon at all, rather than an empty image.
  EXPECT_FALSE(BrandAssets::menuBarIcon(1, dir.filePath("missing.svg"), dir.filePath("no.png")));
  auto logo = BrandAssets::logoMark(QSize(24, 24), QColor("#fafafa"));
  ASSERT_TRUE(logo.has_value());
  EXPECT_GT(opaquePixels(*logo), 20);
}

// The windows' icon: the launcher's artwork at every size a window manager asks for.
TEST(BrandTest, TheAppIconFromTheBundledArtwork) {
  const QIcon icon = BrandAssets::appIcon();
  ASSERT_FALSE(icon.isNull());
  for (int side : BrandAssets::appIconSizes) {
    const QImage image = icon.pixmap(QSize(side, side)).toImage();
    EXPECT_EQ(image.size(), QSize(side, side)) << side;
    // More than half the square has to be opaque, 2048 pixels at a side of 64, so a nearly blank
    // icon fails.
    EXPECT_GT(opaquePixels(image), side * side / 2) << side;
  }
  QTemporaryDir dir;
  EXPECT_TRUE(BrandAssets::appIcon(dir.filePath("missing.svg")).isNull());
}

}  // namespace
}  // namespace skeldrin::app

#include "kit_test.moc"
