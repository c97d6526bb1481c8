// The wrapper's echo communes end to end: the cadence gate, the forced
// trigger and the orphan road start the built binary's `_echo-commune`
// over a real transcript, whose model run is the fake `claude`; the briefs
// and the orphan's init_signoff are found in the spools.

#include <gtest/gtest.h>

#include "common/claude/claude_paths.hpp"
#include "common/perch/home.hpp"
#include "common/messaging/spool.hpp"
#include "base/text_file.hpp"
#include "live/wrapper/control_arms.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper/wrapper_dispatcher.hpp"
#include "platform/process.hpp"
#include "support/background.hpp"
#include "support/fake_claude.hpp"
#include "support/git_repo.hpp"
#include "support/perch_tree.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"
#include "support/self_project.hpp"
#include "support/agent_id.hpp"

namespace tamsel::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

class WrapperEcho : public test::HomeTest {
 protected:
  void SetUp() override {
    self_record(kUuid);
    test::write_file(self_ / "ready", "");
    test::write_file(claude_projects_root() / encode_project_path(app_) / (kUuid + ".jsonl"),
                     R"({"type":"user","timestamp":"2030-01-01T00:00:00Z","message":{"content":"work"}})"
                     "\n");
    test::write_file(psyche_ / "ready", "");
    fake.script("stdout", R"({"type":"result","result":"[COMMUNE]\nthe brief\n[/COMMUNE]"})");
    state.session_uuid = "11111111-2222-3333-4444-555555555555";
    state.exe = test::tamsel_binary();
    state.log_path = scratch.root() / "wrapper.log";
  }
  void self_record(const std::string& session, std::optional<std::uint32_t> claude = std::nullopt) {
    test::record_self_in_project(app_, "pemrose", session, claude);
  }
  std::vector<SpoolRow> rows(const fs::path& perch) const {
    return peek_all_at(perch).value_or(std::vector<SpoolRow>{});
  }
  std::string log() const { return read_text_file(state.log_path).value_or(""); }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    const std::string all = log();
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // The detached distillation's brief, once it has reached the psyche.
  bool brief_reached(const fs::path& perch) const {
    return test::eventually([&] {
      for (const SpoolRow& row : rows(perch)) {
        if (row.body.find("the brief") != std::string::npos) return true;
      }
      return false;
    });
  }

  // Every detached child the log names has ended, so nothing writes into
  // the scratch home while it goes.
  void TearDown() override {
    const std::string all = log();
    for (std::size_t at = all.find(" pid="); at != std::string::npos; at = all.find(" pid=", at + 1)) {
      const auto pid = static_cast<std::uint32_t>(std::stoul(all.substr(at + 5)));
      EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(pid); })) << pid;
    }
  }

  fs::path app_ = scratch.root() / "app";
  fs::path self_ = scratch.vmr_home() / "tamselery" / "pemrose";
  fs::path psyche_ = self_ / "nested" / "pemrose-psyche";
  test::FakeClaude fake{scratch, "TAMSEL_ECHO_COMMUNE"};
  WrapperState state{test::id("pemrose")};
};

TEST_F(WrapperEcho, TheCadenceFiresOncePerSentinel) {
  fire_echo_commune_if_due(state);
  EXPECT_EQ(state.next_pulse_override, std::nullopt);

  test::write_file(psyche_ / ".more-done", "");
  fire_echo_commune_if_due(state);  // fresh: the next pulse comes when the window closes
  ASSERT_TRUE(state.next_pulse_override);
  EXPECT_GE(*state.next_pulse_override, 60u);
  EXPECT_LE(*state.next_pulse_override, 900u);
  EXPECT_EQ(count("[ECHO-FIRE]"), 0u);

  state.next_pulse_override.reset();
  test::write_file(scratch.vmr_home() / "tamselery" / "pemrose-psyche" / ".more-done", "");
  fire_echo_commune_if_due(state, 0s);
  EXPECT_FALSE(fs::exists(psyche_ / ".more-done"));
  EXPECT_FALSE(fs::exists(scratch.vmr_home() / "tamselery" / "pemrose-psyche" / ".more-done"));
  EXPECT_EQ(state.next_pulse_override, std::nullopt);
  EXPECT_EQ(count("] [ECHO-FIRE] spawned _echo-commune " + kUuid + " pemrose pemrose-psyche pid="), 1u)
      << log();
  ASSERT_TRUE(brief_reached(psyche_));
  EXPECT_TRUE(test::eventually([&] { return fs::exists(fake.run_dir(1) / "done"); }));
  EXPECT_EQ(fake.args(1).at(2), "haiku");
  EXPECT_EQ(fake.env(1), "TAMSEL_ECHO_COMMUNE=1\n");

  fire_echo_commune_if_due(state, 0s);  // the sentinel is gone: nothing more
  EXPECT_EQ(count("[ECHO-FIRE] spawned"), 1u);
}

TEST_F(WrapperEcho, ASessionIdOfAnotherShapeNeverReachesTheChild) {
  self_record("../../etc/passwd");
  test::write_file(psyche_ / ".more-done", "");
  fire_echo_commune_if_due(state, 0s);
  EXPECT_FALSE(fs::exists(psyche_ / ".more-done"));
  EXPECT_EQ(count("] [ECHO-FIRE] cadence: Self session id is not a Claude session id; skipping "
                  "echo-commune\n"),
            1u)
      << log();
  EXPECT_EQ(count("spawned"), 0u);
}

TEST_F(WrapperEcho, ATriggerFromTheSelfFiresAtOnceWhateverTheSentinel) {
  test::write_file(psyche_ / ".more-done", "");
  WrapperDispatcher dispatcher(state);
  const std::string trigger = "<EVENT type=\"msg\" from=\"pemrose\">FIRE_ECHO_COMMUNE_NOW prior_session=" +
                              kUuid + " forward_to_self=true source=clear</EVENT>\n";
  EXPECT_TRUE(handle_fire_echo_commune_arm(dispatcher, trigger, "pemrose"));
  EXPECT_EQ(count("] [FIRE-EC] spawning _echo-commune --force prior_session=" + kUuid +
                  " forward_to_self=true source=clear\n"),
            1u)
      << log();
  EXPECT_EQ(count("] [ECHO-FIRE] spawned _echo-commune --force --forward-to-self " + kUuid), 1u);
  EXPECT_TRUE(fs::exists(psyche_ / ".more-done"));
  EXPECT_EQ(state.next_pulse_override, std::nullopt);
  EXPECT_TRUE(brief_reached(psyche_));
  EXPECT_TRUE(brief_reached(self_));
}

TEST_F(WrapperEcho, AnOrphanedSelfGetsOneForcedEchoCommuneThenTheSignoff) {
  fs::remove(self_ / "ready");
  EXPECT_TRUE(check_orphan(state, [] {}));
  // The distillation ran to its end before the check went on.
  EXPECT_EQ(fake.runs(), 1);
  EXPECT_TRUE(fs::exists(fake.run_dir(1) / "done"));
  const std::vector<SpoolRow> spooled = rows(psyche_);
  ASSERT_EQ(spooled.size(), 2u);
  EXPECT_NE(spooled[0].body.find("the brief"), std::string::npos);
  EXPECT_EQ(spooled[1].from_id, "");
  EXPECT_TRUE(spooled[1].body.starts_with("<EVENT type=\"init_signoff\" timestamp=\"")) << spooled[1].body;
  EXPECT_EQ(rows(self_).size(), 0u);  // the brief was not forwarded to the Self

  const std::string text = log();
  std::size_t at = 0;
  for (const char* line :
       {"] [ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)\n",
        "] [ECHO-FIRE] orphan-path: exit=0 stdout_bytes=",
        "] Self parent session is gone (orphan detected via parent_pid), entering grace period before "
        "INIT_SIGNOFF\n",
        "] Self parent confirmed gone after grace period, delivering INIT_SIGNOFF\n"}) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
  }
}

TEST_F(WrapperEcho, ASelfBackWithinTheGraceLeavesNoSignoff) {
  const test::AsClaudeCode session;  // the Self comes back with this process
  fs::remove(self_ / "ready");
  self_record("");  // no session: no distillation either
  EXPECT_FALSE(check_orphan(state, [&] {
    self_record(kUuid, platform::current_pid());
    test::write_file(self_ / "ready", "");
  }));
  EXPECT_EQ(fake.runs(), 0);
  EXPECT_TRUE(rows(psyche_).empty());
  EXPECT_EQ(count("] [ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune\n"), 1u);
  EXPECT_EQ(count("] Self parent recovered during grace period, continuing normally\n"), 1u);

  // While it lives, nothing at all.
  fs::remove(state.log_path);
  EXPECT_FALSE(check_orphan(state, [] { FAIL() << "no grace for a living Self"; }));
  EXPECT_EQ(log(), "");

  // Gone for good, with the psyche offline too: nothing is delivered.
  fs::remove(self_ / "ready");
  fs::remove(psyche_ / "ready");
  self_record("");
  EXPECT_TRUE(check_orphan(state, [] {}));
  EXPECT_TRUE(rows(psyche_).empty());
}

}  // namespace
}  // namespace tamsel::wrapper
