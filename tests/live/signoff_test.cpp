/*
 * Tests signoff_result, which ends a Self's session. When the psyche can be reached, it spools an
 * init_signoff event there and moves a cursor. It routes any final message into the live and
 * project context slices and removes the Self's ready file. It also ends the recorded listener,
 * writes a sessions row, and sweeps the Self's orphaned workers. The Signoff fixture builds a
 * repository "app", a Self perch "agent" whose record names that folder, and a nested psyche
 * perch; sign_off captures stderr and expects success. slice_state_label and parse_has_psyche are
 * checked on their own.
 */
#include "live/signoff.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <fstream>
#include <string>

#include "common/perch/home.hpp"
#include "base/json_strict.hpp"
#include "common/context/precedence_marker.hpp"
#include "common/messaging/spool.hpp"
#include "common/perch/types.hpp"
#include "platform/process.hpp"
#include "support/tracked_fixture.hpp"
#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/perch_tree.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::git;
using test::make_perch;
using test::TestPerch;
using test::read_file;
using test::write_file;

// One attempt with no wait, so an unreachable psyche fails at once.
constexpr wrapper::RetryPlan kNoWait{1, std::chrono::milliseconds(0)};
const SignoffOptions kQuick{kNoWait};

// The Self "agent" working in the repository "app", with an online flat perch
// and, unless a test removes it, a reachable psyche perch.
class Signoff : public test::TrackedTest {
 protected:
  void SetUp() override {
    TrackedTest::SetUp();
    app_ = scratch.root() / "app";
    test::init_repo(app_);
    self_perch(TestPerch{}.with_pid("0").with_state("live"));
    make_perch(psyche(), TestPerch{}.with_state("psyche"));
  }

  void self_perch(TestPerch spec) {
    make_perch(self(), spec);
    // The record's cwd names the Self's project.
    std::string record = read_file(self() / "info.json");
    // Drops the record's closing brace so cwd can be appended; this relies on info.json ending in
    // exactly "}".
    record.pop_back();
    write_file(self() / "info.json", record + ",\"cwd\":" + json::dump_compact(app_.string()) + "}");
  }
  fs::path self() const { return tamselery_dir() / "agent"; }
  fs::path psyche() const { return self() / "nested" / "agent-psyche"; }
  // The cursor file holds an epoch, which must be positive once the psyche has been told.
  fs::path cursor() const { return self() / ".last-commune-epoch"; }

  std::vector<SpoolRow> psyche_spool() const {
    auto rows = peek_all_at(psyche());
    return rows ? *rows : std::vector<SpoolRow>{};
  }

  // Runs the signoff with its stderr captured into err_.
  SignoffOutcome sign_off(bool has_psyche, const std::optional<std::string>& message) {
    testing::internal::CaptureStderr();
    auto outcome = signoff_result("agent", has_psyche, message, kQuick);
    err_ = testing::internal::GetCapturedStderr();
    // EXPECT rather than ASSERT, so the test goes on with a default outcome.
    EXPECT_TRUE(outcome);
    return outcome.value_or(SignoffOutcome{});
  }

  fs::path app_;
  std::string err_;
};

TEST_F(Signoff, AReachablePsycheGetsTheEnvelopeAndTheCursorMoves) {
  EXPECT_EQ(sign_off(true, std::nullopt), (SignoffOutcome{true, true}));

  const auto rows = psyche_spool();
  ASSERT_EQ(rows.size(), 1u) << "no listener: the envelope waits in the psyche's spool";
  // The envelope is spooled with an empty sender id.
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_TRUE(rows[0].body.starts_with("<EVENT type=\"init_signoff\" timestamp=\"")) << rows[0].body;
  // With no message, the event carries no FINAL COMMUNE part.
  EXPECT_EQ(rows[0].body.find("FINAL COMMUNE:"), std::string::npos);
  EXPECT_GT(std::stoll(read_file(cursor())), 0);
  EXPECT_FALSE(fs::exists(agent("agent") / "live_context.md")) << "no message, no route";

  // The Self's ready file is gone but its record stays.
  EXPECT_FALSE(fs::exists(self() / "ready"));
  EXPECT_TRUE(fs::exists(self() / "info.json"));
  EXPECT_TRUE(fs::exists(psyche() / "ready")) << "the psyche's wrapper ends its own generation";
}

TEST_F(Signoff, WithoutAReachablePsycheOnlyTheSelfStops) {
  // The first pass names no psyche; the second names one whose ready file was removed, so it
  // cannot be reached either. Either way the message "dropped" is written nowhere and the second
  // outcome flag follows has_psyche.
  for (bool has_psyche : {false, true}) {
    if (has_psyche) fs::remove(psyche() / "ready");
    // Recreated on each pass because every signoff removes it.
    std::ofstream(self() / "ready") << "";
    EXPECT_EQ(sign_off(has_psyche, "dropped"), (SignoffOutcome{true, has_psyche}));
    EXPECT_TRUE(psyche_spool().empty());
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_FALSE(fs::exists(agent("agent") / "live_context.md"));
    EXPECT_FALSE(fs::exists(self() / "ready"));
    EXPECT_TRUE(fs::exists(self() / "info.json"));
  }
}

// Only while the recorded pid is still the listener: a process that took a
// dead listener's id is left alone, and so is this process.
TEST_F(Signoff, EndsTheRecordedListenerButNeverThisProcessOrAnother) {
  const auto listener = test::StandIn::listener({"agent"});
  self_perch(TestPerch{}.with_pid(listener.pid()).with_state("live"));
  sign_off(false, std::nullopt);
  EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(listener.number()); }));

  test::Background unrelated(test::Background::Program{"/bin/sleep"}, {"30"});
  self_perch(TestPerch{}.with_pid(std::to_string(unrelated.pid())).with_state("live"));
  sign_off(false, std::nullopt);
  // A sleep process under the recorded pid is not a listener, so it keeps running, but the ready
  // file still goes.
  EXPECT_TRUE(platform::is_process_alive(static_cast<std::uint32_t>(unrelated.pid())));
  EXPECT_FALSE(fs::exists(self() / "ready"));

  self_perch(TestPerch{}.with_pid(std::to_string(::getpid())).with_state("live"));
  // The test's own pid is never signalled.
  sign_off(false, std::nullopt);  // still here to see it soft-stopped
  EXPECT_FALSE(fs::exists(self() / "ready"));
}

TEST_F(Signoff, TheFinalCommuneIsADirectWriteOfBothSlices) {
  sign_off(true, "<live-context>AGENT FROM SIGNOFF</live-context>"
                 "<project-context>PROJECT FROM SIGNOFF</project-context>");
  const std::string live = read_file(agent("agent") / "live_context.md");
  const std::string proj = read_file(project("app") / "agent.md");
  EXPECT_TRUE(live.starts_with(std::string(kMarkerPrefix) + "direct ")) << live;
  EXPECT_NE(live.find("AGENT FROM SIGNOFF"), std::string::npos);
  EXPECT_TRUE(proj.starts_with(std::string(kMarkerPrefix) + "direct ")) << proj;
  EXPECT_NE(proj.find("PROJECT FROM SIGNOFF"), std::string::npos);
  EXPECT_NE(err_.find("[FILE-DROP] route_two_slice_signoff for agent (signoff; live=written, "
                      "project=written)\n"),
            std::string::npos)
      << err_;
  EXPECT_EQ(err_.find("route failed"), std::string::npos);
  EXPECT_EQ(git(agent("agent"), {"log", "-1", "--format=%s"}),
            "signoff: agent live_context \u2014 <live-context>AGENT FROM SIGNOFF</live-context><pr\u2026");

  const auto rows = psyche_spool();
  ASSERT_EQ(rows.size(), 1u);
  // The full message follows FINAL COMMUNE in the psyche's event.
  EXPECT_TRUE(rows[0].body.ends_with("FINAL COMMUNE:<br><live-context>AGENT FROM SIGNOFF"
                                     "</live-context><project-context>PROJECT FROM SIGNOFF"
                                     "</project-context></EVENT>"));
}

TEST_F(Signoff, OneSliceOrPlainProseWritesOnlyWhatItHolds) {
  write_file(agent("agent") / "live_context.md", "KEEP\n");
  sign_off(true, "<project-context>ONLY PROJECT</project-context>");
  // With only a project slice, the existing live context is left as it was.
  EXPECT_EQ(read_file(agent("agent") / "live_context.md"), "KEEP\n");
  EXPECT_NE(read_file(project("app") / "agent.md").find("ONLY PROJECT"), std::string::npos);

  // Removed so the next signoff can be shown not to write it again.
  fs::remove(project("app") / "agent.md");
  std::ofstream(self() / "ready") << "";
  // Untagged prose counts as the live slice; the project slice is skipped.
  sign_off(true, "  plain signoff prose without envelope tags  ");
  EXPECT_NE(read_file(agent("agent") / "live_context.md")
                .find("plain signoff prose without envelope tags"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(project("app") / "agent.md"));
  EXPECT_NE(err_.find("live=written, project=skipped(no-slice))"), std::string::npos) << err_;
}

TEST_F(Signoff, TheSessionsRowIsKeyedByThePsychesSession) {
  write_file(psyche() / "wrapper-state.json",
             R"({"session_uuid":"cafecafe-1111-2222-3333-444444444444","gen":1,)"
             R"("last_fresh_launch_epoch":0,"pulse_psyche":false})");
  sign_off(true, std::nullopt);
  sign_off(true, std::nullopt);  // the second refreshes the row in place
  const std::string log = read_file(agent("agent") / "sessions.log");
  // Two signoffs in the same session leave a single line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(R"("session_uuid":"cafecafe-1111-2222-3333-444444444444","trigger":"signoff")"),
            std::string::npos)
      << log;
  auto record = json::parse(read_file(agent("agent") / "info.json"));
  ASSERT_TRUE(record) << record.error().message;
  // The Self's record gains the machine name and a machine history.
  EXPECT_EQ((*record)["last_machine_name"], "TESTBOX");
  EXPECT_FALSE((*record)["machine_history"].empty());
  EXPECT_NE(err_.find("wrapper-state read: "), std::string::npos);
}

TEST_F(Signoff, WithoutAWrapperSessionNoRowIsWritten) {
  write_file(psyche() / "wrapper-state.json",
             R"({"session_uuid":"","gen":1,"last_fresh_launch_epoch":0})");
  sign_off(true, std::nullopt);
  // An empty session uuid writes no row and only warns.
  EXPECT_EQ(read_file(agent("agent") / "sessions.log"), "");
  EXPECT_NE(err_.find("WARNING: wrapper-state.json missing or empty session_uuid for agent"),
            std::string::npos)
      << err_;
}

TEST_F(Signoff, SweepsTheSelfsOrphanedWorkers) {
  // A worker nested under the Self is swept; another Self's worker is not.
  make_perch(self() / "nested" / "agent-w1", TestPerch{}.not_ready().with_state("working"));
  make_perch(tamselery_dir() / "other-w1", TestPerch{}.not_ready().with_state("working"));
  sign_off(true, std::nullopt);
  EXPECT_FALSE(fs::exists(self() / "nested" / "agent-w1"));
  EXPECT_TRUE(fs::exists(tamselery_dir() / "other-w1"));
  EXPECT_NE(err_.find("cleaned 1 orphaned worker perches\n"), std::string::npos) << err_;
}

TEST_F(Signoff, RefusesAnIdOutsideTheRuleBeforeTouchingAnything) {
  // An id outside the rule is refused before any change, so the ready file survives.
  auto refused = signoff_result("../agent", true, std::nullopt, kQuick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "INVALID_ID:../agent");
  EXPECT_TRUE(fs::exists(self() / "ready"));
}

TEST(SliceStateLabel, NamesEachState) {
  EXPECT_EQ(slice_state_label(SliceWriteState::written()), "written");
  EXPECT_EQ(slice_state_label(SliceWriteState::skipped_no_slice()), "skipped(no-slice)");
  EXPECT_EQ(slice_state_label(SliceWriteState::skipped_no_project_name()),
            "skipped(no-project-name)");
  EXPECT_EQ(slice_state_label(SliceWriteState::io_error("disk full")), "io-error(disk full)");
}

TEST(ParseHasPsyche, TakesTheCommonYesAndNoWords) {
  // No value counts as yes; words are matched without regard to case.
  EXPECT_EQ(parse_has_psyche(std::nullopt), true);
  for (const char* yes : {"true", "TRUE", "yes", "1"}) EXPECT_EQ(parse_has_psyche(yes), true);
  for (const char* no : {"false", "No", "0"}) EXPECT_EQ(parse_has_psyche(no), false);
  // A misspelling is an error, not a no.
  auto bad = parse_has_psyche("flase");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "INVALID_HAS_PSYCHE:flase (expected true or false)");
}

}  // namespace
}  // namespace tamsel
