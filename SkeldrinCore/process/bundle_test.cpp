/*
 * Checks the plist parser on documents held in memory, and the bundle lookup on a folder tree
 * built in a temporary directory. The lookup test writes a real Info.plist, because enclosing()
 * reads it from disk.
 */
#include "SkeldrinCore/process/bundle.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace skeldrin::app {
namespace {

TEST(MainBundle, ReadsTheTopDictionarysTextKeys) {
  const QByteArray plist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.skeldrin.app</string>
	<key>LSUIElement</key>
	<true/>
	<key>Nested</key>
	<dict><key>Inner</key><string>no</string></dict>
	<key>CFBundleShortVersionString</key>
	<string>1.4.2</string>
	<key>SkeldrinFeedURL</key>
	<string></string>
	<key>Escaped</key>
	<string>a &amp; b</string>
</dict>
</plist>)";
  const auto info = MainBundle::parseInfo(plist);
  EXPECT_EQ(info.value(QStringLiteral("CFBundleIdentifier")), QStringLiteral("com.skeldrin.app"));
  EXPECT_EQ(info.value(QStringLiteral("CFBundleShortVersionString")), QStringLiteral("1.4.2"));
  EXPECT_EQ(info.value(QStringLiteral("Escaped")), QStringLiteral("a & b"));
  // An empty text is a value; a Boolean and an inner dictionary's keys are not.
  EXPECT_TRUE(info.contains(QStringLiteral("SkeldrinFeedURL")));
  // The <true/> element clears the pending key, so LSUIElement cannot pair with a later string.
  EXPECT_FALSE(info.contains(QStringLiteral("LSUIElement")));
  // Inner sits at depth 2, where parseInfo() skips keys and strings alike.
  EXPECT_FALSE(info.contains(QStringLiteral("Inner")));
  EXPECT_FALSE(info.contains(QStringLiteral("Nested")));
  // The input ends with elements still open, so the reader reports an error and the map comes back
  // empty.
  EXPECT_TRUE(MainBundle::parseInfo("<plist><dict><key>a</key>").isEmpty());
}

TEST(MainBundle, FindsTheAppFolderAroundAProgram) {
  QTemporaryDir root;
  const QString app = root.path() + QStringLiteral("/opt/Skeldrin.app");
  ASSERT_TRUE(QDir().mkpath(app + QStringLiteral("/Contents/MacOS")));
  QFile plist(app + QStringLiteral("/Contents/Info.plist"));
  ASSERT_TRUE(plist.open(QIODevice::WriteOnly));
  plist.write("<plist><dict><key>CFBundleVersion</key><string>42</string></dict></plist>");
  // Closing flushes the buffered bytes; enclosing() opens the file anew by its path and could
  // otherwise find it empty.
  plist.close();

  // The program file is never created: enclosing() works on the path's text and opens only
  // Info.plist.
  const MainBundle inside = MainBundle::enclosing(app + QStringLiteral("/Contents/MacOS/Skeldrin"));
  EXPECT_EQ(inside.path, app);
  EXPECT_EQ(inside.value(QStringLiteral("CFBundleVersion")), QStringLiteral("42"));
  EXPECT_EQ(inside.value(QStringLiteral("CFBundleShortVersionString")), std::nullopt);

  const MainBundle outside = MainBundle::enclosing(root.path() + QStringLiteral("/build/Skeldrin"));
  EXPECT_EQ(outside.path, std::nullopt);
  EXPECT_TRUE(outside.info.isEmpty());
}

}  // namespace
}  // namespace skeldrin::app
