#include "SkeldrinCore/process/savefile.h"

#include <gtest/gtest.h>

#include <QFile>
#include <filesystem>
#include <fstream>

#include "SkeldrinCore/process/testing/fullfilesystem.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::savefile_test {
namespace {

QByteArray contentsOf(const std::filesystem::path& path) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) return "(no file)";
  return file.readAll();
}

// A text larger than the room left: the system takes part of it, then refuses the rest. The
// reason is the system's, and the file there before stays whole.
TEST(SaveTextFile, AFullDiskGivesTheSystemsReason) {
  testsupport::TempDir dir("savefile-full");
  testing::onSmallFileSystem(dir.path(), [](const std::filesystem::path& mounted) {
    const std::filesystem::path target = mounted / "events.csv";
    std::ofstream(target) << "an export from before\n";
    const QString text(3 * static_cast<qsizetype>(testing::kSmallFileSystemBytes), u'x');

    const auto saved = saveTextFile(QString::fromStdString(target.string()), text);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "No space left on device");
    EXPECT_EQ(contentsOf(target), "an export from before\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mounted),
                            std::filesystem::directory_iterator()),
              1)
        << "the temporary file is gone";
  });
}

}  // namespace
}  // namespace skeldrin::app::savefile_test
