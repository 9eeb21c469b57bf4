/*
 * Tests the QR bitmaps from three sides: the error values and their texts, the pixel geometry of
 * mask and image, and a round trip in which the external program zbarimg decodes a drawn code. The
 * geometry tests compare pictures pixel by pixel, so a change of polarity or scale shows at once.
 * The round trip needs zbarimg on the search path and fails without it.
 */
#include "SkeldrinCore/status/qrcode.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

TEST(QRCodeTest, ErrorTexts) {
  EXPECT_EQ(QRCodeError::emptyPayload().description(), "There is no address to encode.");
  EXPECT_EQ(QRCodeError::generationFailed("mask filter produced no image").description(),
            "Could not draw the QR code: mask filter produced no image");
  EXPECT_EQ(QRCodeError::generationFailed("a"), QRCodeError::generationFailed("a"));
  EXPECT_NE(QRCodeError::generationFailed("a"), QRCodeError::generationFailed("b"));
  // Both details are empty here, so only the kind tells the two errors apart.
  EXPECT_NE(QRCodeError::generationFailed(""), QRCodeError::emptyPayload());
}

TEST(QRCodeTest, Failures) {
  EXPECT_EQ(QRCode::mask("").error(), QRCodeError::emptyPayload());
  EXPECT_EQ(QRCode::image("", 10).error(), QRCodeError::emptyPayload());
  // Too long for any code at level M; the text names bytes, not characters.
  const auto tooLong = QRCode::mask(QString(1200, QChar(0xE9)));
  // U+00E9 takes two bytes in UTF-8, so the 1200 characters make 2400 bytes; the largest code
  // holds 2331 at level M.
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().description(),
            "Could not draw the QR code: the QR generator produced no image (payload 2400 bytes)");
}

TEST(QRCodeTest, TheSmallestCodeWithItsQuietZone) {
  const auto mask = QRCode::mask("x");
  ASSERT_TRUE(mask.has_value());
  // The smallest code is 21 modules wide, and four quiet modules on either side make 29.
  ASSERT_EQ(mask->width, 29);
  ASSERT_EQ(mask->pixels.size(), 29 * 29);
  int opaque = 0;
  for (int y = 0; y < 29; ++y) {
    for (int x = 0; x < 29; ++x) {
      const unsigned char a = mask->at(x, y);
      ASSERT_TRUE(a == 0 || a == 255);
      const bool border = x < QRCode::quietZone || y < QRCode::quietZone ||
                          x >= 29 - QRCode::quietZone || y >= 29 - QRCode::quietZone;
      if (border) {
        EXPECT_EQ(a, 0) << x << "," << y;
      }
      opaque += a == 255;
    }
  }
  // The finder pattern's corner module is dark, and the code is neither empty nor full.
  EXPECT_EQ(mask->at(4, 4), 255);
  EXPECT_GT(opaque, 100);
  EXPECT_LT(opaque, 21 * 21);
  // The image is the mask's opposite: black modules on white.
  const auto image = QRCode::image("x", 1);
  ASSERT_TRUE(image.has_value());
  for (qsizetype i = 0; i < image->pixels.size(); ++i)
    ASSERT_EQ(static_cast<unsigned char>(image->pixels[i]),
              255 - static_cast<unsigned char>(mask->pixels[i]));
}

TEST(QRCodeTest, ScaledModulesKeepHardEdges) {
  const auto one = QRCode::image("http://192.168.1.20:8825/", 1);
  const auto ten = QRCode::image("http://192.168.1.20:8825/", 10);
  ASSERT_TRUE(one && ten);
  ASSERT_EQ(ten->width, one->width * 10);
  // Integer division maps pixels 40 to 49 back to module 4, so a blurred or shifted edge would
  // differ from the unscaled picture.
  for (int y = 0; y < ten->width; ++y) {
    for (int x = 0; x < ten->width; ++x)
      ASSERT_EQ(ten->at(x, y), one->at(x / 10, y / 10)) << x << "," << y;
  }
}

// A scanner reads back the exact bytes, also of letters outside ASCII (zbar's binary mode
// leaves them unguessed).
TEST(QRCodeTest, ZbarReadsThePayload) {
  const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  ASSERT_FALSE(zbarimg.isEmpty()) << "zbarimg is missing (package zbar-tools)";
  testsupport::TempDir dir("qrcode");
  for (const QString& payload :
       {QStringLiteral("http://192.168.1.20:8825/"),
        QStringLiteral("https://b\u00fccher.example/\u00e9t\u00e9?a=1&b=2")}) {
    SCOPED_TRACE(payload.toStdString());
    const auto image = QRCode::image(payload, 6);
    ASSERT_TRUE(image.has_value());
    const QString path = QString::fromStdString((dir.path() / "code.pgm").string());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // A binary PGM: the header gives width, height and the largest grey value, and the raw bytes
    // follow row by row, which is how QRBitmap holds them already.
    file.write(QStringLiteral("P5\n%1 %1\n255\n").arg(image->width).toLatin1());
    file.write(image->pixels);
    // Closing flushes the buffered bytes, so the file is complete before zbarimg opens it.
    file.close();
    QProcess zbar;
    zbar.start(zbarimg,
               {QStringLiteral("--raw"), QStringLiteral("-q"), QStringLiteral("-Sbinary"), path});
    ASSERT_TRUE(zbar.waitForFinished(60'000));
    EXPECT_EQ(zbar.exitCode(), 0) << zbar.readAllStandardError().toStdString();
    QByteArray read = zbar.readAllStandardOutput();
    // One line end after the decoded text belongs to the output, not to the payload.
    if (read.endsWith('\n')) read.chop(1);
    EXPECT_EQ(read, payload.toUtf8());
  }
}

}  // namespace
}  // namespace skeldrin::app
