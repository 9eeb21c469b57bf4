// The sample workflow as the bundle carries it, and GitHub's new-file page built around it.

#include "SkeldrinCore/service/pitch.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <filesystem>

#include "SkeldrinCore/service/testing/fakes.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::pitch_test {
namespace {

namespace fs = std::filesystem;

// The value of key in an encoded query, percent-decoded.
QString queryValue(const QString& url, const QString& key) {
  // Section 1 runs to the end of the string, so a second "?" would stay part of the query.
  const QString query = url.section(u'?', 1);
  for (const QString& pair : query.split(u'&')) {
    if (pair.section(u'=', 0, 0) == key)
      return QString::fromUtf8(QByteArray::fromPercentEncoding(pair.section(u'=', 1).toLatin1()));
  }
  // A marker rather than an empty string, so that a missing key differs from a key with an empty
  // value.
  return QStringLiteral("<absent>");
}

// Takes one bundle through three stages: no resource, the real workflow file, then bytes that
// aren't UTF-8. read must fail, succeed and fail again.
TEST(SampleWorkflow, TheBundledWorkflowRunsOnThisComputersRunners) {
  testsupport::TempDir bundle{"Skeldrin.app"};
  const QString path = QString::fromStdString(bundle.path().string());
  EXPECT_FALSE(SampleWorkflow::read(path));
  fs::create_directories(bundle / "Contents/Resources");
  fs::copy_file(SAMPLE_WORKFLOW, bundle / "Contents/Resources/skeldrin-test.yml");
  const auto text = SampleWorkflow::read(path);
  ASSERT_TRUE(text) << text.error().toStdString();
  // withRunsOn finds the line by this exact text. If the resource's line were written differently,
  // the replacement would silently do nothing.
  EXPECT_TRUE(text->contains(SampleWorkflow::runsOn));
  EXPECT_TRUE(text->contains(QStringLiteral("workflow_dispatch:")));
  EXPECT_TRUE(text->contains(QStringLiteral("push:")));
  EXPECT_TRUE(text->contains(QStringLiteral("echo ")));

  // The bytes FF and FE occur nowhere in UTF-8, so decoding reports an error although the file
  // opens and reads normally.
  testing_service::writeText(bundle / "Contents/Resources/skeldrin-test.yml", "a\xff\xfe");
  EXPECT_FALSE(SampleWorkflow::read(path));
}

// The line and the workflow name labels the runners carry: GitHub gives every runner here
// self-hosted, its system and its architecture, and the pool's own labels replace the default.
TEST(SampleWorkflow, TheRunsOnLineNamesLabelsTheRunnersCarry) {
  // In the fourth row the first spelling, GPU, is kept, gpu is dropped as its duplicate, and X64
  // goes because it isn't the pool's own. In the last row nothing of the pool's own would remain,
  // so the labels are kept as given.
  const struct {
    QStringList labels;
    const char* want;
  } cases[] = {
      {{}, "runs-on: [self-hosted, skeldrin]"},
      {{"fast", "gpu"}, "runs-on: [self-hosted, fast, gpu]"},
      {{"self-hosted", "Linux", "skeldrin"}, "runs-on: [self-hosted, skeldrin]"},
      {{"GPU", "gpu", "X64", "fast"}, "runs-on: [self-hosted, GPU, fast]"},
      {{"linux", "X64"}, "runs-on: [self-hosted, linux, X64]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.labels.join(u',').toStdString());
    EXPECT_EQ(SampleWorkflow::runsOnLine(c.labels), c.want);
  }

  testsupport::TempDir bundle{"Skeldrin.app"};
  fs::create_directories(bundle / "Contents/Resources");
  fs::copy_file(SAMPLE_WORKFLOW, bundle / "Contents/Resources/skeldrin-test.yml");
  const auto text = SampleWorkflow::read(QString::fromStdString(bundle.path().string()));
  ASSERT_TRUE(text) << text.error().toStdString();
  const QString yaml = SampleWorkflow::withRunsOn(*text, {"fast", "gpu"});
  // The indentation and the line break are checked too: only the runs-on text itself may change.
  EXPECT_TRUE(yaml.contains(QStringLiteral("    runs-on: [self-hosted, fast, gpu]\n")));
  EXPECT_FALSE(yaml.contains(QStringLiteral("skeldrin]")));
  // No labels yields runsOn itself, so the replacement must leave the text as it was.
  EXPECT_EQ(SampleWorkflow::withRunsOn(*text, {}), *text);
}

TEST(SampleWorkflow, NewFileURLCarriesTheTextUnchanged) {
  // Holds characters that would break a query if left alone, line breaks, the four unreserved
  // marks that must stay, and a letter of two UTF-8 bytes.
  const QString yaml = QString::fromUtf8(
      "name: t # comment\non: [push]\njobs:\n  x:\n    runs-on: [self-hosted, skeldrin]\n"
      "    steps:\n      - run: echo \"a+b=c & d?e%f\" ~-._ é\n");
  const QString url =
      SampleWorkflow::newFileURLText(QStringLiteral("acme/web"), QStringLiteral("main"), yaml,
                                     QStringLiteral("https://github.com"));
  EXPECT_TRUE(url.startsWith(
      QStringLiteral("https://github.com/acme/web/new/"
                     "main?filename=.github%2Fworkflows%2Fskeldrin-test.yml&value=")))
      << url.toStdString();
  // The round trip shows that nothing is lost. The literal checks below pin the form, since a
  // decoder would also accept lower-case hex or needless escapes.
  EXPECT_EQ(queryValue(url, QStringLiteral("value")), yaml);
  EXPECT_EQ(queryValue(url, QStringLiteral("filename")), SampleWorkflow::path);
  EXPECT_TRUE(url.contains(QStringLiteral("name%3A%20t%20%23%20comment%0Aon%3A%20%5Bpush%5D")));
  EXPECT_TRUE(url.contains(QStringLiteral("~-._%20%C3%A9")));
  EXPECT_TRUE(url.contains(QStringLiteral("a%2Bb%3Dc%20%26%20d%3Fe%25f")));
  // The URL handed to the desktop is exactly the text built.
  EXPECT_EQ(SampleWorkflow::newFileURL(QStringLiteral("acme/web"), QStringLiteral("main"), yaml,
                                       QStringLiteral("https://github.com"))
                .toEncoded(),
            url.toLatin1());
}

// The branch has a slash that must stay, and a space and a percent sign that must become %20 and
// %25. The base ends in a slash, which must not double the one before acme.
TEST(SampleWorkflow, BranchAndRepositoryStayPathSegments) {
  const QString url =
      SampleWorkflow::newFileURLText(QStringLiteral("acme/web"), QStringLiteral("feature/new ci%"),
                                     QStringLiteral("x"), QStringLiteral("http://127.0.0.1:9/"));
  EXPECT_TRUE(
      url.startsWith(QStringLiteral("http://127.0.0.1:9/acme/web/new/feature/new%20ci%25?")))
      << url.toStdString();
  // QUrl::path decodes fully by default, so it gives back the branch as it was typed.
  EXPECT_EQ(
      SampleWorkflow::newFileURL(QStringLiteral("acme/web"), QStringLiteral("feature/new ci%"),
                                 QStringLiteral("x"), QStringLiteral("http://127.0.0.1:9/"))
          .path(),
      QStringLiteral("/acme/web/new/feature/new ci%"));
}

}  // namespace
}  // namespace skeldrin::app::pitch_test
