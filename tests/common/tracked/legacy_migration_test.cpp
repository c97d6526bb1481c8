/*
 * Tests the move from the flat tracked layout to per-agent worktrees. ensure_seed moves name.log,
 * name.md and name-memformat.xml into each agent's folder as daemon.log, live_context.md and
 * memformat.xml, commits them on that agent's branch and reports the agent count on stderr. It
 * also covers picking up flat files that appear after set-up, the one-time removal of a .git
 * folder in the tracked folder, and synthesize_tracked_info, which writes an agent's info.json
 * once from its perch record.
 */
#include "common/tracked/legacy_migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/tracked/tracked_seed.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "support/tracked_fixture.hpp"

namespace tamsel::test {
namespace {

using LegacyMigration = TrackedTest;

// Subject line of the newest commit in a worktree.
std::string last_subject(const fs::path& dir) { return git(dir, {"log", "-1", "--format=%s"}); }

TEST_F(LegacyMigration, FlatLayoutMigratesOnceAtSetUp) {
  write_file(tracked() / "pem.log", "daemon\n");
  write_file(tracked() / "pem.md", "context\n");
  write_file(tracked() / "pem-memformat.xml", "<m/>\n");
  write_file(tracked() / "solo.md", "only context\n");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_seed());
  const std::string err = testing::internal::GetCapturedStderr();
  // The count is per agent, not per file: pem and solo.
  EXPECT_EQ(err, "migrated 2 agents to forked layout\n");

  EXPECT_EQ(read_file(agent("pem") / "daemon.log"), "daemon\n");
  EXPECT_EQ(read_file(agent("pem") / "live_context.md"), "context\n");
  EXPECT_EQ(read_file(agent("pem") / "memformat.xml"), "<m/>\n");
  for (const char* flat : {"pem.log", "pem.md", "pem-memformat.xml", "solo.md"}) {
    EXPECT_FALSE(fs::exists(tracked() / flat)) << flat;
  }
  EXPECT_EQ(last_subject(agent("pem")), "migrate: pem \u2014 import legacy flat layout");
  // The migration commit also adds a synthesized info.json beside the moved files.
  EXPECT_EQ(git(agent("pem"), {"show", "--name-only", "--format=", "HEAD"}),
            "daemon.log\ninfo.json\nlive_context.md\nmemformat.xml");
  EXPECT_EQ(git(agent("solo"), {"show", "--name-only", "--format=", "HEAD"}),
            "info.json\nlive_context.md");
  // solo's branch holds two commits: the migration and one before it.
  EXPECT_EQ(git(seed(), {"rev-list", "--count", "a-solo"}), "2");

  testing::internal::CaptureStderr();
  // A second set-up finds nothing flat and prints nothing, and pem's branch gains no commit.
  ASSERT_TRUE(ensure_seed());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(git(seed(), {"rev-list", "--count", "a-pem"}), "2");
}

TEST_F(LegacyMigration, LateFlatFileIsRecoveredAndOthersAreLeftAlone) {
  ASSERT_TRUE(ensure_seed());
  // None of these names is migrated; a run that finds nothing returns zero and creates no agents
  // folder.
  for (const char* other :
       {"foo bar.log", "seed.log", "agents.md", "projects.log", "x.txt", ".md", "pem.MD"}) {
    write_file(tracked() / other, "stay");
  }
  EXPECT_EQ(migrate_legacy(true).value_or(99), 0u);
  EXPECT_FALSE(fs::exists(tracked() / "agents"));

  // A flat file written after the seed exists is picked up by the next set-up and committed with
  // the orphan-recovery subject.
  write_file(tracked() / "late.log", "late\n");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_seed());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(last_subject(agent("late")),
            "migrate: late \u2014 import legacy flat layout (orphan recovery)");
  EXPECT_EQ(read_file(agent("late") / "daemon.log"), "late\n");
  EXPECT_TRUE(fs::exists(tracked() / "foo bar.log"));
  EXPECT_TRUE(fs::exists(tracked() / "seed.log"));
}

TEST_F(LegacyMigration, GhostGitIsRemovedOnce) {
  // A .git folder directly in the tracked folder is removed and reported once; the second run is
  // silent.
  fs::create_directories(tracked() / ".git" / "objects");
  testing::internal::CaptureStderr();
  EXPECT_EQ(migrate_legacy(false).value_or(99), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tracked: removed Phase 23-era ghost .git/ at " + (tracked() / ".git").string() + "\n");
  EXPECT_FALSE(fs::exists(tracked() / ".git"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(migrate_legacy(false).value_or(99), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LegacyMigration, SynthesizedRecordComesFromThePerchRecord) {
  const fs::path perch = scratch.vmr_home() / "tamselery" / "pem" / "info.json";
  // The history mixes a bare name, a full entry, an entry missing fields, a number and another
  // bare name; only the full entry and the bare names survive.
  write_file(
      perch,
      R"({"project_history":["a",{"name":"b","branch":"dev","first_seen":"f","last_seen":"l"},)"
      R"({"name":"half"},7,"c"]})");
  struct timespec times[2] = {{1779264000, 0}, {1779264000, 0}};  // 2026-05-20T08:00:00Z
  // The perch record's mtime supplies the start time, the machine history times and the times of
  // new entries.
  ASSERT_EQ(utimensat(AT_FDCWD, perch.c_str(), times, 0), 0);
  ASSERT_TRUE(ensure_agent_worktree("pem"));
  ASSERT_TRUE(synthesize_tracked_info("pem"));
  const std::string t = "2026-05-20T08:00:00Z";
  // Bare names become entries with an empty branch and the mtime as both times, while the full
  // entry is kept as it is. The first surviving name becomes last_project_name, written before the
  // histories.
  EXPECT_EQ(read_file(agent("pem") / "info.json"),
            R"({"agent_id":"pem","last_started":")" + t +
                R"(","last_machine_name":"TESTBOX","last_project_name":"a",)"
                R"("machine_history":[{"name":"TESTBOX","first_seen":")" +
                t + R"(","last_seen":")" + t +
                R"("}],"project_history":[{"name":"a","branch":"",)"
                R"("first_seen":")" +
                t + R"(","last_seen":")" + t +
                R"("},{"name":"b","branch":"dev","first_seen":"f","last_seen":"l"},)"
                R"({"name":"c","branch":"","first_seen":")" +
                t + R"(","last_seen":")" + t + R"("}]})");

  // Written once: a second synthesis leaves the file as it is.
  const auto mtime = fs::last_write_time(agent("pem") / "info.json");
  const std::string before = read_file(agent("pem") / "info.json");
  // An existing info.json is not rewritten, and the call reports false.
  EXPECT_FALSE(synthesize_tracked_info("pem"));
  EXPECT_EQ(read_file(agent("pem") / "info.json"), before);
  EXPECT_EQ(fs::last_write_time(agent("pem") / "info.json"), mtime);
}

TEST_F(LegacyMigration, SynthesizedRecordWithoutPerchRecord) {
  ASSERT_TRUE(ensure_agent_worktree("nobody"));
  // Without a perch record there is no last_project_name and the project history is empty;
  // last_started is not an empty string, and the machine still gets a history entry.
  ASSERT_TRUE(synthesize_tracked_info("nobody"));
  const std::string text = read_file(agent("nobody") / "info.json");
  EXPECT_EQ(text.find("last_project_name"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("project_history":[]})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("machine_history":[{"name":"TESTBOX",)"), std::string::npos) << text;
  EXPECT_EQ(text.find(R"("last_started":"")"), std::string::npos) << text;
}

}  // namespace
}  // namespace tamsel::test
