// ScanWorkflow over workflow snippets: triggers, runs-on labels, document shapes and hostile
// input.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "internal/publicguard/detail.h"
#include "internal/publicguard/publicguard.h"

namespace skeldrin::publicguard {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Feeds YAML snippets to ScanWorkflow and compares the findings or the error text, then checks the
// small helpers that build finding messages, label lists and settings addresses. Tables of cases
// vary one part of a workflow while the rest is fixed, so a finding can be traced to the part
// under test. Later tests turn to aliases, deep nesting, size and random edits, where the point is
// that a scan ends with a clear refusal. "GPU" is in capitals here so that matches with "gpu" and
// "Gpu" prove the caller's labels are lower-cased as well.
const std::vector<std::string> kLabels{"public", "GPU"};

// Runs a scan that is expected to succeed. A failed scan is recorded by the EXPECT and then yields
// an empty list, so a test that expects no findings still fails instead of passing by accident.
std::vector<Finding> MustScan(const std::string& yaml,
                              const std::vector<std::string>& labels = kLabels) {
  auto r = ScanWorkflow("w.yml", yaml, labels);
  // The error is streamed only when the expectation fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : std::vector<Finding>{};
}

// Keeps order and repeats, so comparing the result also checks how many findings there are and in
// which order triggers were met.
std::vector<std::string> Triggers(const std::vector<Finding>& finds) {
  std::vector<std::string> out;
  for (const auto& f : finds)
    out.push_back(f.Trigger);
  return out;
}

struct TriggerCase {
  std::string name;
  std::string on;  // the workflow's lines before "jobs:"
  // Expected triggers in the order the workflow names them, which may differ from the order of
  // RiskyTriggers.
  std::vector<std::string> hits;
};

// Covers the shapes "on" can take. Only a scalar, the direct scalar items of a list and the direct
// keys of a mapping count as triggers; text nested deeper, such as a branch named workflow_run,
// must not. Matching is exact, so capitals make a different name.
TEST(ScanWorkflowTest, TriggerForms) {
  const std::vector<TriggerCase> cases = {
      {"pull_request only", "on: pull_request", {}},
      {"scalar", "on: workflow_run", {"workflow_run"}},
      {"list", "on: [push, workflow_run]", {"workflow_run"}},
      {"block list", "on:\n  - push\n  - issue_comment", {"issue_comment"}},
      {"mapping", "on:\n  issue_comment:\n    types: [created]", {"issue_comment"}},
      {"mapping keeps document order",
       "on:\n  workflow_run:\n    workflows: [ci]\n  push:\n  pull_request_target:",
       {"workflow_run", "pull_request_target"}},
      {"mapping values are not triggers", "on:\n  push:\n    branches: [workflow_run]", {}},
      {"case matters", "on: [Pull_Request_Target, ISSUE_COMMENT]", {}},
      {"no on key", "name: ci", {}},
      {"empty on", "on:", {}},
      {"quoted key", "\"on\": pull_request_target", {"pull_request_target"}},
      // A YAML 1.1 reader takes on/On/true for booleans; only the text "on" names triggers.
      {"capitalised key", "On: pull_request_target", {}},
      {"true key", "true: pull_request_target", {}},
      {"trigger named twice",
       "on: [issue_comment, issue_comment, workflow_run, issue_comment]",
       {"issue_comment", "workflow_run"}},
      {"nested list items skipped", "on: [[pull_request_target], push]", {}},
      {"alias as the value", "name: &t pull_request_target\non: *t", {"pull_request_target"}},
      {"alias as a list item", "name: &t workflow_run\non: [push, *t]", {"workflow_run"}},
      {"alias to a list", "env: {X: &l [issue_comment]}\non: *l", {"issue_comment"}},
      {"tagged scalar keeps its text", "on: !!str issue_comment", {"issue_comment"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The single job always lands on self-hosted, so there is one finding for each distinct risky
    // trigger and the outcome depends on the "on" part alone. For the empty "on", the null value
    // reads as "", which matches no trigger.
    auto finds = MustScan(c.on + "\njobs:\n  build:\n    runs-on: self-hosted\n");
    EXPECT_EQ(Triggers(finds), c.hits);
    for (const auto& f : finds) {
      EXPECT_EQ(f.File, "w.yml");
      EXPECT_EQ(f.Job, "build");
    }
  }
}

struct JobCase {
  std::string name;
  std::string job;  // the job's mapping body, indented by four spaces
  // Whether the scan must count the job as one that the fleet's runners could pick up.
  bool lands;
};

// Covers the choices in mayLand. "uses", a "group" or an expression lands without any label
// matching; otherwise a label must equal one of the fleet's after trimming and lower-casing, so "
// Public " matches and "publicity" does not. A group wins even beside hosted labels because it is
// looked up first.
TEST(ScanWorkflowTest, RunsOnLabels) {
  const std::vector<JobCase> cases = {
      {"hosted image", "    runs-on: ubuntu-latest\n", false},
      {"hosted list", "    runs-on: [ubuntu-latest, macos-14]\n", false},
      {"self-hosted in a list", "    runs-on: [self-hosted, macOS]\n", true},
      {"self-hosted in capitals", "    runs-on: SELF-HOSTED\n", true},
      {"reserved label with blanks", "    runs-on: \"  Public \"\n", true},
      {"pool label in other case", "    runs-on: gpu\n", true},
      {"label merely containing public", "    runs-on: publicity\n", false},
      {"expression", "    runs-on: ${{ matrix.os }}\n", true},
      {"expression in a list", "    runs-on: [ubuntu-latest, \"${{ inputs.runner }}\"]\n", true},
      {"group", "    runs-on:\n      group: builders\n", true},
      {"group with hosted labels", "    runs-on: {group: g, labels: ubuntu-latest}\n", true},
      {"labels list with pool label", "    runs-on:\n      labels: [linux, Gpu]\n", true},
      {"labels scalar hosted", "    runs-on:\n      labels: ubuntu-latest\n", false},
      {"mapping without labels", "    runs-on: {os: self-hosted}\n", false},
      {"nested list items skipped", "    runs-on: [ubuntu-latest, [self-hosted]]\n", false},
      {"reusable workflow", "    uses: ./.github/workflows/build.yml\n", true},
      {"no runs-on", "    steps: [{run: echo}]\n", false},
      {"runs-on through an alias", "    runs-on: *own\n", true},
      {"labels through an alias", "    runs-on: {labels: *own}\n", true},
      {"label item through an alias", "    runs-on: [ubuntu-latest, *sh]\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The anchors stand above the jobs because YAML needs an anchor before its alias. In the
    // aliased list "linux" comes first and matches nothing, so the walk has to reach the second
    // item to land.
    const std::string yaml =
        "name: &sh self-hosted\n"
        "env: {L: &own [linux, self-hosted]}\n"
        "on: issue_comment\n"
        "jobs:\n"
        "  j:\n" +
        c.job;
    auto finds = MustScan(yaml);
    if (c.lands) {
      EXPECT_THAT(finds, ElementsAre(Finding{"w.yml", "issue_comment", "j"}));
    } else {
      EXPECT_THAT(finds, IsEmpty());
    }
  }
}

// Both jobs carry the text self-hosted, but a job that is a scalar or a list has no "runs-on" key
// to read, so mayLand rejects it at once.
TEST(ScanWorkflowTest, JobThatIsNotAMappingNeverLands) {
  EXPECT_THAT(MustScan("on: issue_comment\njobs:\n  a: self-hosted\n  b: [self-hosted]\n"),
              IsEmpty());
}

TEST(ScanWorkflowTest, JobWrittenAsAnAliasIsJudgedLikeItsAnchor) {
  // Skipping aliased jobs would let a workflow hide a self-hosted job from the scan.
  const std::string yaml =
      "on: workflow_run\n"
      "jobs:\n"
      "  lint: &hosted {runs-on: ubuntu-latest}\n"
      "  build: &mine {runs-on: [self-hosted, linux]}\n"
      "  again: *mine\n"
      "  docs: *hosted\n";
  // Each alias is reported under its own job key, not the anchor's: "again" appears beside
  // "build", while "lint" and "docs" are both hosted and give nothing.
  EXPECT_THAT(MustScan(yaml), ElementsAre(Finding{"w.yml", "workflow_run", "build"},
                                          Finding{"w.yml", "workflow_run", "again"}));
}

// Jobs form the outer loop and triggers the inner one, both in document order and unsorted. Two
// landing jobs times two risky triggers give four findings; "push" and the hosted job add none.
TEST(ScanWorkflowTest, FindingsFollowJobOrderThenTriggerOrder) {
  const std::string yaml =
      "on: [workflow_run, push, pull_request_target]\n"
      "jobs:\n"
      "  z-last-name: {runs-on: self-hosted}\n"
      "  hosted: {runs-on: ubuntu-latest}\n"
      "  a-first-name: {uses: org/repo/.github/workflows/x.yml@main}\n";
  EXPECT_THAT(MustScan(yaml), ElementsAre(Finding{"w.yml", "workflow_run", "z-last-name"},
                                          Finding{"w.yml", "pull_request_target", "z-last-name"},
                                          Finding{"w.yml", "workflow_run", "a-first-name"},
                                          Finding{"w.yml", "pull_request_target", "a-first-name"}));
}

// Only "self-hosted" is built in. "public" counts just when the caller passes it, so with an empty
// label list the same job yields nothing.
TEST(ScanWorkflowTest, OnlyTheGivenLabelsAndSelfHostedCount) {
  const std::string yaml = "on: issue_comment\njobs:\n  j: {runs-on: [public, gpu]}\n";
  EXPECT_THAT(MustScan(yaml, {}), IsEmpty());
  EXPECT_THAT(MustScan(yaml, {"GPU"}), ElementsAre(Finding{"w.yml", "issue_comment", "j"}));
  EXPECT_THAT(MustScan(yaml, {"public"}), ElementsAre(Finding{"w.yml", "issue_comment", "j"}));
}

// Separates documents with nothing to report from documents that are refused. A null document is
// an empty result, and so is a "jobs" value that is not a mapping, but a list or scalar at the top
// level is an error. YAML::Load reads the first document only, so the risky trigger after the
// second "---" is not seen.
TEST(ScanWorkflowTest, DocumentShapes) {
  struct Case {
    std::string name;
    std::string yaml;
  };
  // No findings and no error.
  for (const auto& c : std::vector<Case>{
           {"empty file", ""},
           {"comments only", "# nothing here\n"},
           {"explicit empty document", "---\n...\n"},
           {"jobs absent", "on: issue_comment\n"},
           {"jobs a list", "on: issue_comment\njobs: [{runs-on: self-hosted}]\n"},
           {"no risky trigger", "on: push\njobs: {j: {runs-on: self-hosted}}\n"},
           {"only the first document counts",
            "on: push\njobs: {j: {runs-on: self-hosted}}\n---\non: issue_comment\n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(MustScan(c.yaml), IsEmpty());
  }
  // Not a mapping.
  for (const auto& c : std::vector<Case>{
           {"list", "- on: issue_comment\n"},
           {"scalar", "hello\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = ScanWorkflow(".github/workflows/x.yml", c.yaml, kLabels);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), ".github/workflows/x.yml: workflow is not a mapping");
  }
}

TEST(ScanWorkflowTest, ParseFailuresNameTheFile) {
  for (const std::string yaml : {
           "on: [push\njobs:\n",
           "on: *undefined\n",
           "a: b\n c: d\n  - e\n",
           "jobs: {a: [1, 2}\n",
       }) {
    SCOPED_TRACE(yaml);
    auto r = ScanWorkflow("ci.yml", yaml, kLabels);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), StartsWith("ci.yml: parse workflow: "));
    // The text must be longer than the prefix, so that the parser's own reason follows it.
    EXPECT_GT(r.error().Text().size(), std::string("ci.yml: parse workflow: ").size());
  }
}

// The expected prefix shows that these inputs are stopped by an exception from the parser, before
// scanDocument starts counting steps. Flow lists, flow mappings, compact block lists and indented
// block mappings are each tried because they nest through different syntax.
TEST(ScanWorkflowTest, DeepNestingIsRefusedNotFollowed) {
  for (const std::string& yaml : {
           "on: " + std::string(200000, '['),
           "on: " + std::string(200000, '{'),
           [] {
             std::string s;
             for (int i = 0; i < 100000; ++i)
               s += "- ";
             return s + "x\n";
           }(),
       }) {
    auto r = ScanWorkflow("deep.yml", yaml, kLabels);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), StartsWith("deep.yml: parse workflow: "));
  }
  std::string block;
  // Each key is indented one space more than the one before, which makes 3000 nested mappings. The
  // text grows to about 4.5 million bytes, beyond MaxWorkflowBytes, which ScanWorkflow itself does
  // not check.
  for (int i = 0; i < 3000; ++i)
    block += std::string(i, ' ') + "k:\n";
  auto r = ScanWorkflow("deep.yml", block, kLabels);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), StartsWith("deep.yml: parse workflow: "));
}

// The items of *a8 are lists, and eachText skips items that are not scalars, so each walk over it
// takes nine steps and never reaches the self-hosted labels in a0. Neither job lands, and the
// budget is barely touched.
TEST(ScanWorkflowTest, AliasBombStaysSmall) {
  // Nine levels of nine aliases each would expand to 9^9 nodes if aliases were copied.
  std::string yaml = "x0: &a0 [self-hosted, self-hosted, self-hosted]\n";
  for (int i = 1; i < 9; ++i) {
    yaml.append("x")
        .append(std::to_string(i))
        .append(": &a")
        .append(std::to_string(i))
        .append(" [");
    for (int j = 0; j < 9; ++j)
      yaml.append(j ? ", " : "").append("*a").append(std::to_string(i - 1));
    yaml += "]\n";
  }
  yaml += "on: [issue_comment, *a8]\njobs:\n  j: {runs-on: *a8}\n  k: {runs-on: {labels: *a8}}\n";
  EXPECT_THAT(MustScan(yaml), IsEmpty());
}

// Checks that shared nodes are charged each time they are visited. A job here needs two lookups,
// "uses" and "runs-on", of 8000 keys each, or about 16000 steps. The budget of 4 * 262144 =
// 1048576 steps therefore runs out in the 66th job, and the scan fails rather than return partial
// findings.
TEST(ScanWorkflowTest, AliasesThatMultiplyTheWalkFailTheScan) {
  // One job mapping of 8000 keys, named by 8000 jobs: 64 million key comparisons if walked.
  std::string yaml = "on: issue_comment\nx: &big {";
  for (int i = 0; i < 8000; ++i)
    yaml.append("k").append(std::to_string(i)).append(": 1, ");
  yaml += "}\njobs:\n";
  for (int i = 0; i < 8000; ++i)
    yaml += "  j" + std::to_string(i) + ": *big\n";
  // Keeps the input within the size limit, so the refusal below comes from a file of permitted
  // size.
  ASSERT_LE(yaml.size(), static_cast<size_t>(MaxWorkflowBytes));
  auto r = ScanWorkflow("w.yml", yaml, kLabels);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "w.yml: workflow is too complex to check");

  // A long label repeated through aliases costs its length every time.
  std::string labels = "on: issue_comment\nx: &l \"" + std::string(100000, 'a') + "\"\ny: &ls [";
  for (int i = 0; i < 1000; ++i)
    labels += "*l, ";
  labels += "]\njobs:\n";
  for (int i = 0; i < 1000; ++i)
    labels += "  j" + std::to_string(i) + ": {runs-on: *ls}\n";
  // Each label costs one step plus its 100000 bytes, so the budget runs out at the eleventh label
  // of the first job.
  r = ScanWorkflow("w.yml", labels, kLabels);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "w.yml: workflow is too complex to check");
}

TEST(ScanWorkflowTest, LargeOrdinaryWorkflowPasses) {
  // Close to the size limit, no aliases: every job is looked at once.
  std::string yaml = "on: [push, pull_request_target]\njobs:\n";
  int n = 0;
  // The margin of 200 bytes is larger than one job entry, so the last one added cannot cross the
  // limit.
  while (yaml.size() < static_cast<size_t>(MaxWorkflowBytes) - 200) {
    yaml += "  job" + std::to_string(n) +
            ":\n    runs-on: " + (n % 2 ? "[self-hosted, linux]" : "ubuntu-latest") +
            "\n    steps:\n      - run: make test\n";
    ++n;
  }
  auto finds = MustScan(yaml);
  // Odd-numbered jobs are self-hosted and one trigger is risky, so the count is n / 2 rounded
  // down: with n = 5, jobs 1 and 3 give two findings.
  EXPECT_EQ(finds.size(), static_cast<size_t>(n / 2));
}

TEST(ScanWorkflowTest, BinaryGarbageIsAParseFailureOrNothing) {
  std::string data;
  // 131 is odd, so each run of 256 steps produces every byte value once, zero included.
  for (int i = 0; i < 4096; ++i)
    data += static_cast<char>((i * 131 + 7) % 256);
  auto r = ScanWorkflow("bin.yml", data, kLabels);
  if (!r) {
    // Only the file name is required, since the bytes might fail in parsing or in a later check; a
    // successful scan is accepted too.
    EXPECT_THAT(r.error().Text(), StartsWith("bin.yml: "));
  }
}

// Whatever a workflow file holds, a file the scan cannot read is refused with what to mend in
// it: the file's name, and a line that lies in the file (or just past its end).
TEST(ScanWorkflowTest, EveryFailureSaysWhatToMendInTheFile) {
  const std::string valid =
      "on:\n  pull_request_target:\n    types: [opened]\njobs:\n  build:\n    runs-on: "
      "[self-hosted, gpu]\n    steps:\n      - run: echo \"hi\"\n      - uses: a/b@v1\n"
      "        with: {x: *y, z: &y 1}\n";
  // Mostly characters with a meaning in YAML, so that inserts tend to change the structure. The
  // end is a tab escape followed by the letters a and b.
  const std::string alphabet = "[]{}:-&*!|>'\"#, \n\tab";
  const uint32_t seed = 20261217;
  // The standard fixes the output of mt19937, and the code takes plain remainders instead of a
  // library distribution, so a seed and round reproduce the same input.
  std::mt19937 rng(seed);
  int failures = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string data = valid;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which allows an insert at the end. The added one also
      // keeps the divisor above zero after a cut has emptied the text.
      const size_t at = rng() % (data.size() + 1);
      switch (rng() % 3) {
        case 0:
          data.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 1:
          if (at < data.size()) data.erase(at, 1);
          break;
        default:
          // The position is never beyond the end, so this only cuts off the tail.
          data.resize(at);
      }
    }
    auto r = ScanWorkflow("ci.yml", data, kLabels);
    if (r) continue;
    ++failures;
    // A null pointer means the error is of another type and carries no fix text to check.
    const auto* fault = base::As<detail::workflowFault>(r.error());
    ASSERT_NE(fault, nullptr) << "seed " << seed << ", round " << round << ", input:\n"
                              << data << "\nerror: " << r.error();
    ASSERT_THAT(fault->fix, HasSubstr("ci.yml")) << "seed " << seed << ", input:\n" << data;
    const size_t at = fault->fix.find(" at line ");
    if (at == std::string::npos) continue;
    const long line = std::stol(fault->fix.substr(at + 9));
    const long lines = std::count(data.begin(), data.end(), '\n') + 1;
    ASSERT_GE(line, 1) << "seed " << seed << ", input:\n" << data;
    ASSERT_LE(line, lines + 1) << "seed " << seed << ", input:\n" << data;
  }
  // The edits break the file often enough for the property to say something.
  EXPECT_GT(failures, 100) << "seed " << seed;
}

// The quote and the newline in the job name must come out escaped, so a name taken from a workflow
// cannot end its quotes early or split the message over two lines.
TEST(FindingTest, String) {
  EXPECT_EQ((Finding{".github/workflows/ci.yml", "issue_comment", "bu\"ild\n"}).String(),
            ".github/workflows/ci.yml: job \"bu\\\"ild\\n\" runs on self-hosted runners and is "
            "triggered by issue_comment");
}

TEST(LabelsTest, PublicGoesLast) {
  const std::vector<std::string> base{"linux", "gpu"};
  EXPECT_THAT(Labels(base, false), ElementsAre("linux", "gpu"));
  EXPECT_THAT(Labels(base, true), ElementsAre("linux", "gpu", "public"));
  // With no base labels the public label still stands alone.
  EXPECT_THAT(Labels({}, true), ElementsAre("public"));
}

TEST(SettingsURLTest, ActionsSettingsPage) {
  EXPECT_EQ(SettingsURL("acme/web"), "https://github.com/acme/web/settings/actions");
}

}  // namespace
}  // namespace skeldrin::publicguard
