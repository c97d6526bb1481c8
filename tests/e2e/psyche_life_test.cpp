// One whole life of a psyche, as a Claude Code session lives it: the
// session starts, its Self listens and goes live, its psyche answers a
// message and files a commune the Self's own listener hands it, a /clear
// makes the psyche distil the session that ended, and a signoff ends the
// generation with its final turn. The test process stands in for the
// session's Claude Code process, the fake `claude` for the psyche's model.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>

#include "common/claude/claude_paths.hpp"
#include "common/perch/home.hpp"
#include "common/perch/perch_path.hpp"
#include "common/tracked/session_log.hpp"
#include "base/text_file.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "common/perch/types.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/session_init.hpp"
#include "platform/process.hpp"
#include "support/background.hpp"
#include "support/claude_self.hpp"
#include "support/fake_claude.hpp"
#include "support/git_repo.hpp"
#include "support/live_agents.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFirst = "0f8fad5b-d9cb-469f-a165-70867728950e";   // the session
constexpr const char* kSecond = "7c9e6679-7425-40de-944b-e07fc1f90ae7";  // after /clear
constexpr const char* kPsycheSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kSlices =
    "<live-context>live-marker-aaa</live-context>\n"
    "<project-context>project-marker-bbb</project-context>\n";

class PsycheLife : public HomeTest {
 protected:
  void SetUp() override {
    init_repo(work_);
    git(work_, {"commit", "-q", "--allow-empty", "-m", "work head"});
    scratch.set_env("CLAUDE_ENV_FILE", (scratch.root() / "claude-env").string());
    // The model's answers, turn by turn.
    fake.script("stdout",
                std::string(R"({"type":"result","result":"ready","session_id":")") +
                    kPsycheSession + R"("})",
                1);
    fake.script("stdout", "[REPLY]pong[/REPLY]", 2);
    fake.script("stdout", "[NOTIFY]commune-absorbed[/NOTIFY]", 3);
    fake.script("stdout", R"({"type":"result","result":"[COMMUNE]\nthe brief\n[/COMMUNE]"})", 4);
    fake.script("stdout", "noted", 5);
    fake.script("stdout", "saved", 6);
  }
  void TearDown() override { end_psyche_wrappers("pemrose"); }

  RunResult run(const std::vector<std::string>& args, const std::string& input = "") const {
    return run_tamsel(args, {.input = input, .cwd = work_});
  }
  // A hook record as Claude Code writes it to the hook's standard input.
  std::string hook_record(const char* session, const std::string& event,
                          const std::string& extra) const {
    return std::string(R"({"session_id":")") + session + R"(","transcript_path":")" +
           transcript(session).string() + R"(","cwd":")" + work_.string() +
           R"(","hook_event_name":")" + event + "\"," + extra + "}";
  }
  fs::path transcript(const char* session) const {
    return claude_projects_root() / encode_project_path(work_) / (std::string(session) + ".jsonl");
  }
  static std::string recorded_session() {
    auto info = read_info_json(tamselery_dir() / "pemrose" / "info.json");
    return info ? info->session_id : "";
  }
  static std::string log() {
    return read_text_file(vmr_home() / "logs" / "psyche-wrapper-pemrose.log").value_or("");
  }
  static bool logged(const std::string& text) {
    return eventually([&] { return log().find(text) != std::string::npos; });
  }
  // The wrapper waits in its inner poll, past its look for an orphaned Self.
  static bool waits_for_a_message() {
    return eventually([] { return log().ends_with("] ready file exists: true\n"); });
  }
  bool answered(int n) const {
    return eventually([&] { return fake.runs() >= n && fs::exists(fake.run_dir(n) / "done"); });
  }

  fs::path work_ = scratch.root() / "work";
  FakeClaude fake{scratch};
  ClaudeSelf claude;
};

TEST_F(PsycheLife, FromSessionStartToSignoff) {
  // The session starts; its commands see its id through the env file.
  RunResult started =
      run({"plugin-session-start"}, hook_record(kFirst, "SessionStart", R"("source":"startup")"));
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_NE(read_file(scratch.root() / "claude-env")
                .find(std::string("export TAMSEL_SESSION_ID=\"") + kFirst + "\"\n"),
            std::string::npos);
  scratch.set_env("TAMSEL_SESSION_ID", kFirst);
  write_file(transcript(kFirst),
             R"({"type":"user","timestamp":"2030-01-01T00:00:00Z","message":{"content":"work"}})"
             "\n");

  // /vmr:live: the listener, then `live start` through the Bash tool, whose
  // PreToolUse hook ties the new perch to the session.
  auto self = listen_as("pemrose", {"--live"}, work_);
  RunResult checked =
      run({"hook-check"}, hook_record(kFirst, "PreToolUse",
                                      R"("tool_name":"Bash","tool_input":{)"
                                      R"("command":"\"$TAMSEL\" live start pemrose"})"));
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(recorded_session(), kFirst);
  RunResult live = run({"live", "start", "pemrose", "--period", "0"});
  ASSERT_EQ(live.exit_code, 0) << live.err;
  EXPECT_TRUE(live.out.starts_with("STARTED:pemrose psyche=pemrose-psyche gen=1 pid=")) << live.out;
  const std::uint32_t wrapper = wrapper_pid("pemrose").value_or(0);
  EXPECT_TRUE(platform::is_process_alive(wrapper));
  EXPECT_EQ(fake.args(1), wrapper::fresh_session_args());

  // A message to the psyche; its REPLY reaches the Self's listener.
  EXPECT_EQ(run({"send", "pemrose-psyche", "pemrose"}, "ping").exit_code, 0);
  EXPECT_EQ(self->read_line(), "<EVENT type=\"msg\" from=\"pemrose-psyche\">pong</EVENT>");
  EXPECT_EQ(fake.args(2), wrapper::resume_turn_args(kPsycheSession));
  EXPECT_NE(fake.input(2).find("\nping"), std::string::npos) << fake.input(2);

  // A commune the Self drops: its own listener hands it on, the psyche files
  // both slices and takes its turn.
  const fs::path drop = work_ / ".claude" / "pemrose-commune.md";
  write_file(drop, kSlices);
  ASSERT_TRUE(answered(3)) << log();
  EXPECT_NE(fake.input(3).find("live-marker-aaa"), std::string::npos) << fake.input(3);
  EXPECT_TRUE(eventually([&] { return !fs::exists(drop); }));
  // The drop's turn, like every turn, sends its markers.
  EXPECT_EQ(self->read_line(),
            "<EVENT type=\"msg\" from=\"pemrose-psyche\">commune-absorbed</EVENT>");
  EXPECT_NE(
      read_file(psyche_dir() / "agents" / "pemrose" / "live_context.md").find("live-marker-aaa"),
      std::string::npos);
  EXPECT_NE(read_file(psyche_dir() / "projects" / "work" / "pemrose.md").find("project-marker-bbb"),
            std::string::npos);

  // /clear: the session starts again under a new id; the psyche is asked to
  // distil the one that ended and takes no turn for the asking.
  RunResult cleared =
      run({"plugin-session-start"}, hook_record(kSecond, "SessionStart", R"("source":"clear")"));
  ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_NE(cleared.out.find("velmora-reorientation id=\\\"pemrose\\\" live=\\\"true\\\""),
            std::string::npos)
      << cleared.out;
  EXPECT_EQ(recorded_session(), kSecond);
  scratch.set_env("TAMSEL_SESSION_ID", kSecond);
  EXPECT_TRUE(logged(std::string("] [ECHO-FIRE] spawned _echo-commune --force --forward-to-self ") +
                     kFirst + " pemrose pemrose-psyche pid="));
  ASSERT_TRUE(answered(5)) << log();
  const std::vector<std::string> distil = fake.args(4);
  EXPECT_EQ(std::count(distil.begin(), distil.end(), "--resume"), 0) << "a fresh run";
  EXPECT_EQ(fake.args(5), wrapper::resume_turn_args(kPsycheSession));
  EXPECT_NE(fake.input(5).find("the brief"), std::string::npos) << fake.input(5);
  const std::optional<std::string> echoed = self->read_line();  // forwarded to the Self too
  ASSERT_TRUE(echoed);
  EXPECT_NE(echoed->find("echo_commune"), std::string::npos) << *echoed;
  EXPECT_NE(echoed->find("the brief"), std::string::npos) << *echoed;
  for (int n = 1; n <= fake.runs(); ++n) {
    EXPECT_EQ(fake.input(n).find("FIRE_ECHO_COMMUNE_NOW"), std::string::npos) << n;
  }
  const std::string so_far = log();
  const auto echo = static_cast<std::uint32_t>(std::stoul(so_far.substr(so_far.find(" pid=") + 5)));
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(echo); }));

  // The signoff: the final turn, then the end of the generation and of the
  // Self's listener.
  ASSERT_TRUE(waits_for_a_message()) << log();
  RunResult signed_off = run({"live", "signoff", "pemrose", "-m", "so long"});
  EXPECT_EQ(signed_off.exit_code, 0) << signed_off.err;
  EXPECT_EQ(signed_off.out, "SIGNED_OFF:pemrose psyche=yes\n");
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(wrapper); })) << log();
  EXPECT_EQ(self->wait(), 128 + SIGKILL);
  ASSERT_EQ(fake.runs(), 6);
  EXPECT_EQ(fake.args(6), wrapper::resume_turn_args(kPsycheSession));
  EXPECT_NE(fake.input(6).find("FINAL COMMUNE:\nso long"), std::string::npos) << fake.input(6);
  EXPECT_TRUE(logged("] Final psyche invocation complete, wrapper exiting\n"));
  const auto rows =
      parse_session_lines(read_file(*agent_worktree_path("pemrose") / "sessions.log"));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().trigger, "signoff");
  EXPECT_EQ(rows.back().session_uuid, kPsycheSession);

  // Nothing is left live, and nothing stale.
  EXPECT_EQ(run({"list"}).out, "");
  EXPECT_EQ(run({"live", "list"}).out, "");
  const RunResult doctor = run({"doctor"});
  std::istringstream lines(doctor.out);
  std::string line;
  bool stale_row = false;
  while (std::getline(lines, line)) {
    const bool perch_row = line.find("  perch:") != std::string::npos;
    EXPECT_FALSE(perch_row && line.find(" stale") != std::string::npos) << line;
    if (line.starts_with("pass  stale perches")) stale_row = line.ends_with(" 0 stale");
  }
  EXPECT_TRUE(stale_row) << doctor.out;
}

}  // namespace
}  // namespace tamsel::test
