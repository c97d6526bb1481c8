/*
 * Checks the cross-machine sync offer. should_emit_sync_prompt decides from the sync state, the
 * remind-after time against now, and whether gh is present. build_sync_prompt_block produces the
 * message body, and gh_present probes a gh program on PATH within a time bound.
 * deliver_sync_prompt_to_perch drops the block into an agent's spool only when the offer is due.
 * GhProbeTest writes a shell script as the first gh on PATH to steer the probe.
 */
#include "common/tracked/sync_prompt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/messaging/spool.hpp"
#include "platform/process.hpp"
#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel {
namespace {

TEST(ShouldEmitSyncPrompt, ByStateCooldownAndGh) {
  struct Case {
    SyncState state;
    std::optional<std::string> remind_after;
    std::string now;
    bool with_gh;
  };
  const std::string t = "2026-05-27T00:00:00Z";
  // Unset is always due. RemindLater is due with no remind time, or once now reaches it, and an
  // equal time counts as reached. Enabled, Declined and Failing are never due. Without gh, nothing
  // is ever due.
  const Case cases[] = {
      {SyncState::Unset, std::nullopt, t, true},
      {SyncState::RemindLater, std::nullopt, t, true},
      {SyncState::RemindLater, "2026-05-27T12:00:00Z", "2026-05-27T00:00:00Z", false},
      {SyncState::RemindLater, "2026-05-27T00:00:00Z", "2026-05-27T12:00:00Z", true},
      {SyncState::RemindLater, "2026-05-27T00:00:00Z", "2026-05-27T00:00:00Z", true},
      {SyncState::Enabled, std::nullopt, t, false},
      {SyncState::Declined, std::nullopt, t, false},
      {SyncState::Failing, std::nullopt, t, false},
  };
  for (const auto& c : cases) {
    SyncSettings s;
    s.state = c.state;
    s.remind_after_ts = c.remind_after;
    EXPECT_EQ(should_emit_sync_prompt(s, c.now, true), c.with_gh)
        << sync_state_text(c.state) << " " << c.now;
    EXPECT_FALSE(should_emit_sync_prompt(s, c.now, false)) << sync_state_text(c.state);
  }
}

TEST(BuildSyncPromptBlock, IsTheOfferAsAMessageBody) {
  const std::string& block = build_sync_prompt_block();
  const std::string open = "<vmr-psyche-sync-prompt>\n  <instructions>\n";
  const std::string close = "\n  </instructions>\n</vmr-psyche-sync-prompt>";
  ASSERT_TRUE(block.starts_with(open + "Render an AskUserQuestion offering cross-machine"));
  ASSERT_TRUE(block.ends_with("working on before this prompt." + close));
  // The instruction text between the tags must be exactly 1259 characters, so any change to the
  // wording shows up here.
  EXPECT_EQ(block.size(), open.size() + 1259 + close.size());
  for (const char* text : {"\"Enable now\" \u2014 On selection: run /vmr:psyche-sync-setup",
                           "\"No, never\" \u2014", "\"Remind me in 12h\" \u2014", "marked declined",
                           "12h cooldown", "(`vmr-agent-storage`)"}) {
    EXPECT_NE(block.find(text), std::string::npos) << text;
  }
  // The block is a bare message body, with none of the hook-output wrapper keys.
  EXPECT_EQ(block.find("additionalContext"), std::string::npos);
  EXPECT_EQ(block.find("hookSpecificOutput"), std::string::npos);
}

class GhProbeTest : public test::HomeTest {
 protected:
  void put_gh(const std::string& body) {
    std::filesystem::path bin = scratch.root() / "bin";
    test::write_file(bin / "gh", "#!/bin/sh\n" + body + "\n");
    chmod((bin / "gh").c_str(), 0755);
    scratch.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  }
};

TEST_F(GhProbeTest, PresentUnlessMissingOrFailing) {
  scratch.set_env("PATH", (scratch.root() / "nowhere").string());
  EXPECT_FALSE(gh_present());
  put_gh("echo 'gh version 2.0.0'");
  EXPECT_TRUE(gh_present());
  put_gh("exit 1");
  EXPECT_FALSE(gh_present());
  // Still running at the bound: it is there, only slow; it does not outlive the probe.
  put_gh("echo $$ > \"" + (scratch.root() / "gh.pid").string() + "\"; exec sleep 30");
  EXPECT_TRUE(gh_present());
  auto pid = static_cast<std::uint32_t>(std::stoul(test::read_file(scratch.root() / "gh.pid")));
  (void)test::eventually([&] { return !platform::is_process_alive(pid); });
  EXPECT_FALSE(platform::is_process_alive(pid));
}

TEST_F(GhProbeTest, TheOfferReachesTheAgentsPerchOnlyWhenDue) {
  put_gh("exit 0");
  // An id holding ".." is refused. The delivered row has an empty sender id and exactly the block
  // as its body.
  EXPECT_FALSE(deliver_sync_prompt_to_perch("../pemrose"));
  EXPECT_TRUE(deliver_sync_prompt_to_perch("pemrose"));
  auto rows = peek_all(test::id("pemrose"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().from_id, "");
  EXPECT_EQ(rows->front().body, build_sync_prompt_block());

  SyncSettings declined;
  declined.state = SyncState::Declined;
  ASSERT_TRUE(write_sync_settings(declined));
  // A declined state blocks delivery. So does a failing gh even with default settings, and
  // tarvik's spool is left empty or never created.
  EXPECT_FALSE(deliver_sync_prompt_to_perch("tarvik"));
  put_gh("exit 1");
  ASSERT_TRUE(write_sync_settings(SyncSettings{}));
  EXPECT_FALSE(deliver_sync_prompt_to_perch("tarvik"));
  auto none = peek_all(test::id("tarvik"));
  EXPECT_TRUE(!none || none->empty());
}

}  // namespace
}  // namespace tamsel
