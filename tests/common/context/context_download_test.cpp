/*
 * Checks the context text helpers and the assembly of stored context into one payload.
 * strip_pulse_log, parse_stamp_head, strip_frontmatter and no_context_token are checked on plain
 * strings. The Download fixture writes agent worktree files, the project slice and a pending
 * brief, then compares download_payload with the exact layout: memory format, stored stamp,
 * current line, optional drift directive, body, resolved project context and pending brief.
 * download_payload_for_injection is checked against a shorter form.
 */
#include "common/context/context_download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/context/drift_directive.hpp"
#include "common/context/drift_suppress.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "platform/file_times.hpp"
#include "support/tracked_fixture.hpp"

namespace tamsel::test {
namespace {

TEST(ContextText, StripPulseLogCutsAtTheFirstGenerationHeading) {
  struct Case {
    std::string text, cut;
  };
  // A cut needs a "## Pulse Log (gen…)" heading at the start of a line; without a generation, or
  // mid-line, the heading is kept. Whitespace before the cut, including the multibyte space in the
  // sixth case, collapses so the kept text ends in one newline, which is why a heading on the
  // first line leaves "\n". Empty input stays empty.
  const Case cases[] = {
      {"## Status\nrunning\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
      {"\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n## Pulse Log (gen 5)\n"
       "log content\n",
       "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n"},
      {"## Pulse Log (gen 5)\nlog content\n## Pending Commune (written x)\nhello\n", "\n"},
      {"body \xE3\x80\x80\n \n## Pulse Log (gen2)", "body\n"},
      {"## Pulse Log\nnot a generation\n", "## Pulse Log\nnot a generation\n"},
      {"text ## Pulse Log (gen2)\n", "text ## Pulse Log (gen2)\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_pulse_log(c.text), c.cut) << c.text;
}

TEST(ContextText, StampHeadNeedsMachineProjectAndKeyValueLinesOnly) {
  EXPECT_EQ(parse_stamp_head("---\nmachine: hostA\nproject: alpha\nbranch: main\nhead_sha: "
                             "abcdef1234\nhead_subject: a subject\n---\nbody\n"),
            (Stamp{"hostA", "alpha", "main", "abcdef1234", "a subject"}));
  EXPECT_EQ(parse_stamp_head("---\nmachine: m\nproject: p\n---\nbody\n"),
            (Stamp{"m", "p", {}, {}, {}}));
  // Later keys win: project "old" is replaced by "p". An empty value yields an empty branch rather
  // than none. head_subject loses its outer quotes and unescapes \" and \\, but leaves \n as two
  // characters.
  EXPECT_EQ(parse_stamp_head("---\nmachine: m\n\nproject: old\nproject: p\nother_key: x\n"
                             "head_subject: \"feat: \\\"a\\\" \\\\ \\n\"\nbranch: \n---\n"),
            (Stamp{"m", "p", "", {}, "feat: \"a\" \\ \\n"}))
      << "later keys win, unknown keys and empty lines pass, quotes come off";
  // A lone quote is kept as the value, while a pair of quotes gives an empty string.
  EXPECT_EQ(parse_stamp_head("---\nmachine: \"\nproject: \"\"\n---\n"), (Stamp{"\"", "", {}, {}, {}}));

  std::string eleven = "---\nmachine: m\nproject: p\n";
  for (int i = 0; i < 9; ++i) eleven += "k: v\n";
  eleven += "---\nbody\n";
  // Refused, in order: more than ten lines between fences (machine, project and nine more), a line
  // that is not key-value, no fences, no project, a CRLF fence, a leading space, a capitalised
  // key, and no space after the colon.
  const std::string refused[] = {
      eleven,
      "---\nmachine: m\nproject: p\nrandom prose text\n---\n",
      "# Heading\nbody\n",
      "---\nmachine: m\nproject: p\nno-closing-fence\n",
      "---\nmachine: m\nbranch: b\n---\n",
      "---\r\nmachine: m\nproject: p\n---\n",
      "---\n machine: m\nproject: p\n---\n",
      "---\nMachine: m\nmachine: m\nproject: p\n---\n",
      "---\nmachine:m\nproject: p\n---\n",
  };
  for (const std::string& text : refused) EXPECT_EQ(parse_stamp_head(text), std::nullopt) << text;
}

TEST(ContextText, StripFrontmatterDropsAnyShortHeadBlock) {
  EXPECT_EQ(strip_frontmatter("---\nm: a\nb: c\n---\nbody\n"), "body\n");
  EXPECT_EQ(strip_frontmatter("---\nany prose\n---\n"), "");
  EXPECT_EQ(strip_frontmatter("# heading\nbody"), "# heading\nbody");
  EXPECT_EQ(strip_frontmatter("---\nm: a\nno fence"), "---\nm: a\nno fence");
  // Ten lines plus a blank make eleven between the fences, over the limit, so nothing is stripped.
  // Within the limit the lines need not be key-value, as the prose case above shows.
  std::string eleven = "---\n";
  for (int i = 0; i < 10; ++i) eleven += "l\n";
  eleven += "\n---\nbody";
  EXPECT_EQ(strip_frontmatter(eleven), eleven);
}

TEST(ContextText, NoContextTokenHasTheHyphenForm) {
  EXPECT_EQ(no_context_token("abc"), "NO-CONTEXT:abc (no stored context)");
}

// A Self "tarvik" downloaded from the fixture's repository "work".
class Download : public TrackedTest {
 protected:
  void store(const std::string& name, const std::string& content) const {
    ASSERT_TRUE(ensure_agent_worktree("tarvik"));
    write_file(agent("tarvik") / name, content);
  }
  void store_project(const std::string& content) const {
    ASSERT_TRUE(ensure_project_worktree("work"));
    write_file(project("work") / "tarvik.md", content);
  }
  // The current line for the stamp of where the process stands, with zero commits since and zero
  // unpulled.
  static std::string current() { return current_line(stamp(), 0, 0); }
  // The head block that the current stamp would write, with `branch`.
  std::string head_here(const std::string& branch) const {
    return "---\nmachine: TESTBOX\nproject: work\nbranch: " + branch + "\nhead_sha: " +
           work_head() + "\nhead_subject: work head\n---\n";
  }
};

TEST_F(Download, NothingStoredOrAnInvalidIdGivesNothing) {
  // A path-like or empty id is refused before any file access, so the scratch home is not even
  // created. A valid id with nothing stored also gives nullopt.
  EXPECT_EQ(download_payload("../etc"), std::nullopt);
  EXPECT_EQ(download_payload(""), std::nullopt);
  EXPECT_FALSE(fs::exists(scratch.vmr_home())) << "a refused id touches no file";
  EXPECT_EQ(download_payload("tarvik"), std::nullopt);
  EXPECT_EQ(download_payload_for_injection("tarvik"), std::nullopt);
}

TEST_F(Download, OnlyAMemoryFormat) {
  store("memformat.xml", "<fmt/>");
  // The stored text has no trailing newline, so the closing tag follows it directly; a blank line
  // then separates it from the current line.
  EXPECT_EQ(download_payload("tarvik"), "<memformat>\n<fmt/></memformat>\n\n" + current());
}

TEST_F(Download, EveryBlockInItsPlace) {
  store("memformat.xml", "<fmt/>\n");
  store("live_context.md",
        "---\nmachine: some-machine\nproject: completely-different-project\nbranch: old\n"
        "head_sha: old-sha\nhead_subject: old-subject\n---\n"
        "<!-- vmr:source=direct vmr:routed_at=2026-05-22T18:30:00+00:00 -->\n"
        "# body heading\nbody content");
  store_project("<!-- vmr:source=llm vmr:routed_at=2026-05-22T18:30:00+00:00 -->\n"
                "---\nkept: head\n---\nproject text\n");
  write_file(work_ / ".claude" / "tarvik-commune.md", "pending brief\n");
  using namespace std::chrono;
  ASSERT_TRUE(platform::set_modified_time(work_ / ".claude" / "tarvik-commune.md",
                                          platform::FileTime(seconds(1778832000))));

  // Trace: the stored head becomes a psyche-stamp element and leaves the body, and markers are
  // dropped from both slices. The project slice keeps its own head block. The brief's set
  // modification time becomes the written time in the Pending Commune heading. The stored project
  // differs, so no drift directive appears.
  EXPECT_EQ(download_payload("tarvik"),
            "<memformat>\n<fmt/>\n</memformat>\n\n"
            "<psyche-stamp machine=\"some-machine\" project=\"completely-different-project\" "
            "branch=\"old\" head_sha=\"old-sha\" head_subject=\"old-subject\"/>\n" +
                current() +
                "# body heading\nbody content<project-context-resolved name=\"work\"/>\n"
                "---\nkept: head\n---\nproject text\n"
                "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\npending brief\n");
  // Downloading also appends the pending brief to the stored live context, so the call changes the
  // worktree file.
  EXPECT_TRUE(read_file(agent("tarvik") / "live_context.md").ends_with("\npending brief\n"));
}

TEST_F(Download, AMarkerBeforeTheHeadHidesTheStampButNotTheBody) {
  store("live_context.md",
        "<!-- vmr:source=direct vmr:routed_at=2026-05-22T18:30:00+00:00 -->\n"
        "---\nmachine: m\nproject: p\n---\n<live-context>body marker text</live-context>\n");
  // With the marker first, no psyche-stamp is emitted, yet the head block is still removed from
  // the body that follows the current line.
  EXPECT_EQ(download_payload("tarvik"),
            current() + "<live-context>body marker text</live-context>\n");
}

// Same project on another branch counts as drift, so the directive sits between the current line
// and the body. Suppressing this Self and project pair drops the directive but keeps the stamp
// line. A stored head matching the current one asks nothing.
TEST_F(Download, SameProjectDriftAsksUntilSuppressed) {
  store("live_context.md", head_here("old-branch") + "body\n");
  const std::string stamp_line =
      "<psyche-stamp machine=\"TESTBOX\" project=\"work\" branch=\"old-branch\" head_sha=\"" +
      work_head() + "\" head_subject=\"work head\"/>\n";
  EXPECT_EQ(download_payload("tarvik"),
            stamp_line + current() + std::string(kDriftDirective) + "body\n");

  ASSERT_TRUE(suppress_drift_result("tarvik", "work"));
  EXPECT_EQ(download_payload("tarvik"), stamp_line + current() + "body\n");

  store("live_context.md", head_here("main") + "body\n");
  const std::optional<std::string> same = download_payload("tarvik");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->find("ATTENTION SELF"), std::string::npos) << *same;
}

TEST_F(Download, InjectionDropsThePulseLogAndWhatFollowsIt) {
  store("live_context.md", "## Status\nrunning\n\n## Pulse Log (gen2)\npulse 1\n");
  store_project("project text\n");
  const std::optional<std::string> whole = download_payload("tarvik");
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->find("<project-context-resolved name=\"work\"/>\nproject text\n"),
            std::string::npos);
  // The injection form begins at the current line, drops the project context block and cuts the
  // pulse log from the live body.
  EXPECT_EQ(download_payload_for_injection("tarvik"), current() + "## Status\nrunning\n");
}

}  // namespace
}  // namespace tamsel::test
