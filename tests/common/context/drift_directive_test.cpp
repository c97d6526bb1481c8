/*
 * Checks the fixed drift directive and its helpers. current_line renders a stamp plus two commit
 * counts as one current element. project_moved_on reports drift only when a stored stamp names the
 * same project at another branch, head or machine. append_current_block computes the stamp where
 * the process stands and appends its line with counts taken from git. append_drift_directive
 * appends the directive only when drift exists and the Self and project pair is not suppressed.
 */
#include "common/context/drift_directive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/context/drift_suppress.hpp"
#include "support/tracked_fixture.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

TEST(DriftDirective, IsOneCommentOfTwelveLinesOfferingThreeAnswers) {
  EXPECT_EQ(kDriftDirective.size(), 472u);
  EXPECT_EQ(std::count(kDriftDirective.begin(), kDriftDirective.end(), '\n'), 12);
  EXPECT_TRUE(kDriftDirective.starts_with("<!-- ATTENTION SELF:"));
  EXPECT_TRUE(kDriftDirective.ends_with("\n-->\n"));
  // These three answer lines must appear, and no "Peek" option may.
  for (const char* item : {"    - \"Observe new commits\"\n", "    - \"Skip for now\"\n",
                           "    - \"Don't ask again\"\n"}) {
    EXPECT_NE(kDriftDirective.find(item), std::string_view::npos) << item;
  }
  EXPECT_EQ(kDriftDirective.find("- \"Peek"), std::string_view::npos);
}

TEST(DriftDirective, CurrentLineCarriesTheStampAndBothCounts) {
  EXPECT_EQ(current_line(Stamp{"m", "p", {}, {}, {}}, 0, 0),
            "<current machine=\"m\" project=\"p\" commits_since=\"0\" commits_unpulled=\"0\"/>\n");
  // Absent optional fields are omitted, values are XML-escaped, and counts print as unsigned
  // 64-bit numbers up to the largest value.
  EXPECT_EQ(current_line(Stamp{"m", "a\"b", "main", "abc", "x<y"}, 12, 18446744073709551615u),
            "<current machine=\"m\" project=\"a&quot;b\" branch=\"main\" head_sha=\"abc\" "
            "head_subject=\"x&lt;y\" commits_since=\"12\" "
            "commits_unpulled=\"18446744073709551615\"/>\n");
}

TEST(DriftDirective, MovedOnOnlyInTheSameProjectAndOnlyByBranchHeadOrMachine) {
  const Stamp current{"m", "p", "main", "abc", "subject"};
  struct Case {
    const char* what;
    std::optional<Stamp> stored;
    bool moved;
  };
  // The project compares case-sensitively, so "P" is another project and no drift. A differing
  // subject alone is ignored, and a head absent on one side only counts as moved.
  const Case cases[] = {
      {"no stored stamp", std::nullopt, false},
      {"all equal", current, false},
      {"only the subject differs", Stamp{"m", "p", "main", "abc", "older"}, false},
      {"another project", Stamp{"m", "q", "old", "0ld", "s"}, false},
      {"project differs in case", Stamp{"m", "P", "old", "abc", "s"}, false},
      {"another branch", Stamp{"m", "p", "old", "abc", "subject"}, true},
      {"another head", Stamp{"m", "p", "main", "def", "subject"}, true},
      {"another machine", Stamp{"n", "p", "main", "abc", "subject"}, true},
      {"head absent on one side", Stamp{"m", "p", "main", {}, "subject"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(project_moved_on(c.stored, current), c.moved) << c.what;

  const Stamp outside{"m", "p", {}, {}, {}};
  // An empty branch is present and so differs from an absent one; an extra subject alone does not.
  EXPECT_TRUE(project_moved_on(Stamp{"m", "p", "", {}, {}}, outside))
      << "an empty branch is present, and differs from none";
  EXPECT_FALSE(project_moved_on(Stamp{"m", "p", {}, {}, "s"}, outside));
}

using DriftInRepo = test::TrackedTest;

TEST_F(DriftInRepo, CountsCommitsSinceTheStoredHeadAndZeroForAnUnknownOne) {
  const std::string first = work_head();
  test::commit_file(work_, "a.txt", "a", "second");
  test::commit_file(work_, "b.txt", "b", "third");

  std::string out = "before\n";
  // Without a stored stamp both counts are zero, and the returned stamp is the one for where the
  // process stands.
  const Stamp current = append_current_block(out, std::nullopt);
  EXPECT_EQ(current, stamp());
  EXPECT_EQ(out, "before\n" + current_line(current, 0, 0));

  struct Case {
    std::string sha;
    std::string since;
  };
  // commits_since counts from the stored head to the current one, so the first commit is two
  // behind after two new commits. A sha not in the repository, or not hex, gives 0 instead of
  // failing.
  for (const Case& c : {Case{first, "2"}, Case{"0000000000", "0"}, Case{"not-hex", "0"}}) {
    std::string line;
    append_current_block(line, Stamp{"m", "work", "main", c.sha, {}});
    EXPECT_NE(line.find(" commits_since=\"" + c.since + "\""), std::string::npos) << line;
  }
}

// Two commits are pushed from a clone and only fetched into work, so the upstream branch is two
// ahead of the local one.
TEST_F(DriftInRepo, CountsUpstreamCommitsNotPulledYet) {
  const fs::path bare = scratch.root() / "origin.git";
  const fs::path other = scratch.root() / "other";
  test::init_bare(bare);
  test::git(work_, {"remote", "add", "origin", bare.string()});
  test::git(work_, {"push", "-q", "-u", "origin", "main"});
  test::git(scratch.root(), {"clone", "-q", "-b", "main", bare.string(), other.string()});
  test::commit_file(other, "up.txt", "up", "upstream one");
  test::commit_file(other, "up2.txt", "up", "upstream two");
  test::git(other, {"push", "-q", "origin", "main"});
  test::git(work_, {"fetch", "-q", "origin"});

  std::string out;
  append_current_block(out, std::nullopt);
  EXPECT_NE(out.find(" commits_unpulled=\"2\"/>\n"), std::string::npos) << out;
}

// The stored branch and head differ within the same project, so the directive follows the current
// line. Suppression is keyed on the Self and project pair, so "pemrose" is still asked.
TEST_F(DriftInRepo, DirectiveFollowsDriftUntilThePairIsSuppressed) {
  const Stamp stored{"TESTBOX", "work", "old-branch", "0000000000", "stale subject"};
  std::string out;
  const Stamp current = append_current_block(out, stored);
  ASSERT_EQ(current.project, "work");
  append_drift_directive(out, "tarvik", stored, current);
  EXPECT_EQ(out, current_line(current, 0, 0) + std::string(kDriftDirective));

  ASSERT_TRUE(suppress_drift_result("tarvik", "work"));
  std::string again;
  append_drift_directive(again, "tarvik", stored, current);
  EXPECT_EQ(again, "");
  append_drift_directive(again, "pemrose", stored, current);
  EXPECT_EQ(again, kDriftDirective) << "another Self still gets the question";
}

// Neither an unchanged stamp nor another project's stamp adds a directive, and the suppressions
// folder is never created.
TEST_F(DriftInRepo, NoDriftProbeTouchesNoSuppressionFile) {
  std::string out;
  const Stamp current = append_current_block(out, std::nullopt);
  append_drift_directive(out, "tarvik", current, current);
  append_drift_directive(out, "tarvik", Stamp{"x", "elsewhere", "b", "c", {}}, current);
  EXPECT_EQ(out, current_line(current, 0, 0));
  EXPECT_FALSE(fs::exists(scratch.vmr_home() / "suppressions"));
}

}  // namespace
}  // namespace tamsel
