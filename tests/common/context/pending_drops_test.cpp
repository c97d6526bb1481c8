/*
 * Tests append_pending_sections, which looks for .claude/<id>-commune.md and
 * .claude/<id>-signoff.md in a project. Each drop found is added as a "Pending ..." section both
 * to the caller's payload and to the Self's stored live_context.md, and the drop files are left in
 * place. The return value tells whether any section was added. A section reaches the payload only
 * after its stored write has succeeded.
 */
#include "common/context/pending_drops.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/perch/home.hpp"
#include "platform/file_times.hpp"
#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// A project folder that holds the drop files; 2026-05-15T08:00:00Z, written
// in TZ=UTC, is the time of every drop file made here.
class PendingDrops : public test::HomeTest {
 protected:
  void SetUp() override { fs::create_directories(project_); }

  // Drop files are named after the Self id and the kind.
  fs::path drop(const std::string& kind) const {
    return project_ / ".claude" / ("tarvik-" + kind + ".md");
  }
  void put_drop(const std::string& kind, const std::string& body) const {
    write_file(drop(kind), body);
    using namespace std::chrono;
    // The modification time is fixed, since the section header quotes it.
    ASSERT_TRUE(platform::set_modified_time(drop(kind), platform::FileTime(seconds(kWritten))));
  }
  static fs::path live() { return psyche_dir() / "agents" / "tarvik" / "live_context.md"; }
  // Expected section text: a leading newline, then "## label (written <time>)", then the body.
  static std::string section(const std::string& label, const std::string& rest) {
    return "\n## " + label + " (written 2026-05-15T08:00:00+00:00)\n" + rest;
  }

  // Unix seconds matching the time written in section().
  static constexpr std::int64_t kWritten = 1778832000;
  fs::path project_ = scratch.root() / "project";
};

TEST_F(PendingDrops, NothingPendingLeavesEverythingAlone) {
  std::string out = "payload";
  // With no drops, the call returns false, leaves the payload unchanged and creates no stored
  // file.
  EXPECT_FALSE(append_pending_sections(out, project_, "tarvik"));
  EXPECT_EQ(out, "payload");
  EXPECT_FALSE(fs::exists(live()));
}

TEST_F(PendingDrops, ACommuneGoesIntoThePayloadAndTheStoredSliceAndStaysPending) {
  put_drop("commune", "hello");
  std::string out;
  ASSERT_TRUE(append_pending_sections(out, project_, "tarvik"));
  // A body without a trailing newline gets one; "hello" becomes "hello\n".
  EXPECT_EQ(out, section("Pending Commune", "hello\n"));
  EXPECT_EQ(read_file(live()), out);
  EXPECT_TRUE(fs::exists(drop("commune")));
  // The stored slice lives inside a git worktree that the call creates when it is missing.
  EXPECT_TRUE(fs::exists(live().parent_path() / ".git")) << "the agent's worktree is made present";
}

TEST_F(PendingDrops, BothKindsInOrderAfterWhatThePayloadEndsWith) {
  put_drop("commune", "first\n");
  put_drop("signoff", "");
  // An empty signoff body becomes a single "\n".
  const std::string both =
      section("Pending Commune", "first\n") + section("Pending Signoff", "\n");
  struct Case {
    std::string before, after;
  };
  // A newline is put between the payload and the sections only when the payload is non-empty and
  // does not already end in one; each section then starts with its own newline.
  for (const Case& c : {Case{"", both}, Case{"body", "body\n" + both},
                        Case{"body\n", "body\n" + both}, Case{"body\n\n", "body\n\n" + both}}) {
    std::string out = c.before;
    ASSERT_TRUE(append_pending_sections(out, project_, "tarvik"));
    EXPECT_EQ(out, c.after) << "after \"" << c.before << "\"";
  }
  // The drops are never consumed, so four calls store both sections four times.
  EXPECT_EQ(read_file(live()), both + both + both + both)
      << "the stored slice gets each section as it is, once per download";
  EXPECT_TRUE(fs::exists(drop("commune")));
  EXPECT_TRUE(fs::exists(drop("signoff")));
}

TEST_F(PendingDrops, AnExistingSliceKeepsItsContentAtItsHead) {
  write_file(live(), "## Status\nrunning");
  put_drop("signoff", "bye\n");
  std::string out;
  ASSERT_TRUE(append_pending_sections(out, project_, "tarvik"));
  // Existing stored content stays at the head, and sections are appended right after it with no
  // extra separator.
  EXPECT_EQ(read_file(live()), "## Status\nrunning" + section("Pending Signoff", "bye\n"));
  EXPECT_EQ(out.find("Pending Commune"), std::string::npos);
}

TEST_F(PendingDrops, AnUnwritableSliceWarnsPerKindAndKeepsTheSectionOut) {
  // A folder at the live_context.md path makes every stored write fail.
  fs::create_directories(live());  // a folder where the file belongs
  put_drop("commune", "c");
  put_drop("signoff", "s");
  std::string out = "payload";
  testing::internal::CaptureStderr();
  // Both kinds fail, so the call returns false and the payload stays untouched. Each kind gets its
  // own red warning saying the drop file is kept for retry.
  EXPECT_FALSE(append_pending_sections(out, project_, "tarvik"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "payload");
  const std::string warning = "\x1b[31m\u26a0 psyche-download: failed to append pending commune for "
                              "tarvik to " + live().native() + ": ";
  EXPECT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_NE(err.find("pending signoff for tarvik"), std::string::npos) << err;
  EXPECT_NE(err.find(" (drop file retained for retry)\x1b[0m\n"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(drop("commune")));
}

TEST_F(PendingDrops, OnlyRegularUtf8FilesOfAValidIdCount) {
  write_file(scratch.root() / "secret", "not for the store");
  fs::create_directories(project_ / ".claude");
  // A symlink drop and a drop that is not valid UTF-8 are both ignored, so nothing is read through
  // the link or stored.
  fs::create_symlink(scratch.root() / "secret", drop("commune"));
  write_file(drop("signoff"), "\xFF\xFE");
  std::string out;
  EXPECT_FALSE(append_pending_sections(out, project_, "tarvik"));
  EXPECT_FALSE(fs::exists(live()));

  write_file(project_ / ".claude" / "..-commune.md", "x");
  // The id ".." is refused; otherwise agents/.. would resolve the stored file to
  // psyche_dir/live_context.md.
  EXPECT_FALSE(append_pending_sections(out, project_, ".."));
  EXPECT_FALSE(fs::exists(psyche_dir() / "live_context.md"));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace tamsel
