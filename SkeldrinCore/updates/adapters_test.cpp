#include "SkeldrinCore/updates/adapters.h"

#include <gtest/gtest.h>

#include <QFile>

#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

TEST(LocalDaemonURLTest, LoopbackFormOfTheConfiguredListenAddress) {
  testsupport::TempDir dir("daemon-url");
  const QString path = QString::fromStdString((dir / "config.json").string());
  EXPECT_EQ(localDaemonURL(path), QUrl(u"http://127.0.0.1:8825"_qs));  // no file
  struct Case {
    const char* content;
    const char* url;
  } cases[] = {
      {R"({"listen": "0.0.0.0:9100"})", "http://127.0.0.1:9100"},
      {R"({"listen": ":9101"})", "http://127.0.0.1:9101"},
      {R"({"listen": "192.168.1.20:9102"})", "http://127.0.0.1:9102"},
      {R"({"listen": "127.0.0.1:9103"})", "http://127.0.0.1:9103"},
      {R"({"listen": "[::1]:9104"})", "http://[::1]:9104"},
      {R"({"listen": "[::]:9105"})", "http://127.0.0.1:9105"},
      {R"({"listen": "localhost:9106"})", "http://127.0.0.1:9106"},
      {R"({"listen": ""})", "http://127.0.0.1:8825"},
      {R"({"listen": "nonsense"})", "http://127.0.0.1:8825"},
      {R"({"listen": "host:99999"})", "http://127.0.0.1:8825"},
      {R"({"pools": []})", "http://127.0.0.1:8825"},
      {"not json", "http://127.0.0.1:8825"},
  };
  for (const auto& c : cases) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(c.content);
    file.close();
    EXPECT_EQ(localDaemonURL(path), QUrl(QString::fromUtf8(c.url))) << c.content;
  }
}

}  // namespace
}  // namespace skeldrin::app
