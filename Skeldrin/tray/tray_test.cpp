#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <qcoro/qcorotask.h>
#include <QFile>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cmath>
#include <memory>

#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/shell/enginehost.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/shell/testing/services.h"
#include "Skeldrin/tray/menupanel.h"
#include "Skeldrin/tray/panelwindow.h"
#include "Skeldrin/tray/traycontroller.h"
#include "Skeldrin/tray/trayicon.h"
#include "Skeldrin/tray/traylabel.h"
#include "Skeldrin/ui/appearance.h"
#include "Skeldrin/ui/brand.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/host/sampler.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "tests/support/qt/eventually.h"
#include "tests/support/server/standin.h"

// A statically linked QML plugin has to be referenced by name, or the linker may drop it and the
// panel's QML would not find its types.
Q_IMPORT_QML_PLUGIN(SkeldrinPlugin)

namespace skeldrin::app {
namespace {

using namespace std::chrono_literals;

// The three channels differ, so a comparison by rgb would also notice swapped channels.
const QColor ink(0x20, 0x60, 0xa0);

// ---- the icon

int alphaAt(const QImage& image, int x, int y) {
  return qAlpha(image.pixel(x, y));
}

// Rows [from, to) that hold any pixel with some opacity; the box of that ink.
QRect inkBox(const QImage& image, int fromRow, int toRow) {
  // Uniting a null rectangle with a pixel gives just that pixel, so the box stays null when no
  // pixel in the rows has an alpha above 40.
  QRect box;
  for (int y = fromRow; y < toRow; ++y)
    for (int x = 0; x < image.width(); ++x)
      if (alphaAt(image, x, y) > 40) box |= QRect(x, y, 1, 1);
  return box;
}

// Uses the same limit of 40 as inkBox, so that both agree on what counts as ink.
bool rowEmpty(const QImage& image, int y) {
  for (int x = 0; x < image.width(); ++x)
    if (alphaAt(image, x, y) > 40) return false;
  return true;
}

// Where the count's rows begin: the last run of rows with ink, counted from the bottom.
int countTop(const QImage& image) {
  // Skips the blank rows at the bottom, then climbs through the run of inked ones; y stops on the
  // blank row above, and the row after it is the answer. A blank image, or ink that reaches row 0
  // without a gap, ends with y at -1 and gives 0.
  int y = image.height() - 1;
  while (y >= 0 && rowEmpty(image, y))
    --y;
  while (y >= 0 && !rowEmpty(image, y))
    --y;
  return y + 1;
}

TEST(TrayIconTest, CountTexts) {
  // An unknown count shows a dash, apart from a known zero. 99 is the last number written out;
  // from 100 on the text is capped.
  const std::pair<std::optional<qint64>, QString> cases[] = {
      {std::nullopt, "\u2013"}, {0, "0"}, {3, "3"}, {99, "99"}, {100, "99+"}, {12345, "99+"}};
  for (const auto& [busy, text] : cases)
    EXPECT_EQ(TrayIconPainter::countText(busy), text) << text.toStdString();
}

TEST(TrayIconTest, TheCountStandsClearBelowTheArtworkAndLegible) {
  for (int side : {32, 48, 64}) {
    QImage previous;
    for (std::optional<qint64> busy : {std::optional<qint64>(0), std::optional<qint64>(3),
                                       std::optional<qint64>(99), std::optional<qint64>(100)}) {
      // An odd count is painted with the problem flag, so 3 and 99 cover the dotted artwork and 0
      // and 100 the plain one.
      const QImage image = TrayIconPainter::paint(*busy % 2 == 1, busy, side, ink);
      const std::string name = std::to_string(side) + "px " + std::to_string(*busy);
      const int top = countTop(image);
      // Zero would mean that no blank row parts the count from the artwork, or that nothing was
      // painted; the boxes below would then measure the wrong rows.
      ASSERT_GT(top, 0) << name;
      ASSERT_FALSE(inkBox(image, 0, top).isEmpty())
          << name << ": the artwork and the count run together";
      const QRect count = inkBox(image, top, side);
      ASSERT_FALSE(count.isEmpty()) << name;
      // At 32 px this asks for 8.96, so at least 9 rows of digits.
      EXPECT_GE(count.height(), 0.28 * side) << name << ": too small to read";
      EXPECT_LT(count.bottom(), side) << name;
      // Both bounds are strict: a clear column has to remain on each side, since ink in the
      // outermost column may be a digit cut off.
      EXPECT_GT(count.left(), 0) << name << ": clipped at the left";
      EXPECT_LT(count.right(), side - 1) << name << ": clipped at the right";
      // On the first round previous is a null image, which differs from any painted one; after
      // that each count is compared with the one before it.
      EXPECT_NE(image, previous) << name;
      previous = image;
    }
    EXPECT_EQ(TrayIconPainter::paint(false, 100, side, ink),
              TrayIconPainter::paint(false, 12345, side, ink))
        << "above 99 every count reads 99+";
    // No count and a count of zero are different facts and have to look different.
    EXPECT_NE(TrayIconPainter::paint(false, std::nullopt, side, ink),
              TrayIconPainter::paint(false, 0, side, ink));
  }
}

// At the sizes trays draw most (16, 22, 24) the artwork gives way to the count: large enough to
// read, a zero not filled in to an eight, a problem still shown by its dot.
TEST(TrayIconTest, AtTheSmallSizesTheCountStandsAlone) {
  for (int side : {16, 22, 24}) {
    // Guards the premise of the test: from markWithCountFrom on, the artwork shares the square and
    // the checks below would measure both together.
    ASSERT_LT(side, TrayIconPainter::markWithCountFrom);
    for (qint64 busy : {0, 3, 8, 42, 99, 100}) {
      const std::string name = std::to_string(side) + "px " + std::to_string(busy);
      const QImage image = TrayIconPainter::paint(false, busy, side, ink);
      const QRect box = inkBox(image, 0, side);
      ASSERT_FALSE(box.isEmpty()) << name;
      // Three places ("99+") are narrowed and a little smaller.
      EXPECT_GE(box.height(), (busy > 99 ? 0.4 : 0.5) * side) << name << ": too small to read";
      EXPECT_GE(box.left(), 0) << name;
      EXPECT_LE(box.right(), side - 1) << name;
      // At 16 px a single digit needs 4 columns or more and two digits need 10, as 0.6 * 16 is
      // 9.6.
      EXPECT_GE(box.width(), busy < 10 ? 0.25 * side : 0.6 * side) << name;
    }
    // The middle of a zero is open; an eight's waist crosses it.
    const auto middle = [side](qint64 busy) {
      // The centre is taken from the digit's own ink, not from the square, so the check does not
      // depend on where the digit stands.
      const QImage image = TrayIconPainter::paint(false, busy, side, ink);
      const QRect box = inkBox(image, 0, side);
      return alphaAt(image, box.center().x(), box.center().y());
    };
    // The two limits work as a pair: the same spot has to be mostly clear in a zero and mostly
    // covered in an eight, which tells the two apart at 16 px.
    EXPECT_LT(middle(0), 100) << side << "px: the zero fills in";
    EXPECT_GT(middle(8), 100) << side << "px";

    // A problem: a dot in the top-right corner, the rest alike.
    const QImage plain = TrayIconPainter::paint(false, 3, side, ink);
    const QImage problem = TrayIconPainter::paint(true, 3, side, ink);
    // One pixel in from the corner on both axes, where a round dot already covers; the plain icon
    // has to be fully clear there, so that the dot is the sole sign.
    EXPECT_GT(alphaAt(problem, side - 2, 1), 200) << side;
    EXPECT_EQ(alphaAt(plain, side - 2, 1), 0) << side;
    // Compares the bottom-left quarter, the one furthest from the dot, pixel by pixel: the flag
    // may not shift or resize the digit.
    for (int y = side / 2; y < side; ++y)
      for (int x = 0; x < side / 2; ++x)
        ASSERT_EQ(alphaAt(plain, x, y), alphaAt(problem, x, y)) << side << " at " << x << "," << y;

    // No count known: the artwork alone, filling the square.
    const QRect mark = inkBox(TrayIconPainter::paint(false, std::nullopt, side, ink), 0, side);
    EXPECT_GE(mark.height(), 0.6 * side) << side;
  }
}

TEST(TrayIconTest, DigitsKeepTheirWidth) {
  // With every digit as wide as the next, the last digit stays put whatever comes before it.
  const int side = 48;
  // 10 and 80 end in the same digit and differ in the first, so any movement of the last digit
  // comes from the width of the one before it.
  const QImage ten = TrayIconPainter::paint(false, 10, side, ink);
  const QImage eighty = TrayIconPainter::paint(false, 80, side, ink);
  const int top = countTop(ten);
  // The comparison by rows below makes sense only when both counts begin at the same height.
  ASSERT_EQ(countTop(eighty), top);
  // Starts one column right of the middle, at 25 of 48, to compare the half that holds the last
  // digit.
  for (int y = top; y < side; ++y)
    for (int x = side / 2 + 1; x < side; ++x)
      ASSERT_EQ(alphaAt(ten, x, y), alphaAt(eighty, x, y)) << "at " << x << "," << y;
  EXPECT_GT(inkBox(TrayIconPainter::paint(false, 100, side, ink), top, side).width(),
            inkBox(eighty, top, side).width())
      << "three places are wider than two";
}

TEST(TrayIconTest, TheDottedArtworkDiffersOnlyAtTheDot) {
  const int side = 48;
  const QImage plain = TrayIconPainter::paint(false, 7, side, ink);
  const QImage dotted = TrayIconPainter::paint(true, 7, side, ink);
  // Collects the pixels whose alpha differs by more than 40 into one box, so faint differences at
  // soft edges do not widen it.
  QRect changed;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      if (std::abs(alphaAt(plain, x, y) - alphaAt(dotted, x, y)) > 40) changed |= QRect(x, y, 1, 1);
  ASSERT_FALSE(changed.isEmpty());
  // The artwork's square is centred on top; its dot is 0.42 of it in the bottom-right corner.
  const QImage artwork = *BrandAssets::menuBarIcon(qRound(0.6 * side) / 18.0);
  const double g = artwork.width();
  const double left = (side - g) / 2;
  // With an artwork 29 px wide, left is 9.5 and the dot's box starts at 9.5 + 29 - 12.18 = 26.32;
  // three pixels of slack allow a change from 23.32 on.
  EXPECT_GE(changed.left(), left + g - 0.42 * g - 3) << "changes left of the dot";
  EXPECT_LE(changed.right(), left + g + 1);
  EXPECT_LT(changed.bottom(), countTop(plain)) << "the count changed";
  // The centre lies half of 0.42, so 0.21 of the side, in from the right and the bottom; the
  // artwork itself stands a tenth of its side above the square's top. For a side of 29 that is
  // about (32, 20).
  const QPoint dotCentre(qRound(left + g - 0.21 * g), qRound(-0.1 * g + g - 0.21 * g));
  // The plain artwork is fully clear at this spot and the dotted one fully opaque, so the dot
  // cannot be mistaken for a stroke of the artwork.
  EXPECT_EQ(alphaAt(plain, dotCentre.x(), dotCentre.y()), 0);
  EXPECT_EQ(alphaAt(dotted, dotCentre.x(), dotCentre.y()), 255);
  // One colour throughout.
  EXPECT_EQ(QColor(dotted.pixel(dotCentre)).rgb(), ink.rgb());
}

TEST(TrayIconTest, WithoutTheArtworkTheServerSymbolsStandIn) {
  // Takes the place of the loader paint uses by default and finds no artwork at any scale, which
  // forces the fallback symbols.
  const auto none = [](qreal) -> std::optional<QImage> { return std::nullopt; };
  const QImage ok = TrayIconPainter::paint(false, 2, 32, ink, none);
  const QImage problem = TrayIconPainter::paint(true, 2, 32, ink, none);
  // The upper 16 rows belong to the symbol, and rows 20 to 31, checked further down, to the count.
  EXPECT_FALSE(inkBox(ok, 0, 16).isEmpty());
  EXPECT_NE(ok, problem) << "the health still tells";
  EXPECT_NE(ok, TrayIconPainter::paint(false, 2, 32, ink)) << "a symbol, not the artwork";
  EXPECT_FALSE(inkBox(ok, 20, 32).isEmpty()) << "the count is still there";

  // A bitmap at its own size is brought to the icon's scale, and the dot with it.
  const auto bitmap = [](qreal) -> std::optional<QImage> {
    // Asks for a vector file that does not exist, so that a bitmap has to answer; if that gives
    // nothing either, the artwork at scale 3 is used and the test still has an image.
    return BrandAssets::menuBarIcon(2, QStringLiteral(":/nothing.svg"), QString()).or_else([] {
      return BrandAssets::menuBarIcon(3);
    });
  };
  const QImage fromBitmap = TrayIconPainter::paint(true, 2, 32, ink, bitmap);
  const QImage fromVector = TrayIconPainter::paint(true, 2, 32, ink);
  // Resampling softens edges, so a pixel counts only when its alpha is off by more than 96, and
  // fewer than 12 of the 1024 may be.
  int differing = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      differing += std::abs(alphaAt(fromBitmap, x, y) - alphaAt(fromVector, x, y)) > 96;
  EXPECT_LT(differing, 12) << "a resampled bitmap draws the same icon";
}

TEST(TrayIconTest, TheTintStandsOutOnThePanel) {
  // qgetenv gives a null array for an unset variable and an empty one for a variable set to
  // nothing; the restore at the end relies on that difference.
  const QByteArray before = qgetenv("XDG_CURRENT_DESKTOP");
  const QColor text = QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText);
  // The variable may hold a list parted by colons, so GNOME has to be found behind another name as
  // well.
  const std::pair<const char*, QColor> cases[] = {
      {"ubuntu:GNOME", QColor(0xf2, 0xf2, 0xf2)},  // a top bar dark in every appearance
      {"Pantheon", QColor(0xf2, 0xf2, 0xf2)},
      {"KDE", text},  // a panel in the desktop's own colours
      {"", text}};
  for (const auto& [desktop, want] : cases) {
    qputenv("XDG_CURRENT_DESKTOP", desktop);
    EXPECT_EQ(TrayIconPainter::panelTint(), want) << desktop;
  }
  if (before.isNull())
    qunsetenv("XDG_CURRENT_DESKTOP");
  else
    qputenv("XDG_CURRENT_DESKTOP", before);
}

// Outside the desktops whose top bar is always dark, the portal's colour scheme says the panel's
// where it answers, whatever the palette (a dark scheme with a light palette gave a black icon
// on a dark panel).
TEST(TrayIconTest, TheTintFollowsThePortalsScheme) {
  const QByteArray before = qgetenv("XDG_CURRENT_DESKTOP");
  // A light palette with dark text: whenever light ink comes out below, it was the scheme or the
  // desktop that decided, not the palette.
  QPalette lightPalette;
  lightPalette.setColor(QPalette::WindowText, QColor(0x10, 0x10, 0x10));
  lightPalette.setColor(QPalette::Window, QColor(0xf0, 0xf0, 0xf0));
  struct Case {
    const char* desktop;
    std::optional<bool> prefersDark;
    bool lightInk;
  };
  // On XFCE and on an unnamed desktop the portal's answer wins, and without one the palette's dark
  // text is used. GNOME keeps light ink even when the portal says light, because its top bar is
  // dark regardless.
  for (const Case& c :
       {Case{"XFCE", true, true}, Case{"XFCE", false, false}, Case{"XFCE", std::nullopt, false},
        Case{"", true, true}, Case{"GNOME", false, true}}) {
    qputenv("XDG_CURRENT_DESKTOP", c.desktop);
    const QColor tint = TrayIconPainter::panelTint(lightPalette, c.prefersDark);
    // Splits the possible tints at half lightness: the test asks for light or dark ink, not for an
    // exact colour.
    EXPECT_EQ(tint.lightness() > 128, c.lightInk)
        << c.desktop << " " << (c.prefersDark ? (*c.prefersDark ? "dark" : "light") : "none");
  }
  if (before.isNull())
    qunsetenv("XDG_CURRENT_DESKTOP");
  else
    qputenv("XDG_CURRENT_DESKTOP", before);
}

TEST(TrayIconTest, TheTintFollowsTheDesktopNotTheAppsOwnChoice) {
  const QByteArray before = qgetenv("XDG_CURRENT_DESKTOP");
  // A desktop whose tint is taken from the palette; under GNOME the tint would be fixed and the
  // test would show nothing.
  qputenv("XDG_CURRENT_DESKTOP", "KDE");
  // Copied before Appearance exists, because the application's palette is about to change and this
  // is what the tint has to keep matching.
  const QPalette desktop = QGuiApplication::palette();
  Preferences preferences(Preferences::InMemory{}, {"Skeldrin"});
  Theme* theme = Theme::instance();
  const bool wasDark = theme->dark();
  {
    // Lives in its own block, so that it is gone before the palette and the theme are put back and
    // cannot change them afterwards.
    Appearance appearance(&preferences, nullptr, theme);
    // The app forces the scheme the desktop is not in: its palette changes, the panel's not.
    const bool desktopDark = desktop.color(QPalette::Window).lightness() < 128;
    preferences.setAppearance(desktopDark ? "light" : "dark");
    // Proves that the app's palette really changed; without that, the next check would pass for
    // the wrong reason.
    EXPECT_NE(QGuiApplication::palette().color(QPalette::WindowText),
              desktop.color(QPalette::WindowText));
    EXPECT_EQ(TrayIconPainter::panelTint(appearance.desktopPalette()),
              desktop.color(QPalette::Active, QPalette::WindowText));
    // Goes back to following the desktop while Appearance still listens.
    preferences.setAppearance("system");
  }
  // Both the application's palette and the theme are shared by every test in the process, so they
  // are restored here by hand.
  QGuiApplication::setPalette(desktop);
  theme->setDark(wasDark);
  if (before.isNull())
    qunsetenv("XDG_CURRENT_DESKTOP");
  else
    qputenv("XDG_CURRENT_DESKTOP", before);
}

TEST(TrayIconTest, TheIconCarriesEveryTraySize) {
  const QIcon icon = TrayIconPainter::icon(false, 4, ink);
  // The lists are compared in order too, so the icon has to offer its sizes in the order
  // TrayIconPainter::sizes names them.
  QList<QSize> want;
  for (int side : TrayIconPainter::sizes)
    want << QSize(side, side);
  EXPECT_EQ(icon.availableSizes(), want);
}

// The contrast of two colours, by their relative luminance.
double contrast(QColor a, QColor b) {
  // Each sRGB channel is made linear before the three are weighted and added. The ratio runs from
  // 1 for equal colours to 1.05 / 0.05 = 21 for black on white, and the order of the two arguments
  // does not matter.
  const auto luminance = [](QColor c) {
    const auto channel = [](double v) {
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Of the icon's painted pixels in rows [fromRow, toRow), the share that stands out from the
// panel it is drawn on.
double standingOut(const QImage& icon, const QColor& panel, int fromRow, int toRow) {
  // The icon is drawn over the panel's colour first, because a half-clear pixel is seen as the
  // blend and not as its own colour.
  QImage shown(icon.size(), QImage::Format_ARGB32);
  shown.fill(panel);
  {
    // The painter has to end before the pixels are read, hence the block.
    QPainter p(&shown);
    p.drawImage(0, 0, icon);
  }
  int painted = 0, standing = 0;
  for (int y = fromRow; y < toRow; ++y) {
    for (int x = 0; x < icon.width(); ++x) {
      if (alphaAt(icon, x, y) <= 40) continue;
      ++painted;
      // Adds one for a pixel with a contrast of at least 3 to 1 to the panel; the comparison's
      // bool counts as 0 or 1.
      standing += contrast(shown.pixelColor(x, y), panel) >= 3;
    }
  }
  // An icon with nothing painted gives 0 and so fails the minimum share, instead of dividing by
  // zero.
  return painted == 0 ? 0 : double(standing) / painted;
}

// The tint is the desktop's guess at its panel; the icon the tray gets shows on a dark panel and
// on a light one whatever the guess, and so does the busy count in it.
TEST(TrayIconTest, TheIconShowsOnADarkAndALightPanel) {
  // On the panel of the tint's own lightness the outline melts into the panel and the ink stands
  // out; on the other, the outline. The artwork's strokes are thin: its ink is a fifth of what
  // is painted, and more.
  constexpr double minimumShare = 0.2;
  const QColor panels[] = {QColor(0x20, 0x20, 0x20), QColor(0xf0, 0xf0, 0xf0)};
  // The two dark tints all but equal the dark panel and the light one is close to the light panel,
  // so in those pairs the ink itself cannot stand out and the outline has to.
  const QColor tints[] = {QColor(Qt::black), QColor(0x1f, 0x1f, 0x1f), QColor(0xf2, 0xf2, 0xf2)};
  for (const QColor& tint : tints) {
    for (std::optional<qint64> busy : {std::optional<qint64>(), std::optional<qint64>(3),
                                       std::optional<qint64>(88), std::optional<qint64>(100)}) {
      // An empty optional is not equal to 3, so of the four counts just this one is painted with
      // the problem dot.
      const bool problem = busy == 3;
      const QIcon icon = TrayIconPainter::icon(problem, busy, tint);
      for (int side : TrayIconPainter::sizes) {
        const std::string name = tint.name().toStdString() + " " + std::to_string(side) + "px " +
                                 TrayIconPainter::countText(busy).toStdString();
        const QImage shown = icon.pixmap(QSize(side, side)).toImage();
        // The row numbers below hold only at this exact size; a scaled pixmap would shift them.
        ASSERT_EQ(shown.size(), QSize(side, side)) << name;
        // The count's rows: under the artwork where both share the square, else all of them.
        const QImage ink = TrayIconPainter::paint(problem, busy, side, tint);
        const int countFrom = side >= TrayIconPainter::markWithCountFrom ? countTop(ink) : 0;
        for (const QColor& panel : panels) {
          EXPECT_GE(standingOut(shown, panel, 0, side), minimumShare)
              << name << " on " << panel.name().toStdString();
          // Without a known count there is no text to check, and countFrom then stands for rows of
          // the artwork.
          if (busy) {
            EXPECT_GE(standingOut(shown, panel, countFrom, side), minimumShare)
                << name << ": the count on " << panel.name().toStdString();
          }
        }
      }
    }
  }
}

// ---- a daemon to watch

// The stand-in daemon with the status the test sets as JSON.
struct StatusDaemon {
  // The members are initialised before this body runs, so the server already exists when the first
  // status is set. Its disk figures, 100 of 500 GB free, are what the sampler test later expects
  // in the panel.
  StatusDaemon() {
    set(R"({"host":"mini","pools":[{"target":"acme/web"}],)"
        R"("summary":{"slots":4,"busy":3,"queuedRuns":2,"jobsCompleted":17},)"
        R"("capacity":{"maxSlots":4,"effectiveSlots":4,)"
        R"("host":{"memoryBytes":1,"diskFreeBytes":100000000000,"diskTotalBytes":500000000000}}})");
  }
  // Replaces the whole body; a key left out is gone from the next status and does not keep its old
  // value.
  void set(const std::string& body) { server.SetStatusJSON(body); }

  // Declared ahead of started, whose initialiser calls it.
  testsupport::StandInDaemon server;
  bool started = server.Started();
};

TEST(TrayLabelTest, FollowsTheFleet) {
  StatusDaemon daemon;
  ASSERT_TRUE(daemon.started);
  Preferences defaults(Preferences::InMemory{}, {"Skeldrin"});
  defaults.setString(pref::daemonURL.key, QString::fromStdString(daemon.server.URL()));
  FleetModel fleet(defaults, nullptr, BuildFlavor::developer);
  TrayLabel label(&fleet);
  QSignalSpy changed(&label, &TrayLabel::changed);

  // Before the first status the label reports a problem and no count, and the tooltip holds just
  // the app's name.
  EXPECT_EQ(label.look(), (TrayLabelLook{true, std::nullopt, "Skeldrin"}));
  // Runs the event loop until the refresh is complete, so the label has heard of the new status by
  // the next line.
  QCoro::waitFor(fleet.refresh());
  EXPECT_EQ(label.look(), (TrayLabelLook{false, 3, "Skeldrin\n3 of 4 busy"}));
  EXPECT_GE(changed.count(), 1);

  // Without a capacity block the total comes from the summary's slots, which makes it 2 of 2.
  daemon.set(R"({"host":"mini","summary":{"slots":2,"busy":2,"unhealthy":1}})");
  QCoro::waitFor(fleet.refresh());
  EXPECT_EQ(label.look(), (TrayLabelLook{true, 2, "Skeldrin\n2 of 2 busy"}))
      << "degraded shows the dot too";

  daemon.server.Stop();
  QCoro::waitFor(fleet.refresh());
  EXPECT_TRUE(label.look().problem);
  // A failed refresh raises the problem but does not clear the count; the tooltip puts the error
  // first, followed by what was known.
  EXPECT_EQ(label.look().busy, 2) << "the last status stays";
  EXPECT_TRUE(label.look().tooltip.startsWith(*fleet.errorMessage() + "\n"))
      << label.look().tooltip.toStdString();
}

// ---- the panel's texts

Status decoded(const std::string& json) {
  // ASSERT cannot be used in a function that returns a value, so a failed parse is reported by
  // EXPECT and an empty Status is returned in place of reading a missing one.
  auto parsed = Status::decode(QByteArray::fromStdString(json));
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(Status{});
}

PanelFacts factsWith(const std::optional<Status>& s, FleetHealth health = FleetHealth::ok) {
  PanelFacts facts;
  // Without a status the counts stay empty, which is how the panel tells waiting from a fleet with
  // nothing running.
  if (s) facts.takeStatus(*s);
  facts.health = health;
  facts.baseURL = QUrl("http://127.0.0.1:8825");
  return facts;
}

TEST(MenuPanelTest, Counts) {
  struct Case {
    const char* name;
    std::string json;
    QString host, running, capacity;
    double fraction;
    QString caption;
  };
  // In the first case effectiveSlots wins over maxSlots and over the summary's slots: 3 of 4 gives
  // 0.75, not 3 of 8 or 3 of 5. Zero slots give a fraction of 0 instead of a division by zero, and
  // 3 busy of 2 is held at 1 while the text still tells the real numbers. An empty or absent host
  // falls back to the one in the daemon's address.
  const Case cases[] = {
      {"counts",
       R"({"host":"mini","summary":{"slots":5,"busy":3,"queuedRuns":2,"jobsCompleted":17},
           "capacity":{"maxSlots":8,"effectiveSlots":4}})",
       "mini", "3", "of 4", 0.75, "2 queued · 17 jobs done"},
      {"no capacity block: the summary's slots", R"({"host":"","summary":{"slots":5,"busy":1}})",
       "127.0.0.1", "1", "of 5", 0.2, "0 queued · 0 jobs done"},
      {"no capacity", R"({"summary":{"slots":0,"busy":0}})", "127.0.0.1", "0", "of 0", 0,
       "0 queued · 0 jobs done"},
      {"more busy than room", R"({"summary":{"slots":2,"busy":3}})", "127.0.0.1", "3", "of 2", 1,
       "0 queued · 0 jobs done"},
      {"one job done", R"({"summary":{"slots":1,"busy":1,"queuedRuns":1,"jobsCompleted":1}})",
       "127.0.0.1", "1", "of 1", 1, "1 queued · 1 job done"},
      {"two jobs done", R"({"summary":{"slots":1,"busy":0,"queuedRuns":0,"jobsCompleted":2}})",
       "127.0.0.1", "0", "of 1", 0, "0 queued · 2 jobs done"},
  };
  for (const Case& c : cases) {
    const PanelLook look = PanelLook::of(factsWith(decoded(c.json)));
    EXPECT_EQ(look.host, c.host) << c.name;
    EXPECT_EQ(look.runningText, c.running) << c.name;
    EXPECT_EQ(look.capacityText, c.capacity) << c.name;
    EXPECT_DOUBLE_EQ(look.runningFraction, c.fraction) << c.name;
    EXPECT_EQ(look.caption, c.caption) << c.name;
    EXPECT_EQ(look.primaryTitle, "Open Skeldrin") << c.name;
  }

  // With neither a status nor an error the panel is still connecting; once there is an error
  // message the caption says that it is not connected.
  PanelFacts none = factsWith(std::nullopt, FleetHealth::down);
  PanelLook look = PanelLook::of(none);
  EXPECT_EQ(look.runningText, "\u2013");
  EXPECT_EQ(look.capacityText, "");
  EXPECT_EQ(look.runningFraction, 0);
  EXPECT_EQ(look.caption, "Connecting…");
  EXPECT_EQ(look.host, "127.0.0.1");
  EXPECT_EQ(std::pair(look.healthTone, look.healthTooltip),
            std::pair(ThemeColor::Error, QString("Needs attention")));
  none.errorMessage = "Daemon unreachable: refused";
  EXPECT_EQ(PanelLook::of(none).caption, "Not connected");

  // Degraded and down share a tooltip, so the tone alone tells them apart.
  const std::pair<FleetHealth, std::pair<ThemeColor, QString>> health[] = {
      {FleetHealth::ok, {ThemeColor::Idle, "Healthy"}},
      {FleetHealth::degraded, {ThemeColor::Warning, "Needs attention"}},
      {FleetHealth::down, {ThemeColor::Error, "Needs attention"}}};
  for (const auto& [h, want] : health) {
    // An empty object is a valid status with defaults, so the health shown comes from h and not
    // from the counts.
    look = PanelLook::of(factsWith(decoded("{}"), h));
    EXPECT_TRUE(look.showsHealth);
    EXPECT_EQ(std::pair(look.healthTone, look.healthTooltip), want);
  }
}

TEST(MenuPanelTest, AttentionAndSetupMode) {
  PanelFacts facts = factsWith(decoded("{}"), FleetHealth::down);
  // The panel shows the first item of the list, so the order matters: erasing the first brings up
  // the second, whose detail then becomes the tooltip.
  facts.attention = {{"fetch", "The background service isn't answering", std::nullopt, {}},
                     {"backoff", "2 runners are retrying", "slot-1: boom", {}},
                     {"poll-a/b", "GitHub refuses a/b", "403", {}}};
  PanelLook look = PanelLook::of(facts);
  EXPECT_TRUE(look.hasAttention);
  EXPECT_EQ(look.attentionTitle, "The background service isn't answering");
  EXPECT_EQ(look.attentionTooltip, look.attentionTitle) << "no detail: the title";
  facts.attention.erase(facts.attention.begin());
  EXPECT_EQ(PanelLook::of(facts).attentionTooltip, "slot-1: boom");
  facts.attention.clear();
  EXPECT_FALSE(PanelLook::of(facts).hasAttention);

  // An item and the down health are both present here, so their absence from the look is due to
  // fleetMode alone.
  facts.attention = {{"fetch", "x", std::nullopt, {}}};
  facts.fleetMode = false;
  look = PanelLook::of(facts);
  EXPECT_FALSE(look.showsHealth) << "no health dot during the first run, even when down";
  EXPECT_FALSE(look.hasAttention);
  EXPECT_FALSE(look.fleetMode);
  EXPECT_EQ(look.primaryTitle, "Finish setup…");
  EXPECT_EQ(look.setupCaption, "Connect GitHub, then start the runners.");
  // Something the setup cannot do without: the panel says what.
  facts.setupProblem = QStringLiteral(
      "Skeldrin runs its daemon as a systemd user service, and "
      "this session has none: no bus");
  EXPECT_EQ(PanelLook::of(facts).setupCaption, *facts.setupProblem);
}

TEST(MenuPanelTest, Meters) {
  // All three meters are there even without a sample, each with a dash, so the number and order of
  // rows do not depend on the measurements.
  std::vector<PanelMeter> meters = PanelLook::metersOf(std::nullopt);
  ASSERT_EQ(meters.size(), 3u);
  for (const auto& [m, title] :
       {std::pair(meters[0], "CPU"), std::pair(meters[1], "Memory"), std::pair(meters[2], "Disk")})
    EXPECT_EQ(m, (PanelMeter{title, 0, "\u2013", false}));

  SystemUsage usage;
  // 9 of 10 bytes is exactly 0.9, the edge of the warning, which begins above it. The disk's bar
  // shows what is used, (500 - 100) / 500 = 0.8, while its label tells what is free.
  usage.memoryUsedBytes = 9;
  usage.memoryTotalBytes = 10;
  usage.diskFreeBytes = 100'000'000'000;
  usage.diskTotalBytes = 500'000'000'000;
  meters = PanelLook::metersOf(usage);
  EXPECT_EQ(meters[0], (PanelMeter{"CPU", 0, "\u2013", false})) << "the first sample has no CPU";
  EXPECT_FALSE(meters[1].warning) << "0.9 keeps the normal tone";
  EXPECT_DOUBLE_EQ(meters[2].value, 0.8);
  EXPECT_EQ(meters[2].label, "100 GB free");
  usage.cpu = 0.91;
  EXPECT_TRUE(PanelLook::metersOf(usage)[0].warning);

  PanelFacts facts;
  EXPECT_EQ(PanelLook::of(facts).metersTooltip,
            "Measured on this computer every 2 seconds while this window is open");
  // An error takes the place of the hint in the tooltip and is not added to it.
  facts.usageError = "CPU: read /proc/stat: gone";
  EXPECT_EQ(PanelLook::of(facts).metersTooltip, "CPU: read /proc/stat: gone");
}

TEST(MenuPanelTest, DiskReading) {
  // The same figures are asked for under several addresses. Loopback names and addresses count as
  // this computer; mini.local does not, so its disk is not passed off as the local one.
  const auto withHost = decoded(R"({"capacity":{"maxSlots":2,"host":
      {"diskFreeBytes":100000000000,"diskTotalBytes":500000000000}}})");
  EXPECT_EQ(panelDiskReading(QUrl("http://localhost:8825"), withHost),
            (DiskSpace{100'000'000'000, 500'000'000'000}));
  EXPECT_EQ(panelDiskReading(QUrl("http://[::1]:8825"), withHost),
            (DiskSpace{100'000'000'000, 500'000'000'000}));
  EXPECT_EQ(panelDiskReading(QUrl("http://mini.local:8825"), withHost), std::nullopt);
  EXPECT_EQ(panelDiskReading(QUrl("http://127.0.0.1:8825"), std::nullopt), std::nullopt);
  EXPECT_EQ(
      panelDiskReading(QUrl("http://127.0.0.1:8825"), decoded(R"({"capacity":{"maxSlots":2}})")),
      std::nullopt);
  // A total of zero bytes is no reading, even though both figures are present.
  EXPECT_EQ(
      panelDiskReading(QUrl("http://127.0.0.1:8825"), decoded(R"({"capacity":{"maxSlots":2,"host":
                                 {"diskFreeBytes":5,"diskTotalBytes":0}}})")),
      std::nullopt);
}

// ---- the panel over the app's models

// A sampler pause that fires only when told.
class HeldPause : public PauseTimer {
 public:
  void wait(std::chrono::milliseconds, std::function<void()> done) override {
    // Ignores the time asked for and keeps just the latest callback. A null pending means that no
    // wait is outstanding, which the sampler test checks after the panel hides.
    pending = std::move(done);
  }
  void cancel() override { pending = nullptr; }
  std::function<void()> pending;
};

struct Recorded {
  QStringList windows;
  std::vector<QUrl> urls;
  int quits = 0;
  PanelActions actions() {
    // The functions hold a pointer to this object, so it has to outlive the model and may not be
    // moved. canOpen is left empty, so every window counts as existing.
    return {[this](const QString& id) { windows << id; },
            [this](const QUrl& url) { urls.push_back(url); }, [this] { ++quits; }};
  }
};

class PanelFixture {
 public:
  explicit PanelFixture(const std::string& url) : defaults(Preferences::InMemory{}, {"Skeldrin"}) {
    defaults.setString(pref::daemonURL.key, QString::fromStdString(url));
    // With the first run marked as done, and the parts below reporting nothing missing, the app
    // comes up on its main screen.
    defaults.setOnboardingCompleted(true);
    fleet = std::make_unique<FleetModel>(defaults, nullptr, BuildFlavor::developer);
    QFile config(dir.path() + "/config.json");
    EXPECT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(R"({"pools":[{"target":"acme/web"}]})");
    // Closing writes the buffered text out, so the monitor finds a complete configuration with one
    // pool.
    config.close();
    SetupMonitor::Parts parts;
    parts.fleet = fleet.get();
    parts.clock = [] { return QDateTime::currentDateTimeUtc(); };
    parts.defaults = &defaults;
    parts.configPath = config.fileName();
    parts.readToken = [this]() -> QCoro::Task<std::expected<std::optional<QString>, QString>> {
      // A copy (GCC 12: process/pool.h).
      auto answer = token;
      co_return answer;
    };
    // This and the next answer say that the session and the service are in order, so a test that
    // wants a fault sets trouble or token itself.
    parts.hasSessionToken = [] { return true; };
    parts.serviceLoaded = [] { return std::optional(true); };
    parts.refreshServiceLoaded = []() -> QCoro::Task<> { co_return; };
    // Asked anew for each check: a test sets trouble and then awaits refreshSetup for it to reach
    // the panel.
    parts.serviceTrouble = [this] { return trouble; };
    made = std::make_unique<testing_shell::MadeServices>(std::move(parts));
    services = &made->services;
    auto pause = std::make_unique<HeldPause>();
    // Taken before the pointer moves into the sampler, which owns the pause from then on; held is
    // valid for as long as the sampler lives.
    held = pause.get();
    UsageProbes probes;
    probes.cpu = [] { return CPUTicks{1, 1, 1, 1}; };
    probes.memory = [] { return MemoryBytes{16ull << 30, 8ull << 30}; };
    // Counts its calls and gives figures unlike the daemon's, so a test can tell which of the two
    // sources the disk meter used.
    probes.startupDisk = [this] {
      ++startupDiskReads;
      return DiskSpace{7'000'000'000, 10'000'000'000};
    };
    sampler = std::make_unique<SystemUsageSampler>(std::chrono::milliseconds(2000), 16ull << 30,
                                                   probes, std::move(pause));
  }

  // The members go in reverse order: the sampler and the services first, then the fleet, and last
  // the preferences and the directory they were built on.
  QTemporaryDir dir;
  Preferences defaults;
  std::expected<std::optional<QString>, QString> token = std::optional<QString>("ghp_x");
  std::unique_ptr<FleetModel> fleet;
  std::unique_ptr<testing_shell::MadeServices> made;
  AppServices* services = nullptr;
  HeldPause* held = nullptr;
  int startupDiskReads = 0;
  std::unique_ptr<SystemUsageSampler> sampler;
  std::vector<AttentionItem> attention;
  // What is wrong with the service.
  std::optional<ServiceTrouble> trouble;
  Recorded recorded;
};

// The counts of a daemon that is not the service's are not shown as the fleet's own: the panel
// says whose they are first, before the fleet's own attention.
TEST(MenuPanelModelTest, WhatIsWrongWithTheServiceIsSaidFirst) {
  StatusDaemon daemon;
  ASSERT_TRUE(daemon.started);
  PanelFixture f(daemon.server.URL());
  MenuPanelModel model(f.recorded.actions());
  model.bind(f.services, f.fleet.get(), f.sampler.get(), [&] { return f.attention; });
  // The function given to bind reads f.attention when it is called, so a list set after the
  // binding still counts; the refreshes below make the model look again.
  f.attention = {{"backoff", "2 runners are retrying", {}, AttentionItem::Action::showRunners}};
  QCoro::waitFor(f.fleet->refresh());
  QCoro::waitFor(f.services->setup()->refreshSetup());
  EXPECT_EQ(model.attentionTitle(), "2 runners are retrying");

  ServiceUnitState failing;
  failing.loaded = true;
  failing.activity = ServiceUnitState::Activity::failed;
  failing.result = QStringLiteral("exit-code");
  failing.exitStatus = 1;
  failing.restarts = 4;
  // One trouble for each origin: a different daemon at the address, and a unit that keeps failing,
  // together with the reason its log gives.
  const ServiceTrouble troubles[] = {
      *ServiceTrouble::of(std::nullopt, std::nullopt,
                          QStringLiteral("The daemon at http://127.0.0.1:8825 is not the one ...")),
      *ServiceTrouble::of(failing, QStringLiteral("config.json: unexpected end"), std::nullopt),
  };
  for (const ServiceTrouble& trouble : troubles) {
    SCOPED_TRACE(trouble.title.toStdString());
    f.trouble = trouble;
    // Setting f.trouble tells nobody; the check has to run before the model shows it.
    QCoro::waitFor(f.services->setup()->refreshSetup());
    EXPECT_TRUE(model.hasAttention());
    EXPECT_EQ(model.attentionTitle(), trouble.title);
    EXPECT_EQ(model.attentionTooltip(), trouble.detail);
  }
  // After the loop the last trouble still stands, so this is the title of the failing unit.
  EXPECT_EQ(model.attentionTitle(), "The Skeldrin service keeps failing.");

  f.trouble.reset();
  QCoro::waitFor(f.services->setup()->refreshSetup());
  // The fleet's own item was in the list all along and comes back as soon as the trouble is gone.
  EXPECT_EQ(model.attentionTitle(), "2 runners are retrying");
}

TEST(MenuPanelModelTest, FollowsTheModelsAndRoutesItsActions) {
  StatusDaemon daemon;
  ASSERT_TRUE(daemon.started);
  PanelFixture f(daemon.server.URL());
  MenuPanelModel model(f.recorded.actions());
  model.bind(f.services, f.fleet.get(), f.sampler.get(), [&] { return f.attention; });
  QSignalSpy changed(&model, &MenuPanelModel::changed);

  QCoro::waitFor(f.fleet->refresh());
  QCoro::waitFor(f.services->setup()->refreshSetup());
  // Everything below about the fleet's mode rests on the setup having finished, so the test stops
  // here if it has not.
  ASSERT_EQ(f.services->firstRun()->screen(), FirstRunScreen::main);
  EXPECT_GE(changed.count(), 1);
  EXPECT_TRUE(model.fleetMode());
  EXPECT_EQ(model.host(), "mini");
  EXPECT_EQ(model.runningText(), "3");
  EXPECT_EQ(model.caption(), "2 queued · 17 jobs done");
  EXPECT_EQ(model.primaryTitle(), "Open Skeldrin");

  // The attention row leads to the overview page, whatever its item's own action.
  f.attention = {{"backoff", "2 runners are retrying", {}, AttentionItem::Action::showRunners}};
  // The list is a plain vector that signals nothing; a new status is what makes the model read it
  // again.
  daemon.set(R"({"host":"mini","pools":[{"target":"acme/web"}],"summary":{"slots":4,"busy":1}})");
  QCoro::waitFor(f.fleet->refresh());
  ASSERT_TRUE(model.hasAttention());
  // Moves away from the overview first, since otherwise the selection could be right without
  // openAttention doing anything.
  f.services->sidebar()->setSelection(SidebarItem::runs);
  model.openAttention();
  EXPECT_EQ(f.services->sidebar()->selection(), SidebarItem::overview);
  EXPECT_EQ(f.recorded.windows, QStringList{"main"});

  // Made after openAttention, so the four signals counted below belong to the four triggers.
  QSignalSpy done(&model, &MenuPanelModel::done);
  for (const char* id : {"dashboard", "phone-qr", "settings", "quit"})
    model.trigger(id);
  EXPECT_EQ(f.recorded.windows, (QStringList{"main", "phone-qr", "settings"}));
  // The dashboard goes to the browser through openUrl, which is why it is missing from the list of
  // windows above.
  ASSERT_EQ(f.recorded.urls.size(), 1u);
  EXPECT_EQ(f.recorded.urls[0], f.fleet->baseURL());
  EXPECT_EQ(f.recorded.quits, 1);
  EXPECT_EQ(done.count(), 4);

  // Redoing the setup turns the panel to it at once, and back, without waiting for a check.
  f.services->setup()->setRedoingSetup(true);
  EXPECT_FALSE(model.fleetMode());
  EXPECT_EQ(model.primaryTitle(), "Finish setup…");
  f.services->setup()->setRedoingSetup(false);
  EXPECT_TRUE(model.fleetMode());
  EXPECT_EQ(model.primaryTitle(), "Open Skeldrin");

  // The first run again: the setup note and the same main window.
  f.services->firstRun()->resetOnboarding();
  EXPECT_FALSE(model.fleetMode());
  EXPECT_FALSE(model.showsHealth());
  EXPECT_FALSE(model.hasAttention());
  EXPECT_EQ(model.primaryTitle(), "Finish setup…");
  model.openMain();
  EXPECT_EQ(f.recorded.windows.last(), "main");

  // The context menu is the primary action followed by the entries of the "More" menu, and
  // separators show up as empty texts. The first text follows the mode, here the setup.
  std::vector<QString> texts;
  for (const PanelEntry& e : model.contextEntries())
    texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<QString>{"Finish setup…", "", "Open Dashboard", "Show QR Code…",
                                         "Settings…", "", "Quit Skeldrin"}));
}

TEST(MenuPanelModelTest, AWindowThisBuildLacksIsOff) {
  Recorded recorded;
  PanelActions actions = recorded.actions();
  // Refuses a single window, so the others show that the rest of the menu is untouched.
  actions.canOpen = [](const QString& id) { return id != "settings"; };
  MenuPanelModel model(actions);
  std::map<QString, bool> enabled;
  // Both separators have the empty id and fall together in the map, which does no harm as they are
  // not looked up.
  for (const PanelEntry& e : model.contextEntries())
    enabled[e.id] = e.enabled;
  EXPECT_FALSE(enabled["settings"]);
  EXPECT_TRUE(enabled["phone-qr"]);
  EXPECT_TRUE(enabled["quit"]);
  for (const QVariant& entry : model.moreEntries()) {
    const QVariantMap e = entry.toMap();
    // A separator's id is not "settings" either, so separators too have to be reported as enabled.
    EXPECT_EQ(e["enabled"].toBool(), e["id"] != "settings") << e["id"].toString().toStdString();
  }
  // Triggering a disabled entry does nothing, so only the second id is recorded.
  model.trigger("settings");
  model.trigger("phone-qr");
  EXPECT_EQ(recorded.windows, QStringList{"phone-qr"});
}

// Before a daemon answers, and after it stops, the dashboard's entries are off, say why and do
// nothing; once one answers they open it.
TEST(MenuPanelModelTest, TheDashboardsEntriesFollowWhetherADaemonAnswers) {
  StatusDaemon daemon;
  ASSERT_TRUE(daemon.started);
  PanelFixture f(daemon.server.URL());
  MenuPanelModel model(f.recorded.actions());
  model.bind(f.services, f.fleet.get(), f.sampler.get(), {});
  const QString address = f.fleet->baseURL().toString();
  // Reads both menus: the context entries fill the map and the entries handed to QML are then
  // compared with it, so each call also checks that the two agree on state and reason.
  const auto entries = [&model] {
    std::map<QString, std::pair<bool, QString>> out;
    for (const PanelEntry& e : model.contextEntries())
      out[e.id] = {e.enabled, e.detail};
    for (const QVariant& entry : model.moreEntries()) {
      const QVariantMap e = entry.toMap();
      EXPECT_EQ(out[e["id"].toString()], std::pair(e["enabled"].toBool(), e["detail"].toString()));
    }
    return out;
  };
  // bind alone fetches nothing the panel could use: until the first refresh the dashboard and the
  // QR code are off for the same reason.
  const std::pair<bool, QString> waiting{false, "Waiting for the daemon at " + address + "\u2026"};
  EXPECT_EQ(entries()["dashboard"], waiting);
  EXPECT_EQ(entries()["phone-qr"], waiting);
  EXPECT_EQ(entries()["settings"], std::pair(true, QString()));
  model.trigger("dashboard");
  model.trigger("phone-qr");
  EXPECT_TRUE(f.recorded.urls.empty());
  EXPECT_TRUE(f.recorded.windows.isEmpty());

  QCoro::waitFor(f.fleet->refresh());
  EXPECT_EQ(entries()["dashboard"], std::pair(true, QString()));
  EXPECT_EQ(entries()["phone-qr"], std::pair(true, QString()));
  model.trigger("dashboard");
  EXPECT_EQ(f.recorded.urls.size(), 1u);

  daemon.server.Stop();
  QCoro::waitFor(f.fleet->refresh());
  EXPECT_FALSE(entries()["dashboard"].first);
  // Compares only the start, since the text may go on with the cause of the failure.
  EXPECT_TRUE(entries()["phone-qr"].second.startsWith("Can't reach the daemon at " + address));
}

TEST(MenuPanelModelTest, TheSamplerRunsOnlyWhileThePanelIsShown) {
  StatusDaemon daemon;
  ASSERT_TRUE(daemon.started);
  PanelFixture f(daemon.server.URL());
  MenuPanelModel model(f.recorded.actions());
  model.bind(f.services, f.fleet.get(), f.sampler.get(), {});
  QCoro::waitFor(f.fleet->refresh());

  QQmlEngine engine;
  installUiKit(engine);
  // Declared after the model and the engine, so it is destroyed before them; its destructor still
  // tells the model that it is hidden.
  PanelWindow panel(&engine, &model);
  QQuickWindow* window = panel.window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->width(), PanelWindow::width);
  EXPECT_GT(window->height(), 200);
  // window() builds the window without showing it, so neither the sampler nor a first reading has
  // begun.
  EXPECT_FALSE(f.sampler->isRunning());
  EXPECT_EQ(model.meters()[0].toMap()["label"], "\u2013");

  panel.showAt(QRect(600, 0, 24, 24), QPoint());
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(f.sampler->isRunning());
  // The daemon on this computer reports its disk; the sampler takes that.
  EXPECT_EQ(model.meters()[2].toMap()["label"], "100 GB free");
  // The label shows the daemon's 100 GB and not the probe's 7, and the probe was not even asked.
  EXPECT_EQ(f.startupDiskReads, 0);
  // The probe's 16ull << 30 and 8ull << 30 bytes are written in units of 2^30.
  EXPECT_EQ(model.meters()[1].toMap()["label"], "8.0 / 16 GB");

  panel.hide();
  EXPECT_FALSE(f.sampler->isRunning());
  EXPECT_EQ(f.held->pending, nullptr) << "no wait left behind";

  // A primary action takes the panel away, and the sampler with it.
  panel.showAt(std::nullopt, QPoint(100, 700));
  EXPECT_TRUE(f.sampler->isRunning());
  // The button is found by its objectName in the QML, so renaming it there breaks this lookup.
  auto* primary = window->findChild<QQuickItem*>("primary");
  ASSERT_NE(primary, nullptr);
  // Emits the button's own signal, so the whole path is covered: the QML handler, the model's
  // action, its done signal and the window's hide.
  QMetaObject::invokeMethod(primary, "clicked");
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(f.sampler->isRunning());
  EXPECT_EQ(f.recorded.windows, QStringList{"main"});
}

// The panel holds the app's engine while it shows; hidden, it goes with the engine once nothing
// else holds that, and the next click makes both again.
TEST(MenuPanelModelTest, ThePanelHoldsTheEngineOnlyWhileItShows) {
  StatusDaemon daemon;
  ASSERT_TRUE(daemon.started);
  PanelFixture f(daemon.server.URL());
  MenuPanelModel model(f.recorded.actions());
  model.bind(f.services, f.fleet.get(), f.sampler.get(), {});
  QCoro::waitFor(f.fleet->refresh());
  int made = 0;
  // Each engine made is counted, and the grace of 0 ms lets the host release one as soon as
  // nothing holds it.
  EngineHost engines(
      [&made] {
        ++made;
        auto engine = std::make_unique<QQmlEngine>();
        installUiKit(*engine);
        return engine;
      },
      {.grace = 0ms});
  PanelWindow panel(engines, &model);

  panel.showAt(QRect(600, 0, 24, 24), QPoint());
  // QPointer turns null when its object is deleted, which is how the test later sees that the
  // window and the engine are gone.
  const QPointer<QQuickWindow> window = panel.window();
  ASSERT_NE(window, nullptr);
  const QPointer<QQmlEngine> engine = engines.current();
  ASSERT_NE(engine, nullptr);
  // Runs the event loop well past the grace of 0 ms, so an engine that was not held would be gone
  // by now.
  QTest::qWait(50);
  EXPECT_NE(engine, nullptr) << "the engine went from under the panel";
  EXPECT_TRUE(window->isVisible());

  panel.hide();
  // The release comes from the event loop and not from hide itself, so the test waits for it.
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return engine == nullptr; }))
      << "the hidden panel kept the engine";
  // The window is deleted by the panel's handler for the host's releasing signal.
  EXPECT_EQ(window, nullptr) << "the hidden panel stayed without its engine";
  EXPECT_FALSE(f.sampler->isRunning());

  panel.showAt(QRect(600, 0, 24, 24), QPoint());
  ASSERT_NE(panel.window(), nullptr);
  EXPECT_TRUE(panel.window()->isVisible());
  // One engine for each of the two shows: the second did not reuse the first.
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(f.sampler->isRunning()) << "the model hears that the new panel shows";
}

// Items under root (depth first) with that object name.
QList<QQuickItem*> itemsNamed(QQuickItem* root, const QString& name) {
  // Follows the visual tree and not QObject parents, so it also finds items that a Repeater made.
  // The root itself is not checked.
  QList<QQuickItem*> out;
  for (QQuickItem* child : root->childItems()) {
    if (child->objectName() == name) out << child;
    out << itemsNamed(child, name);
  }
  return out;
}

// A sample changes the meters' figures, not their rows: rows replaced while the panel shows are
// still in its layout until the next polish, and a window manager's resize before that sized
// rows already deleted (a crash under openbox).
TEST(MenuPanelWindowTest, TheMetersRowsOutliveASample) {
  MenuPanelModel model({});
  PanelFacts facts;
  facts.usage = SystemUsage{.cpu = 0.25,
                            .memoryUsedBytes = 4,
                            .memoryTotalBytes = 16,
                            .diskFreeBytes = std::nullopt,
                            .diskTotalBytes = std::nullopt};
  model.setFacts(facts);
  QQmlEngine engine;
  installUiKit(engine);
  PanelWindow panel(&engine, &model);
  QQuickWindow* window = panel.window();
  ASSERT_NE(window, nullptr);
  const QList<QQuickItem*> rows = itemsNamed(window->contentItem(), "meter");
  ASSERT_EQ(rows.size(), 3);
  // Guarded copies beside the plain pointers: a new row could be created at a deleted row's
  // address and compare equal, but its guard would be null.
  QList<QPointer<QQuickItem>> kept(rows.begin(), rows.end());

  facts.usage->cpu = 0.5;
  model.setFacts(facts);
  // Rows given to deleteLater would otherwise live until the event loop runs, and the checks below
  // would miss their removal.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(itemsNamed(window->contentItem(), "meter"), rows);
  for (const QPointer<QQuickItem>& row : kept)
    ASSERT_NE(row, nullptr) << "a row was deleted";
  // The row is the same object but carries the new figure: 0.5 is shown as 50%.
  EXPECT_EQ(rows[0]->property("modelData").toMap().value("label"), "50%");
}

TEST(MenuPanelWindowTest, LosingTheFocusHidesIt) {
  MenuPanelModel model({});
  QQmlEngine engine;
  installUiKit(engine);
  // The panel's clock for this test; it stands still until the test moves it, so the grace does
  // not depend on how fast the machine is.
  std::chrono::steady_clock::time_point now;
  PanelWindow panel(&engine, &model, [&] { return now; });
  panel.showAt(std::nullopt, QPoint(300, 300));
  // The panel hides on losing the focus only after it has had it, so it must be active before the
  // other window takes over.
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.window(), 20000));
  EXPECT_TRUE(model.isShown());

  QWindow other;
  other.resize(100, 100);
  other.show();
  other.requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other, 20000));
  EXPECT_FALSE(panel.isVisible());
  EXPECT_FALSE(model.isShown());
  // The click on the icon that took the focus away does not bring the panel back, nor does
  // another within the grace; the first after it does.
  panel.toggle(std::nullopt, QPoint(300, 300));
  EXPECT_FALSE(panel.isVisible());
  // 399 ms after the focus was lost, still within the grace. A refused click does not renew the
  // stamp.
  now += PanelWindow::refocusGrace - 1ms;
  panel.toggle(std::nullopt, QPoint(300, 300));
  EXPECT_FALSE(panel.isVisible());

  // Now exactly 400 ms have passed; the comparison is strictly less, so the panel shows.
  now += 1ms;
  panel.toggle(std::nullopt, QPoint(300, 300));
  EXPECT_TRUE(panel.isVisible());
  // The panel is visible, so this click hides it without looking at the grace.
  panel.toggle(std::nullopt, QPoint(300, 300));
  EXPECT_FALSE(panel.isVisible());
}

using testing_shell::press;

TEST(MenuPanelWindowTest, Keys) {
  Recorded recorded;
  MenuPanelModel model(recorded.actions());
  QQmlEngine engine;
  installUiKit(engine);
  PanelWindow panel(&engine, &model);
  // recorded is not cleared between the rounds, so each row lists everything opened so far, and
  // Ctrl+Q adds a quit but no window.
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QStringList windows;
    int quits;
  } cases[] = {{Qt::Key_Return, Qt::NoModifier, {"main"}, 0},
               {Qt::Key_Comma, Qt::ControlModifier, {"main", "settings"}, 0},
               {Qt::Key_Q, Qt::ControlModifier, {"main", "settings"}, 1}};
  for (const auto& c : cases) {
    // Shown anew in each round, because the key before it has hidden the panel.
    panel.showAt(std::nullopt, QPoint(300, 300));
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.window(), 20000));
    press(panel.window(), c.key, c.modifiers);
    EXPECT_EQ(recorded.windows, c.windows);
    EXPECT_EQ(recorded.quits, c.quits);
    EXPECT_FALSE(panel.isVisible()) << "each takes the panel away";
  }
  panel.showAt(std::nullopt, QPoint(300, 300));
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.window(), 20000));
  // Escape is tried apart from the table, as it stands for closing the panel and not for one of
  // its actions.
  press(panel.window(), Qt::Key_Escape);
  EXPECT_FALSE(panel.isVisible());
}

TEST(MenuPanelWindowTest, AboveTheIconItGrowsUpwards) {
  MenuPanelModel model({});
  PanelFacts facts = factsWith(decoded("{}"));
  facts.attention = {{"fetch", "The background service isn't answering", std::nullopt, {}}};
  model.setFacts(facts);
  QQmlEngine engine;
  installUiKit(engine);
  PanelWindow panel(&engine, &model);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // 24 rows starting 23 above the last one, so the icon ends on the last row of the screen and the
  // panel has to open above it.
  const QRect icon(screen.center().x(), screen.bottom() - 23, 24, 24);
  panel.showAt(icon, QPoint());
  QQuickWindow* window = panel.window();
  ASSERT_NE(window, nullptr);
  // The panel's top is the icon's top - 4 - height, and its last row is height - 1 below that: the
  // icon's top - 5.
  EXPECT_EQ(window->geometry().bottom(), icon.top() - 5);

  const int tall = window->height();
  facts.attention.clear();
  model.setFacts(facts);
  // The layout shrinks later, from the event loop; the window's height then changes and the panel
  // is placed again, so its lower edge has to stay where it was.
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return window->height() < tall; }));
  EXPECT_EQ(window->geometry().bottom(), icon.top() - 5) << "still just above the icon";
}

TEST(MenuPanelWindowTest, Placement) {
  const QRect screen(0, 0, 1280, 800);
  // For the icon at x 600, 24 wide, the panel starts at 600 + 12 - 160 = 452. At x 1256 the same
  // sum gives 1108, which is held at 1280 - 320 = 960. For the cursor at (10, 790) x would be -150
  // and is held at 0, and y is 790 - 4 - 400 = 386.
  const QSize panel(320, 400);
  // Under an icon at the top, centred on it.
  EXPECT_EQ(panelPosition(QRect(600, 0, 24, 24), {}, panel, screen), QPoint(452, 28));
  // Above an icon at the bottom.
  EXPECT_EQ(panelPosition(QRect(600, 776, 24, 24), {}, panel, screen), QPoint(452, 372));
  // Kept on screen at the right edge.
  EXPECT_EQ(panelPosition(QRect(1256, 0, 24, 24), {}, panel, screen), QPoint(960, 28));
  // No icon geometry: at the cursor.
  EXPECT_EQ(panelPosition(std::nullopt, QPoint(10, 790), panel, screen), QPoint(0, 386));
  // A null rectangle counts as no icon at all. The cursor acts as an anchor of one pixel: x is 700
  // - 160 = 540 and y is 5 + 1 + 4 = 10.
  EXPECT_EQ(panelPosition(QRect(), QPoint(700, 5), panel, screen), QPoint(540, 10));
}

TEST(TrayControllerTest, NoTrayMakesNothing) {
  // The precondition of the test: on a platform with a tray the controller would make its parts
  // and the checks below would not apply.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has none";
  Preferences defaults(Preferences::InMemory{}, {"Skeldrin"});
  FleetModel fleet(defaults, nullptr, BuildFlavor::developer);
  TrayController tray({.fleet = &fleet});
  EXPECT_FALSE(tray.isActive());
  EXPECT_EQ(tray.trayIcon(), nullptr);
  EXPECT_EQ(tray.contextMenu(), nullptr);
  EXPECT_EQ(tray.panel(), nullptr);
}

}  // namespace
}  // namespace skeldrin::app
