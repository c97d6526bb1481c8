/*
 * Covers the step after a psyche spawns and the moving aside of agent logs.
 * emit_boot_trigger_after_spawn reads the psyche's published wrapper state and writes a single
 * "boot" row to the agent's tracked sessions.log, sealing the older rows into git history first;
 * with no published session it writes nothing and warns. relocate_log_file copies a log into a
 * folder and truncates the source in place. Each test captures stderr from SetUp, and err() ends
 * that capture once so both the test and TearDown can call it.
 */
#include "live/boot_trigger.hpp"

#include <gtest/gtest.h>

#include "common/tracked/session_log.hpp"
#include "common/perch/status_file.hpp"
#include "base/text_file.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "support/file_facts.hpp"
#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUuid = "abc12345-aaaa-bbbb-cccc-deadbeef1234";

class BootTrigger : public test::HomeTest {
 protected:
  void SetUp() override { testing::internal::CaptureStderr(); }
  void TearDown() override { (void)err(); }
  // GetCapturedStderr may end a capture only once, so the first call keeps the text and every
  // later call returns the kept copy; TearDown calls it so a capture a test never read still
  // stops.
  std::string err() {
    if (!capturing_) return stderr_;
    capturing_ = false;
    return stderr_ = testing::internal::GetCapturedStderr();
  }
  // A missing sessions.log reads as no rows, so emptiness checks need no existence check first.
  std::vector<SessionEntry> rows() {
    auto text = read_text_file(*agent_worktree_path("pemrose") / "sessions.log");
    return text ? parse_session_lines(*text) : std::vector<SessionEntry>{};
  }
  bool capturing_ = true;
  std::string stderr_;
};

TEST_F(BootTrigger, TheNewSessionsBootRowFollowsTheSealOfTheOldRows) {
  write_psyche_status(test::id("pemrose"),
                      {3, "pemrose-psyche-3-00-00", "2026-05-20T08:00:00-07:00"});
  ASSERT_TRUE(append_session_entry("pemrose", "old-session", "pulse"));
  // The published session is what becomes the boot row's session id, at generation 3 to match the
  // status written above.
  ASSERT_TRUE(wrapper::write_wrapper_state(test::id("pemrose-psyche"), {kUuid, 3, 0, false}));

  emit_boot_trigger_after_spawn(test::id("pemrose"), test::id("pemrose-psyche"));

  // The old "pulse" row is gone from the file but must survive in git history under the seal
  // commit for generation 3.
  const auto now = rows();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].session_uuid, kUuid);
  EXPECT_EQ(now[0].trigger, "boot");
  const std::string history = test::git(*agent_worktree_path("pemrose"), {"log", "--format=%s", "-p"});
  EXPECT_NE(history.find("sessions: pemrose seal gen 3"), std::string::npos) << history;
  EXPECT_NE(history.find("old-session"), std::string::npos);
  EXPECT_TRUE(fs::exists(*tracked_agent_info_path("pemrose")));
  EXPECT_NE(err().find("wrapper-state read: "), std::string::npos);
}

TEST_F(BootTrigger, WithoutAPublishedSessionNoRowIsWritten) {
  emit_boot_trigger_after_spawn(test::id("pemrose"), test::id("pemrose-psyche"),
                                {2, std::chrono::milliseconds(1)});
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(fs::exists(*tracked_agent_info_path("pemrose")));
  EXPECT_NE(err().find("WARNING: wrapper-state.json missing or empty session_uuid for pemrose"),
            std::string::npos);
}

// A moved log is copied to dst/agent.log and the source is left in place, truncated to zero bytes.
TEST_F(BootTrigger, ALogMovesAsideAndStaysInPlaceEmpty) {
  const fs::path src = scratch.root() / "agent.log";
  const fs::path dst = scratch.root() / "dst";
  test::write_file(src, "test log content\nline two\n");
  relocate_log_file(src, dst, "agent.log");
  EXPECT_EQ(test::content(dst / "agent.log"), "test log content\nline two\n");
  EXPECT_TRUE(fs::exists(src));
  EXPECT_EQ(fs::file_size(src), 0u);

  // An empty or missing source, or a link, changes nothing.
  relocate_log_file(src, scratch.root() / "from_empty", "agent.log");
  relocate_log_file(scratch.root() / "missing.log", scratch.root() / "dst_missing", "missing.log");
  test::write_file(scratch.root() / "real.log", "x\n");
  fs::create_symlink(scratch.root() / "real.log", scratch.root() / "link.log");
  relocate_log_file(scratch.root() / "link.log", scratch.root() / "from_link", "link.log");
  // None of these calls may even create its destination folder, and the link's target keeps its
  // content.
  for (const char* made : {"from_empty", "dst_missing", "from_link"}) {
    EXPECT_FALSE(fs::exists(scratch.root() / made)) << made;
  }
  EXPECT_EQ(test::content(scratch.root() / "real.log"), "x\n");
}

}  // namespace
}  // namespace tamsel
