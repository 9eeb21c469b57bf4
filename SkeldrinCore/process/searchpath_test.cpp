/*
 * Checks the PATH completion on literal maps, so the results don't depend on the machine's own
 * variables or folders. The table covers how PATH is split, extended and joined; the other tests
 * cover the rest of the map and the list of added folders.
 */
#include "SkeldrinCore/process/searchpath.h"

#include <gtest/gtest.h>

namespace skeldrin::app {
namespace {

using Env = QMap<QString, QString>;

TEST(GitHubCLI, EnvironmentCompletesPath) {
  struct Case {
    const char* what;
    Env env;
    QString path;
  };
  // Entries already present keep their position and only missing folders go to the end, so the
  // caller's precedence survives. Matching is by text: "/usr/local/bin/" differs from
  // "/usr/local/bin" by its slash, so the folder is appended although it is effectively listed.
  // Cases without HOME gain at most two folders.
  const Case cases[] = {
      {"no PATH", {}, "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin"},
      {"no PATH, with HOME",
       {{"HOME", "/home/u"}},
       "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin:/home/u/.local/bin"},
      {"one tool folder present keeps its place",
       {{"PATH", "/usr/local/bin:/usr/bin"}},
       "/usr/local/bin:/usr/bin:/opt/homebrew/bin"},
      {"present but empty", {{"PATH", ""}}, "/opt/homebrew/bin:/usr/local/bin"},
      {"empty entries dropped", {{"PATH", "a::b:"}}, "a:b:/opt/homebrew/bin:/usr/local/bin"},
      {"only colons", {{"PATH", ":::"}}, "/opt/homebrew/bin:/usr/local/bin"},
      {"user's folder already first",
       {{"PATH", "/home/u/.local/bin:/usr/bin"}, {"HOME", "/home/u"}},
       "/home/u/.local/bin:/usr/bin:/opt/homebrew/bin:/usr/local/bin"},
      {"all present, nothing moves",
       {{"PATH", "/usr/local/bin:/home/u/.local/bin:/opt/homebrew/bin"}, {"HOME", "/home/u"}},
       "/usr/local/bin:/home/u/.local/bin:/opt/homebrew/bin"},
      {"comparison is exact",
       {{"PATH", "/usr/local/bin/:/opt/Homebrew/bin"}},
       "/usr/local/bin/:/opt/Homebrew/bin:/opt/homebrew/bin:/usr/local/bin"},
      {"HOME with a trailing slash",
       {{"PATH", "/bin"}, {"HOME", "/home/u/"}},
       "/bin:/opt/homebrew/bin:/usr/local/bin:/home/u/.local/bin"},
      {"HOME is the root",
       {{"PATH", "/bin"}, {"HOME", "/"}},
       "/bin:/opt/homebrew/bin:/usr/local/bin:/.local/bin"},
      {"HOME empty", {{"PATH", "/bin"}, {"HOME", ""}}, "/bin:/opt/homebrew/bin:/usr/local/bin"},
      {"HOME relative",
       {{"PATH", "/bin"}, {"HOME", "home/u"}},
       "/bin:/opt/homebrew/bin:/usr/local/bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GitHubCLI::environment(c.env).value("PATH"), c.path) << c.what;
  }
}

TEST(GitHubCLI, OtherVariablesUnchanged) {
  // Names are case-sensitive, so "path" must survive beside "PATH", and EMPTY must stay as a key
  // with an empty value.
  const Env env{{"HOME", "/home/u"},     {"LANG", "C.UTF-8"}, {"EMPTY", ""},
                {"path", "/lower/case"}, {"PATH", "/bin"},    {"GH_TOKEN", "a b:c"}};
  Env expected = env;
  expected["PATH"] = "/bin:/opt/homebrew/bin:/usr/local/bin:/home/u/.local/bin";
  // Comparing whole maps also catches a variable that was dropped or added.
  EXPECT_EQ(GitHubCLI::environment(env), expected);
  // Nothing but PATH is added.
  EXPECT_EQ(GitHubCLI::environment({}).keys(), QStringList{"PATH"});
}

TEST(GitHubCLI, ToolDirectories) {
  // The order counts, since environment appends the folders in it and earlier ones win a lookup.
  EXPECT_EQ(GitHubCLI::toolDirectories({}), (QStringList{"/opt/homebrew/bin", "/usr/local/bin"}));
  EXPECT_EQ(GitHubCLI::toolDirectories({{"HOME", "/home/u"}}),
            (QStringList{"/opt/homebrew/bin", "/usr/local/bin", "/home/u/.local/bin"}));
}

}  // namespace
}  // namespace skeldrin::app
