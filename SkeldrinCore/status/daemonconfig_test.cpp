#include "SkeldrinCore/status/daemonconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <qcoro/qcorotask.h>
#include <QFile>
#include <QThreadPool>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "SkeldrinCore/process/testing/hostilefiles.h"
#include "internal/config/config.h"
#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

QString qpath(const std::filesystem::path& p) {
  return QString::fromStdString(p.string());
}

// The daemon's own reading of a listen address beside the app's: the address the daemon binds
// (its configuration loaded by its own code; empty when it refuses the file) and where the app
// calls it. A daemon listening on one LAN address answers there alone.
TEST(DaemonConfigTest, TheAppCallsWhereTheDaemonListens) {
  testsupport::TempDir dir("daemon-config");
  struct Case {
    const char* listen;  // nullptr: absent
    const char* lanDashboard;
    const char* daemonBinds;
    const char* appCalls;
  };
  const Case cases[] = {
      {nullptr, nullptr, "0.0.0.0:8825", "http://127.0.0.1:8825"},
      {"", nullptr, "0.0.0.0:8825", "http://127.0.0.1:8825"},
      {"0.0.0.0:9000", nullptr, "0.0.0.0:9000", "http://127.0.0.1:9000"},
      {":9001", nullptr, ":9001", "http://127.0.0.1:9001"},
      {"[::]:9002", nullptr, "[::]:9002", "http://[::1]:9002"},
      {"127.0.0.2:9003", nullptr, "127.0.0.2:9003", "http://127.0.0.2:9003"},
      {"[::1]:9004", nullptr, "[::1]:9004", "http://[::1]:9004"},
      {"LOCALHOST:9005", nullptr, "LOCALHOST:9005", "http://localhost:9005"},
      {"192.168.1.5:9000", nullptr, "192.168.1.5:9000", "http://192.168.1.5:9000"},
      {"192.168.1.5:9006", "true", "192.168.1.5:9006", "http://192.168.1.5:9006"},
      {"studio.lan:9007", nullptr, "studio.lan:9007", "http://studio.lan:9007"},
      {"192.168.1.5:9008", "false", "127.0.0.1:9008", "http://127.0.0.1:9008"},
      {"0.0.0.0:9009", "false", "127.0.0.1:9009", "http://127.0.0.1:9009"},
      {"127.0.0.2:9010", "false", "127.0.0.2:9010", "http://127.0.0.2:9010"},
      {"localhost:9011", "false", "localhost:9011", "http://localhost:9011"},
      // Addresses the daemon cannot listen on: the app keeps to the default one.
      {"127.0.0.1:70000", nullptr, "", "http://127.0.0.1:8825"},  // nor loads
      {"127.0.0.1:0", nullptr, "127.0.0.1:0", "http://127.0.0.1:8825"},
      {"192.168.1.5", "false", "", "http://127.0.0.1:8825"},
  };
  for (const Case& c : cases) {
    std::string json = R"({"namePrefix": "ci", "dataDir": ")" + (dir / "data").string() +
                       R"(", "pools": [{"targets": ["acme/web"], "size": 1}])";
    if (c.listen) json += R"(, "listen": ")" + std::string(c.listen) + '"';
    if (c.lanDashboard) json += R"(, "lanDashboard": )" + std::string(c.lanDashboard);
    json += '}';
    const std::string name = std::string(c.listen ? c.listen : "(none)") + " lanDashboard " +
                             (c.lanDashboard ? c.lanDashboard : "(none)");

    auto daemon = config::Parse(json, dir / "config.json");
    EXPECT_EQ(daemon ? daemon->Listen : std::string(), c.daemonBinds)
        << name << ": " << (daemon ? "" : daemon.error().Text());
    const DaemonConfig app = DaemonConfig::parse(QByteArray::fromStdString(json));
    if (daemon) {
      EXPECT_EQ(app.boundAddress().toStdString(), c.daemonBinds) << name;
    }
    EXPECT_EQ(app.localURL(), QUrl(QString::fromLatin1(c.appCalls))) << name;
  }
}

// The command line's client and the app ask the daemon of one config at one address: the
// command's own address is the one it names when nothing answers there. Port 1 on loopback, where
// nothing listens.
TEST(DaemonConfigTest, TheCommandLineAndTheAppCallTheSameAddress) {
  testsupport::TempDir home("daemon-config-cli");
  struct Case {
    const char* listen;
    const char* lanDashboard;  // nullptr: absent
  };
  const Case cases[] = {
      {"0.0.0.0:1", nullptr}, {":1", nullptr},          {"[::]:1", nullptr},
      {"[::1]:1", nullptr},   {"localhost:1", nullptr}, {"127.0.0.2:1", nullptr},
      {"[::]:1", "false"},    {"0.0.0.0:1", "false"},   {"192.168.1.5:1", "false"},
  };
  for (const Case& c : cases) {
    std::string json = R"({"namePrefix": "ci", "dataDir": ")" + (home.path() / "data").string() +
                       R"(", "pools": [{"targets": ["acme/web"], "size": 1}], "listen": ")" +
                       c.listen + '"';
    if (c.lanDashboard) json += R"(, "lanDashboard": )" + std::string(c.lanDashboard);
    json += '}';
    std::filesystem::create_directories(home.path() / ".skeldrin");
    std::ofstream(home.path() / ".skeldrin/config.json") << json;
    const std::string name =
        std::string(c.listen) + " lanDashboard " + (c.lanDashboard ? c.lanDashboard : "(none)");

    const auto cli = testsupport::process::Run(
        SKELDRIN_BINARY, {"status"},
        {.env = {"HOME=" + home.path().string(), "SKELDRIN_ISOLATED_STORE=1"}});
    // "skeldrin: GET <base>/api/status (is `skeldrin serve` running?): ..."
    const std::string get = "GET ";
    const size_t from = cli.err.find(get);
    const size_t to = cli.err.find("/api/status");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << name << ": " << cli.err;
    const QString asked =
        QString::fromStdString(cli.err.substr(from + get.size(), to - from - get.size()));

    const DaemonConfig app = DaemonConfig::parse(QByteArray::fromStdString(json));
    EXPECT_EQ(app.localURL(), QUrl(asked)) << name;
  }
}

// What the setup forms start from: the runner count of all pools and the labels the first lists.
TEST(DaemonConfigTest, TheRunnerCountAndLabelsAreWhatTheFileSays) {
  struct Case {
    const char* pools;
    std::optional<qint64> size;
    QStringList labels;
  };
  const Case cases[] = {
      {R"([{"targets":["acme/web"],"size":2,"labels":["gpu"," arm ",""]}])", 2, {"gpu", "arm"}},
      // A public and a private pool: their slots together, the first pool's labels.
      {R"([{"targets":["acme/web"],"size":1,"labels":["a"]},)"
       R"({"targets":["acme/site"],"size":2,"labels":["b"]}])",
       3,
       {"a"}},
      // No labels: the daemon's default, which the file does not name.
      {R"([{"targets":["acme/web"],"size":4}])", 4, {}},
      {R"([{"targets":["acme/web"],"size":4,"labels":null}])", 4, {}},
      {R"([{"targets":["acme/web"],"size":4,"labels":["a",3]}])", 4, {}},
      // A count the daemon would not take is no count.
      {R"([{"targets":["acme/web"]}])", std::nullopt, {}},
      {R"([{"targets":["acme/web"],"size":"2"}])", std::nullopt, {}},
      {R"([{"targets":["acme/web"],"size":0}])", std::nullopt, {}},
      {R"([{"targets":["acme/web"],"size":33}])", std::nullopt, {}},
      {R"([{"targets":["acme/web"],"size":1.5}])", std::nullopt, {}},
      {R"([{"targets":["acme/web"],"size":2},{"targets":["acme/api"]}])", std::nullopt, {}},
      {R"([])", std::nullopt, {}},
      {R"(null)", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const DaemonConfig config =
        DaemonConfig::parse(QByteArray(R"({"pools":)") + c.pools + QByteArray("}"));
    EXPECT_EQ(config.size(), c.size) << c.pools;
    EXPECT_EQ(config.labels(), c.labels) << c.pools;
  }
}

TEST(DaemonConfigTest, ReadsTheFileOrNothing) {
  testsupport::TempDir dir("daemon-config");
  const QString path = qpath(dir / "config.json");
  auto missing = DaemonConfig::read(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->exists());
  EXPECT_EQ(missing->localURL(), QUrl("http://127.0.0.1:8825"));

  std::ofstream(dir / "config.json") << R"({"listen": "192.168.1.5:9000", "lanDashboard": false,
             "pools": [{"targets": [" acme/web ", ""]}, {"target": "acme"}]})";
  auto read = QCoro::waitFor(DaemonConfig::load(path));
  EXPECT_TRUE(read.exists());
  EXPECT_EQ(read.targets(), (QStringList{"acme/web", "acme"}));
  EXPECT_EQ(read.lanDashboard(), false);
  EXPECT_EQ(read.localURL(), QUrl("http://127.0.0.1:9000"));

  for (const char* text : {"not json", "[]", R"({"pools": {"target": "a"}})"}) {
    std::ofstream(dir / "config.json") << text;
    auto odd = DaemonConfig::read(path);
    ASSERT_TRUE(odd.has_value()) << text;
    EXPECT_TRUE(odd->targets().isEmpty()) << text;
    EXPECT_EQ(odd->localURL(), QUrl("http://127.0.0.1:8825")) << text;
  }
}

// A file in the configuration's place that the daemon would refuse is refused with the reason,
// at once; loaded for the GUI thread, it is the empty configuration.
TEST(DaemonConfigTest, HostileFilesAreRefusedWithTheirReason) {
  testsupport::TempDir dir("daemon-config");
  for (const auto& f : testing::makeHostileFiles(dir.path(), "config.json")) {
    auto read = DaemonConfig::read(qpath(f.path));
    ASSERT_FALSE(read.has_value()) << f.name;
    EXPECT_TRUE(read.error().contains(QString::fromStdString(f.reason)))
        << f.name << ": " << read.error().toStdString();
    EXPECT_TRUE(read.error().contains(qpath(f.path))) << f.name;
    const DaemonConfig loaded = QCoro::waitFor(DaemonConfig::load(qpath(f.path)));
    EXPECT_FALSE(loaded.exists()) << f.name;
    EXPECT_EQ(loaded.localURL(), QUrl("http://127.0.0.1:8825")) << f.name;
  }
}

// Why the daemon refuses its configuration, as the app tells it, is what the daemon's own
// command says: the file, the line where the text breaks, or the setting it refuses.
TEST(DaemonConfigTest, AFaultIsWhatTheDaemonSays) {
  testsupport::TempHome home("daemon-config");
  const std::filesystem::path file = home.path() / ".skeldrin" / "config.json";
  const QString path = qpath(file);
  EXPECT_EQ(DaemonConfig::fault(path), std::nullopt);
  std::filesystem::create_directories(file.parent_path());
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // in the fault; empty: none
  };
  const std::vector<Case> cases = {
      {"sound",
       R"({"pools": [{"targets": ["a/b"], "size": 1}]})"
       "\n",
       ""},
      {"a comma missing", "{\n  \"pools\": [\n    {\"targets\": [\"a/b\"] \"size\": 1}\n  ]\n}\n",
       "parse config " + file.string() + ": line 3, column "},
      {"a newline inside a string", "{\"listen\": \"0.0.0.0:88\n25\", \"pools\": []}\n",
       "parse config " + file.string() + ": line 2, column "},
      {"a size past the cap", R"({"pools": [{"targets": ["a/b"], "size": 99}]})",
       "invalid config " + file.string() + ": pools[0]: size 99 must be between 1 and 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::trunc) << c.text;
    const auto fault = DaemonConfig::fault(path);
    EXPECT_EQ(QCoro::waitFor(DaemonConfig::faultOf(path)), fault);
    const auto said = testsupport::process::Run(
        SKELDRIN_BINARY, {"capacity", "--json"},
        {.env = {"HOME=" + home.path().string(), "SKELDRIN_ISOLATED_STORE=1"}});
    if (c.want.empty()) {
      EXPECT_EQ(fault, std::nullopt);
      EXPECT_EQ(said.code, 0) << said.err;
      continue;
    }
    ASSERT_TRUE(fault.has_value());
    EXPECT_TRUE(fault->startsWith(QString::fromStdString(c.want))) << fault->toStdString();
    EXPECT_EQ(said.code, 1);
    EXPECT_EQ(said.err, "skeldrin: capacity: " + fault->toStdString() + "\n");
  }
}

// A configuration in a folder another user could change is refused as the daemon refuses it: the
// app reads no address from it, and tells the daemon's own sentence.
TEST(DaemonConfigTest, AFolderOthersCouldChangeIsRefusedAsTheDaemonRefusesIt) {
  testsupport::TempHome home("daemon-config");
  const std::filesystem::path dir = home.path() / ".skeldrin";
  const std::filesystem::path file = dir / "config.json";
  const QString path = qpath(file);
  std::filesystem::create_directories(dir);
  std::ofstream(file)
      << R"({"listen": "127.0.0.1:9100", "pools": [{"targets": ["a/b"], "size": 1}]})";
  struct Case {
    mode_t mode;
    std::string want;  // the refusal after the folder's name; empty: read
  };
  const std::vector<Case> cases = {
      {0700, ""},
      {0755, ""},
      {0777, "is open for other users to write (mode 0777)"},
      {01777, "is open for other users to write (mode 1777)"},
      {0703, "is open for other users to write (mode 0703)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto read = DaemonConfig::read(path);
    const DaemonConfig loaded = QCoro::waitFor(DaemonConfig::load(path));
    const auto said = testsupport::process::Run(
        SKELDRIN_BINARY, {"capacity", "--json"},
        {.env = {"HOME=" + home.path().string(), "SKELDRIN_ISOLATED_STORE=1"}});
    if (c.want.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().toStdString();
      EXPECT_EQ(read->localURL(), QUrl("http://127.0.0.1:9100"));
      EXPECT_EQ(loaded.localURL(), QUrl("http://127.0.0.1:9100"));
      EXPECT_EQ(DaemonConfig::fault(path), std::nullopt);
      EXPECT_EQ(said.code, 0) << said.err;
      continue;
    }
    const std::string refusal = "config dir: " + dir.string() + " " + c.want;
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().contains(QString::fromStdString(refusal)))
        << read.error().toStdString();
    EXPECT_FALSE(loaded.exists());
    EXPECT_EQ(loaded.localURL(), QUrl("http://127.0.0.1:8825"));
    const auto fault = DaemonConfig::fault(path);
    ASSERT_TRUE(fault.has_value());
    EXPECT_TRUE(fault->contains(QString::fromStdString(refusal))) << fault->toStdString();
    EXPECT_EQ(said.code, 1);
    EXPECT_EQ(said.err, "skeldrin: capacity: " + fault->toStdString() + "\n");
  }
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace skeldrin::app
