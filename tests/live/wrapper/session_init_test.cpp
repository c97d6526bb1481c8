/*
 * Tests emit_inwrapper_boot against the pemrose worktree. After a boot, sessions.log holds only
 * the new session's boot row, and the tracked info file exists. Rows left from an earlier boot are
 * committed to git under a seal commit named for the generation in the status file, or 1 when
 * there is no status.
 */
#include "live/wrapper/session_init.hpp"

#include <gtest/gtest.h>

#include "common/tracked/session_log.hpp"
#include "common/perch/status_file.hpp"
#include "base/text_file.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::wrapper {
namespace {

constexpr const char* kA = "aaaaaaaa-1111-2222-3333-444444444444";
constexpr const char* kB = "bbbbbbbb-1111-2222-3333-444444444444";

class InWrapperBoot : public test::HomeTest {
 protected:
  // No sessions.log at all reads as no rows.
  std::vector<SessionEntry> rows() {
    auto text = read_text_file(*agent_worktree_path("pemrose") / "sessions.log");
    return text ? parse_session_lines(*text) : std::vector<SessionEntry>{};
  }
  // Commit subjects and their patches, so a test can find a seal commit and then the uuids removed
  // in it.
  std::string history() {
    return test::git(*agent_worktree_path("pemrose"), {"log", "--format=%s", "-p"});
  }
};

TEST_F(InWrapperBoot, LeavesTheOneBootRowOfTheNewSession) {
  write_psyche_status(test::id("pemrose"), {1, "pemrose-1", "t"});
  emit_inwrapper_boot(test::id("pemrose"), kA);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].session_uuid, kA);
  EXPECT_EQ(rows()[0].trigger, "boot");
  EXPECT_TRUE(std::filesystem::exists(*tracked_agent_info_path("pemrose")));
}

// The earlier session's row was written under generation 2, yet the seal is named gen 3, the
// status current at the second boot.
TEST_F(InWrapperBoot, SealsTheRowsBeforeUnderTheCurrentGeneration) {
  write_psyche_status(test::id("pemrose"), {2, "pemrose-2", "t"});
  emit_inwrapper_boot(test::id("pemrose"), kA);
  write_psyche_status(test::id("pemrose"), {3, "pemrose-3", "t"});
  emit_inwrapper_boot(test::id("pemrose"), kB);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].session_uuid, kB);
  const std::string log = history();
  const auto seal = log.find("sessions: pemrose seal gen 3");
  ASSERT_NE(seal, std::string::npos) << log;
  // Searching for kA from the seal's position on finds it in the text that follows the seal
  // subject.
  EXPECT_NE(log.find(kA, seal), std::string::npos);
}

// Two boots with no status written, so the second boot seals the first row under the default
// generation.
TEST_F(InWrapperBoot, WithoutAStatusTheSealIsGenerationOne) {
  emit_inwrapper_boot(test::id("pemrose"), kA);
  emit_inwrapper_boot(test::id("pemrose"), kB);
  EXPECT_NE(history().find("sessions: pemrose seal gen 1"), std::string::npos);
}

}  // namespace
}  // namespace tamsel::wrapper
