#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/runner/detail.h"
#include "internal/runner/testutil.h"
#include "tests/support/runner/fake_runner.h"

namespace skeldrin::runner::detail {
namespace {

using ::testing::HasSubstr;
using namespace testutil;
using E = testsupport::runner::Entry;

class ExtractTest : public ::testing::Test {
 protected:
  // Extracts an archive of the entries into a fresh folder "out".
  base::Status extract(const std::vector<E>& entries) {
    std::filesystem::remove_all(out());
    std::filesystem::create_directories(out());
    auto archive = tmp_ / "a.tar.gz";
    if (auto ok = testsupport::runner::WriteTarGz(archive, entries); !ok) {
      ADD_FAILURE() << ok.error();
      return ok;
    }
    return extractTarGz(archive, out());
  }
  std::filesystem::path out() const { return tmp_ / "out"; }

  TempDir tmp_;
};

TEST_F(ExtractTest, RefusesEntriesThatLeaveTheRoot) {
  struct Case {
    std::vector<E> entries;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{E::File("/etc/x", "x")}, R"(entry "/etc/x": absolute or empty path not allowed)"},
      {{E::File("", "x")}, R"(entry "": absolute or empty path not allowed)"},
      {{E::File("../x", "x")}, R"(entry "../x": path escapes extraction root)"},
      {{E::File("a/../../x", "x")}, R"(entry "a/../../x": path escapes extraction root)"},
      {{E::Symlink("a/l", "../../x")},
       R"(entry "a/l": symlink target "../../x": path escapes extraction root)"},
      {{E::Symlink("l", "../x")},
       R"(entry "l": symlink target "../x": path escapes extraction root)"},
      {{E::Symlink("l", "/etc/passwd")},
       R"(entry "l": absolute symlink target "/etc/passwd" not allowed)"},
      {{E::File("x", "x"), E::Hardlink("h", ".")}, R"(entry "h": invalid hardlink target ".")"},
      {{E::Hardlink("h", "../x")}, R"(entry "h": invalid hardlink target "../x")"},
      {{E::Hardlink("h", "/etc/passwd")}, R"(entry "h": invalid hardlink target "/etc/passwd")"},
      {{E::CharDevice("dev")}, R"(entry "dev": unsupported tar entry type '3')"},
      {{E::File(".", "x")}, R"(entry ".": a directory already exists at this path)"},
      {{E::Dir("a"), E::File("a", "x")}, R"(entry "a": a directory already exists at this path)"},
      // Each link stays inside on its own; together b leads to the root's parent.
      {{E::Dir("a"), E::Symlink("a/l", ".."), E::Symlink("b", "a/l/..")},
       R"(entry "b": symlink target "a/l/..": path escapes extraction root)"},
  };
  for (const Case& c : cases) {
    auto got = extract(c.entries);
    ASSERT_FALSE(got.has_value()) << "accepted, want: " << c.err;
    EXPECT_EQ(got.error().Text(), c.err);
    EXPECT_TRUE(base::Is(got.error(), ErrBadArchive)) << "the same archive is refused again";
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "x"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "etc"));
}

TEST_F(ExtractTest, NeverWritesThroughALink) {
  std::filesystem::create_directories(tmp_ / "victim");
  struct Case {
    std::vector<E> entries;
    std::string name;  // the entry that must be refused
  };
  const std::vector<Case> cases = {
      // Allowed links (they resolve inside), then an entry that would go through them.
      {{E::Dir("sub"), E::Symlink("d", "sub"), E::File("d/x", "x")}, "d/x"},
      {{E::Dir("sub"), E::Symlink("d", "sub"), E::Dir("d")}, "d/"},  // the writer adds the "/"
      {{E::Dir("a"), E::Symlink("a/up", ".."), E::File("a/up/a/y", "x")}, "a/up/a/y"},
      {{E::Dir("sub"), E::File("sub/f", "x"), E::Symlink("d", "sub"), E::Hardlink("h", "d/f")},
       "h"},
  };
  for (const Case& c : cases) {
    auto got = extract(c.entries);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().Text(), HasSubstr("entry " + base::Quote(c.name) + ": "));
    EXPECT_THAT(got.error().Text(), HasSubstr("is a symbolic link; not following it"));
  }
  EXPECT_TRUE(listNames(out() / "sub").size() <= 1);
}

TEST_F(ExtractTest, PlacesFilesFoldersAndLinks) {
  ASSERT_TRUE(extract({
                          E::Dir("./", 0750),
                          E::File("a/./b", "bee", 0640),
                          E::File("tool", "#!/bin/sh\n", 04755),
                          E::Dir("locked", 0500),
                          E::Symlink("a/l", "../tool"),
                          E::Hardlink("h", "a/b"),
                          E::File("f", "first"),
                          E::File("f", "second", 0600),
                          E::Symlink("g", "tool"),
                          E::File("g", "file over link"),
                      })
                  .has_value());
  EXPECT_EQ(modeOf(out()), 0750u) << "a ./ entry sets the root's mode";
  EXPECT_EQ(readText(out() / "a/b"), "bee");
  EXPECT_EQ(modeOf(out() / "a/b"), 0640u);
  EXPECT_EQ(modeOf(out() / "tool"), 0755u) << "set-id bits are dropped";
  EXPECT_EQ(modeOf(out() / "locked"), 0700u) << "folders keep owner access";
  EXPECT_EQ(std::filesystem::read_symlink(out() / "a/l"), "../tool");
  EXPECT_TRUE(std::filesystem::equivalent(out() / "h", out() / "a/b"));
  EXPECT_EQ(readText(out() / "f"), "second");
  EXPECT_EQ(modeOf(out() / "f"), 0600u);
  EXPECT_FALSE(std::filesystem::is_symlink(out() / "g"));
  EXPECT_EQ(readText(out() / "g"), "file over link");
}

TEST_F(ExtractTest, ReportsArchivesItCannotRead) {
  std::filesystem::create_directories(out());
  auto missing = extractTarGz(tmp_ / "missing.tar.gz", out());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), HasSubstr("open tarball: open "));
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_FALSE(base::Is(missing.error(), ErrBadArchive)) << "no fault of an archive";

  writeText(tmp_ / "plain.tar.gz", "this is not gzip at all");
  auto plain = extractTarGz(tmp_ / "plain.tar.gz", out());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Text(), "open gzip stream: gzip: invalid header");
  EXPECT_TRUE(base::Is(plain.error(), ErrBadArchive));

  auto good = testsupport::runner::BuildArchive(tmp_.path());
  ASSERT_TRUE(good.has_value());
  writeText(tmp_ / "cut.tar.gz", good->bytes.substr(0, good->bytes.size() / 2));
  auto cut = extractTarGz(tmp_ / "cut.tar.gz", out());
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(base::Is(cut.error(), ErrBadArchive)) << cut.error();
}

}  // namespace
}  // namespace skeldrin::runner::detail
