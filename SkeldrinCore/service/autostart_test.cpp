// The autostart entry: its Exec value read back by the Desktop Entry rules for every tricky path,
// the keys that stop an entry (also in one edited by hand), and its file under the bounded
// reader's rules, changed on a pool's thread.

#include "SkeldrinCore/service/autostart.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QFile>
#include <QSemaphore>
#include <QThreadPool>
#include <filesystem>
#include <fstream>
#include <optional>

#include "SkeldrinCore/process/bundle.h"
#include "SkeldrinCore/process/testing/hostilefiles.h"
#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

namespace fs = std::filesystem;

QString qpath(const fs::path& p) {
  return QString::fromStdString(p.string());
}

// The one program an entry's Exec value starts, as a desktop reads it: the value's escapes undone
// first, then the quoting, then the field codes. None for a value those rules refuse or for more
// than one argument.
std::optional<QString> execProgram(const QString& entry) {
  QString value;
  bool found = false;
  for (const QString& line : entry.split(u'\n')) {
    if (line.startsWith(u"Exec=")) {
      value = line.mid(5);
      found = true;
    }
  }
  if (!found) return std::nullopt;

  QString unescaped;
  for (qsizetype i = 0; i < value.size(); ++i) {
    if (value[i] != u'\\') {
      unescaped += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    const QChar next = value[i];
    if (next == u's')
      unescaped += u' ';
    else if (next == u'n')
      unescaped += u'\n';
    else if (next == u't')
      unescaped += u'\t';
    else if (next == u'r')
      unescaped += u'\r';
    else if (next == u'\\')
      unescaped += u'\\';
    else
      return std::nullopt;
  }

  const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  QStringList arguments;
  QString argument;
  bool started = false;
  bool quoted = false;
  for (qsizetype i = 0; i < unescaped.size(); ++i) {
    const QChar c = unescaped[i];
    if (quoted) {
      if (c == u'"') {
        quoted = false;
      } else if (c == u'\\') {
        if (++i == unescaped.size() || !QStringLiteral("\"`$\\").contains(unescaped[i]))
          return std::nullopt;
        argument += unescaped[i];
      } else {
        argument += c;
      }
    } else if (c == u' ') {
      if (started) arguments << argument;
      argument.clear();
      started = false;
    } else if (c == u'"') {
      quoted = true;
      started = true;
    } else if (reserved.contains(c)) {
      return std::nullopt;
    } else {
      argument += c;
      started = true;
    }
  }
  if (quoted) return std::nullopt;
  if (started) arguments << argument;
  if (arguments.size() != 1) return std::nullopt;

  QString program;
  const QString& raw = arguments.front();
  for (qsizetype i = 0; i < raw.size(); ++i) {
    if (raw[i] != u'%') {
      program += raw[i];
      continue;
    }
    // Only the escaped percent sign: any other field code would be replaced at launch.
    if (++i == raw.size() || raw[i] != u'%') return std::nullopt;
    program += u'%';
  }
  return program;
}

TEST(AutostartEntryFormat, TrickyPathsComeBackFromTheEntryAsWritten) {
  const QString paths[] = {
      "/opt/Skeldrin.app/Contents/MacOS/Skeldrin",
      "/home/al ice/Apps/Skeldrin",
      R"(/a"b/$HOME/`x`)",
      R"(/back\slash)",
      // A backslash before an s, n, t or r reads as the value's own escape unless doubled.
      R"(/a\s\n\t\r/Skeldrin)",
      R"(/two\\back\\\slashes\)",
      "/100%/Skeldrin",
      "/%f %u %%/Skeldrin",
      "/a;b/c&d|e>f<g",
      "/it's/~user/#1/(x)*?",
      "/key=value/[Desktop Entry]/Skeldrin",
      "/naïve/日本語/\u00a0/Skeldrin",
      "-leading dash/Skeldrin",
  };
  for (const QString& path : paths) {
    const auto text = AutostartEntry::text(path);
    ASSERT_TRUE(text.has_value()) << path.toStdString();
    EXPECT_EQ(execProgram(*text), path) << text->toStdString();
    EXPECT_TRUE(AutostartEntry::startsApp(*text)) << path.toStdString();
  }
}

TEST(AutostartEntryFormat, PathsAsAnEntrysExecArgument) {
  struct Case {
    QString path;
    std::optional<QString> exec;
  };
  const Case cases[] = {
      {"/opt/Skeldrin.app/Contents/MacOS/Skeldrin", "/opt/Skeldrin.app/Contents/MacOS/Skeldrin"},
      {"/home/al ice/Apps/Skeldrin", R"("/home/al ice/Apps/Skeldrin")"},
      {R"(/a"b/$HOME/`x`)", R"("/a\\"b/\\$HOME/\\`x\\`")"},
      {R"(/back\slash)", R"("/back\\\\slash")"},
      {"/100%/Skeldrin", "/100%%/Skeldrin"},
      {"/a;b/c&d", R"("/a;b/c&d")"},
      // A line break would end the value and start a key of its own.
      {"/a\nHidden=true", std::nullopt},
      {"/a\rb", std::nullopt},
      {"/a\tb", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AutostartEntry::execArgument(c.path), c.exec) << c.path.toStdString();

  const auto refused = AutostartEntry::text("/a\nb");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the app's path \"/a\nb\" cannot start at login");
}

TEST(AutostartEntryFormat, TheKeysThatStopAnEntry) {
  struct Case {
    const char* name;
    const char* text;
    bool starts;
  };
  const Case cases[] = {
      {"an entry of the user's own", "[Desktop Entry]\nExec=skeldrin\n", true},
      {"edited by hand: comments, blank lines, spaces around '=', CRLF, localised keys",
       "# mine\r\n\r\n[Desktop Entry]\r\nType = Application\r\nName[de] = Skeldrin\r\n"
       "Exec = /opt/Skeldrin --quiet\r\n  X-GNOME-Autostart-enabled = true  \r\n",
       true},
      {"hidden, which counts as deleted", "[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"hidden, written with spaces and CRLF", "[Desktop Entry]\r\nHidden = true\r\n", false},
      {"shown again", "[Desktop Entry]\nExec=x\nHidden=false\n", true},
      {"a commented-out Hidden", "[Desktop Entry]\nExec=x\n#Hidden=true\n", true},
      {"turned off in the desktop's settings",
       "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"the keys of another group do not count",
       "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
      {"nor those of a group before it", "[Other]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AutostartEntry::startsApp(QString::fromUtf8(c.text)), c.starts) << c.name;
}

TEST(AutostartEntryFormat, TheStandardEntryFollowsXdgConfigHomeAndTheAppsID) {
  testsupport::TempDir config{"skeldrin-xdg"};
  testsupport::process::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  const AutostartEntry entry(AutostartEntry::Options::standard());
  EXPECT_EQ(entry.path(), qpath(config.path()) + "/autostart/" + kAppID + ".desktop");
}

class AutostartEntryFile : public ::testing::Test {
 protected:
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::string contents() const {
    QFile file(entry.path());
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
  }

  testsupport::TempDir dir{"skeldrin-autostart"};
  fs::path folder = dir / "config/autostart";
  fs::path path = folder / (kAppID + ".desktop").toStdString();
  AutostartEntry entry{{.folder = qpath(folder),
                        .appID = kAppID,
                        .executable = "/opt/Skeldrin.app/Contents/MacOS/Skeldrin"}};
};

TEST_F(AutostartEntryFile, WrittenReadAndRemoved) {
  EXPECT_EQ(entry.path(), qpath(path));
  EXPECT_EQ(entry.readNow(), false) << "no entry yet";
  ASSERT_TRUE(entry.writeNow());
  EXPECT_EQ(contents(),
            "[Desktop Entry]\nType=Application\nName=Skeldrin\n"
            "Comment=Keeps a pool of self-hosted GitHub Actions runners alive on this computer\n"
            "Exec=/opt/Skeldrin.app/Contents/MacOS/Skeldrin\nIcon=" +
                kAppID.toStdString() +
                "\n"
                "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(entry.readNow(), true);
  ASSERT_TRUE(entry.removeNow());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(entry.removeNow()) << "nothing to remove is done";

  // Written over an entry hidden elsewhere, it starts again.
  write(path, "[Desktop Entry]\nExec=x\nHidden=true\n");
  EXPECT_EQ(entry.readNow(), false);
  ASSERT_TRUE(entry.writeNow());
  EXPECT_EQ(entry.readNow(), true);

  // A path no entry can hold is refused before anything is written.
  const AutostartEntry broken(
      {.folder = qpath(dir / "other"), .appID = "a", .executable = "/a\nb"});
  EXPECT_FALSE(broken.writeNow());
  EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST_F(AutostartEntryFile, WhatTheBoundedReaderRefusesStartsNothingAndNeverWaits) {
  QThreadPool pool;
  for (const auto& f : testing::makeHostileFiles(dir.path(), (kAppID + ".desktop").toStdString())) {
    if (f.name == "nested 100,000 deep") continue;  // a JSON rule: to an entry it is just text
    const AutostartEntry hostile(
        {.folder = qpath(f.path.parent_path()), .appID = kAppID, .executable = "/x"});
    const auto read = hostile.readNow();
    ASSERT_FALSE(read.has_value()) << f.name;
    EXPECT_TRUE(read.error().contains(QString::fromStdString(f.reason)))
        << read.error().toStdString();
    EXPECT_FALSE(QCoro::waitFor(hostile.read(pool))) << f.name;
    // Removing takes away whatever has the entry's name.
    ASSERT_TRUE(hostile.removeNow()) << f.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.path))) << f.name;
  }
}

TEST_F(AutostartEntryFile, ALinkIsFollowedToReadAndRemovedItself) {
  const fs::path target = dir / "elsewhere.desktop";
  write(target, "[Desktop Entry]\nExec=skeldrin\n");
  fs::create_directories(folder);
  fs::create_symlink(target, path);
  EXPECT_EQ(entry.readNow(), true);
  write(target, "[Desktop Entry]\nHidden=true\n");
  EXPECT_EQ(entry.readNow(), false);

  ASSERT_TRUE(entry.removeNow());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists(target)) << "the link's target is not the entry's to remove";

  // A link to nothing reads as no entry, and goes too.
  fs::create_symlink(dir / "gone.desktop", path);
  EXPECT_EQ(entry.readNow(), false);
  ASSERT_TRUE(entry.removeNow());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(AutostartEntryFile, FailuresSayWhy) {
  // The autostart folder's place is taken by a file: nothing can be written.
  write(folder, "not a folder");
  const auto written = entry.writeNow();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "could not make the folder " + qpath(folder));

  // The entry's place is taken by a folder with something in it: it cannot be removed.
  fs::remove(folder);
  write(path / "inside", "x");
  const auto removed = entry.removeNow();
  ASSERT_FALSE(removed.has_value());
  EXPECT_FALSE(removed.error().isEmpty());
  EXPECT_FALSE(entry.readNow().has_value()) << "a folder is no entry";
}

TEST_F(AutostartEntryFile, ChangesRunOnThePoolsThreadInTheOrderAsked) {
  QThreadPool pool;
  pool.setMaxThreadCount(1);
  QSemaphore gate;
  pool.start([&gate] { gate.acquire(); });

  auto on = entry.set(pool, true);
  auto off = entry.set(pool, false);
  auto onAgain = entry.set(pool, true);
  EXPECT_FALSE(fs::exists(path)) << "nothing is written while the pool is busy";
  gate.release();

  const AutostartEntry::Change first = QCoro::waitFor(std::move(on));
  EXPECT_TRUE(first.done);
  EXPECT_TRUE(first.startsApp);
  const AutostartEntry::Change second = QCoro::waitFor(std::move(off));
  EXPECT_TRUE(second.done);
  EXPECT_FALSE(second.startsApp);
  const AutostartEntry::Change third = QCoro::waitFor(std::move(onAgain));
  EXPECT_TRUE(third.done);
  EXPECT_TRUE(third.startsApp);
  EXPECT_TRUE(QCoro::waitFor(entry.read(pool)));
  EXPECT_TRUE(fs::exists(path));

  // A failed change keeps its reason and reads the entry as it is.
  fs::remove(path);
  write(path / "inside", "x");
  const AutostartEntry::Change refused = QCoro::waitFor(entry.set(pool, false));
  EXPECT_FALSE(refused.done);
  EXPECT_FALSE(refused.startsApp);
}

// A moved or copied app: at launch an entry that starts another copy is written again for this
// one; an entry turned off, absent or already this copy's stays as it is, and a copy in a
// temporary or removable place never takes the entry.
TEST_F(AutostartEntryFile, AnEntryOfAnotherPlaceFollowsThisCopy) {
  const std::string other =
      "[Desktop Entry]\nType=Application\nName=Skeldrin\n"
      "Exec=/home/ann/Downloads/Skeldrin.app/Contents/MacOS/Skeldrin\n";
  const std::string ours = AutostartEntry::text(entry.options().executable)->toStdString();
  struct Case {
    const char* name;
    std::optional<std::string> before;
    QString executable;
    bool written;
  };
  const Case cases[] = {
      {"another copy's entry", other, entry.options().executable, true},
      {"no entry", std::nullopt, entry.options().executable, false},
      {"this copy's entry", ours, entry.options().executable, false},
      {"turned off", other + "X-GNOME-Autostart-enabled=false\n", entry.options().executable,
       false},
      {"hidden", other + "Hidden=true\n", entry.options().executable, false},
      {"this copy on a removable disk", other,
       "/media/ann/USB/Skeldrin.app/Contents/MacOS/Skeldrin", false},
  };
  QThreadPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    if (c.before) write(path, *c.before);
    const AutostartEntry copy(
        {.folder = qpath(folder), .appID = kAppID, .executable = c.executable});
    EXPECT_EQ(copy.followNow(), c.written);
    if (c.written) {
      EXPECT_EQ(contents(), ours);
      EXPECT_EQ(copy.readNow(), true);
    } else {
      EXPECT_EQ(contents(), c.before.value_or(""));
      EXPECT_EQ(fs::exists(path), c.before.has_value());
    }
  }

  // The same off the calling thread, as the launch runs it.
  write(path, other);
  QCoro::waitFor(entry.follow(pool));
  EXPECT_EQ(contents(), ours);
}

}  // namespace
}  // namespace skeldrin::app
