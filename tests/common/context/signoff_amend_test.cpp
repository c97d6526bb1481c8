/*
 * Tests amend_signoff_result. It appends a stamped "Post-Signoff Amendment" section to an agent's
 * stored live_context.md, writes an epoch to a cursor file, and commits the file together with
 * info.json in the agent's tracked worktree. The fixture prepares the agent "tarvik".
 * section_pattern builds the regex one section must match, taking the front matter from the
 * fixture's working repository. The tests cover how the note and body are trimmed, successive
 * sections, refusals that change nothing, and a missing git.
 */
#include "common/context/signoff_amend.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/tracked/tracked_worktree.hpp"
#include "support/tracked_fixture.hpp"

namespace tamsel::test {
namespace {

// A Self with a perch folder and a stored live slice, amended from the
// working repository of the fixture.
class AmendSignoff : public TrackedTest {
 protected:
  void SetUp() override {
    TrackedTest::SetUp();
    // Only the cursor's folder is made here; the cursor file itself appears only after an
    // amendment succeeds.
    fs::create_directories(cursor().parent_path());
  }
  fs::path live() const { return agent("tarvik") / "live_context.md"; }
  static fs::path cursor() { return tamselery_dir() / "tarvik" / ".last-commune-epoch"; }
  void store(const std::string& content) const {
    // The worktree must exist before live(), which lies inside it, can be written.
    ASSERT_TRUE(ensure_agent_worktree("tarvik"));
    write_file(live(), content);
  }
  std::string log() const { return git(agent("tarvik"), {"log", "--format=%s"}); }

  // One amendment section as it is written from the fixture's repository.
  std::string section_pattern(const std::string& note) const {
    // The stamp is matched as a pattern with a +00:00 offset because the time of writing varies.
    // The parentheses are escaped for the regex, and head_sha is taken from the fixture's work
    // repository.
    return "\n\n## Post-Signoff Amendment \\(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00\\)\n"
           "---\nmachine: TESTBOX\nproject: work\nbranch: main\nhead_sha: " +
           work_head() + "\nhead_subject: work head\n---\n" + note + "\n";
  }
};

TEST_F(AmendSignoff, AppendsAStampedSectionMovesTheCursorAndCommits) {
  const std::string head = "---\nmachine: m\nproject: p\n---\n";
  store(head + "# body\nkept line\n\n  \n");
  auto done = amend_signoff_result("tarvik", "  \n more notes --here \t\n");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(done->amended);

  const std::string text = read_file(live());
  // The body's trailing blank and white-space-only lines are dropped before the section's
  // blank-line separator. The note loses its surrounding white space and keeps the inner spacing,
  // so " more notes --here \t" becomes "more notes --here".
  EXPECT_TRUE(std::regex_match(text, std::regex("---\nmachine: m\nproject: p\n---\n# body\n"
                                                "kept line" +
                                                section_pattern("more notes --here"))))
      << text;

  const std::string epoch = read_file(cursor());
  ASSERT_FALSE(epoch.empty());
  EXPECT_GT(std::stoll(epoch), 0);

  // The commit subject is built from the note's first line after an em dash.
  EXPECT_EQ(git(agent("tarvik"), {"log", "-1", "--format=%s"}),
            "amend-signoff: tarvik live_context \u2014 more notes --here");
  // The commit holds exactly these two files, and info.json now records "work" as the last project
  // name.
  EXPECT_EQ(git(agent("tarvik"), {"show", "--name-only", "--format=", "HEAD"}),
            "info.json\nlive_context.md");
  EXPECT_NE(read_file(agent("tarvik") / "info.json").find("\"last_project_name\":\"work\""),
            std::string::npos);
}

TEST_F(AmendSignoff, EachAmendmentGetsASectionOfItsOwn) {
  store("");
  ASSERT_TRUE(amend_signoff_result("tarvik", "one"));
  ASSERT_TRUE(amend_signoff_result("tarvik", "two\nlines"));
  std::string first = section_pattern("one");
  first.pop_back();  // the next section's blank line replaces the final line feed
  const std::string text = read_file(live());
  // With an empty store, the text starts directly with the first section's blank-line separator.
  EXPECT_TRUE(std::regex_match(text, std::regex(first + section_pattern("two\nlines")))) << text;
  const std::string subjects = log();
  // The log lists the newest subject first, and only the first line of a multi-line note reaches
  // the subject.
  EXPECT_EQ(subjects.substr(0, subjects.find('\n')),
            "amend-signoff: tarvik live_context \u2014 two");
}

TEST_F(AmendSignoff, RefusalsLeaveFileCursorAndStoreUntouched) {
  store("kept\n");
  const std::string before = log();
  struct Case {
    std::string id, message, error;
  };
  // Each refusal returns an exact message: a blank or empty note, an id that is empty, path-like
  // or holds a space, and an agent with no stored context.
  const Case cases[] = {
      {"tarvik", " \n\t\n ", "empty amendment body"},
      {"tarvik", "", "empty amendment body"},
      {"", "note", "INVALID_ID:"},
      {"../tarvik", "note", "INVALID_ID:../tarvik"},
      {"tar vik", "note", "INVALID_ID:tar vik"},
      {"pemrose", "note", "NO-CONTEXT:pemrose (nothing to amend \u2014 no stored context)"},
  };
  for (const Case& c : cases) {
    auto done = amend_signoff_result(c.id, c.message);
    ASSERT_FALSE(done) << c.id;
    EXPECT_EQ(done.error().message, c.error);
  }
  // None of the refusals touched the file, the cursor, the commit log, or the unknown agent's
  // folder.
  EXPECT_EQ(read_file(live()), "kept\n");
  EXPECT_FALSE(fs::exists(cursor()));
  EXPECT_EQ(log(), before);
  EXPECT_FALSE(fs::exists(agent("pemrose") / "live_context.md"));
}

TEST_F(AmendSignoff, WithoutGitTheAmendmentStandsAndWarnsOnce) {
  store("kept\n");
  // PATH points at a folder that does not exist, so git cannot be found and each commit fails.
  scratch.set_env("PATH", (scratch.root() / "no-git-here").string());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(amend_signoff_result("tarvik", "one"));
  ASSERT_TRUE(amend_signoff_result("tarvik", "two"));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string warning = "WARNING: tracked commit failed for tarvik: ";
  const std::size_t first = err.find(warning);
  ASSERT_NE(first, std::string::npos) << err;
  // The warning is printed only for the first failure; the second amendment's failure is silenced.
  EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
  EXPECT_NE(err.find("(payload still on disk; further failures silenced)\n"), std::string::npos);
  const std::string text = read_file(live());
  // Both sections stay on disk even though neither was committed.
  EXPECT_NE(text.find("\n---\none\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n---\ntwo\n")) << text;
}

}  // namespace
}  // namespace tamsel::test
