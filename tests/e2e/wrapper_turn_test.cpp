// The psyche's Claude turns end to end: a wrapper record in a scratch home,
// the fake `claude` first on PATH, and the real tracked store and spools
// behind them.

#include <gtest/gtest.h>

#include <regex>

#include "common/perch/home.hpp"
#include "common/context/init_signoff.hpp"
#include "common/tracked/session_log.hpp"
#include "common/messaging/spool.hpp"
#include "common/tracked/stamp.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "live/wrapper/checked_turn.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/file_drop.hpp"
#include "live/wrapper/final_session.hpp"
#include "live/wrapper/handoff_state.hpp"
#include "live/wrapper/markers.hpp"
#include "live/wrapper/session_init.hpp"
#include "support/fake_claude.hpp"
#include "support/git_repo.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"
#include "support/self_project.hpp"
#include "support/agent_id.hpp"

namespace tamsel::wrapper {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// The session the wrapper state starts with; every resumed turn must name it, and a client that
// has lost it reports this id on stderr.
constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The id the fake client reports when a fresh session is started; after that, the tests expect the
// state and its published copy to switch to it.
constexpr const char* kFresh = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Each test gets a scratch home, a fake `claude` that scripts its output run by run and records
// each run, and a wrapper state for pemrose at generation 2 that resumes kSession.
class WrapperTurn : public test::HomeTest {
 protected:
  void SetUp() override {
    // An outer session id is set so the tests can check that the client's environment no longer
    // carries it.
    scratch.set_env("TAMSEL_SESSION_ID", "the-outer-session");
    state.session_uuid = kSession;
    state.session_name = "pemrose-gen2";
    state.gen = 2;
    state.exe = test::tamsel_binary();
    // The wrapper's log goes to a file under the scratch root, and the tests match fragments of it
    // through log() and logged().
    state.log_path = scratch.root() / "wrapper.log";
    state.gen_start = std::chrono::system_clock::now();
    testing::internal::CaptureStderr();  // the router's decision lines
  }
  // Capture begun in SetUp must be ended here; the text is discarded.
  void TearDown() override { testing::internal::GetCapturedStderr(); }

  // A log not yet written reads as empty, so logged() returns false instead of failing.
  std::string log() const { return read_text_file(state.log_path).value_or(""); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  // A missing or unreadable spool reads as empty, so size assertions fail cleanly.
  std::vector<SpoolRow> spool(const fs::path& perch) const {
    return peek_all_at(tamselery_dir() / perch).value_or(std::vector<SpoolRow>{});
  }
  // The Self works in a git repository `app`, so its project resolves.
  void in_project() { test::record_self_in_project(scratch.root() / "app", "pemrose", kSession); }

  test::FakeClaude fake{scratch};
  // The wrapper state is keyed by pemrose, while the state it publishes is read back under
  // pemrose-psyche.
  WrapperState state{test::id("pemrose")};
};

TEST_F(WrapperTurn, ATurnRunsTheExactCommandAndFilesItsAnswer) {
  // The pulse is due an hour from now, so it is still outstanding and appears in the turn's
  // passive context.
  const std::int64_t due = now_epoch() + 3600;
  test::write_file(scratch.vmr_home() / "pulses" / "pemrose.json",
                   R"([{"epoch":)" + std::to_string(due) + R"(,"message":"stand-up"}])");
  // The padded answer comes back trimmed as "plain answer".
  fake.script("stdout", "  plain answer\n");
  const std::string message = "<EVENT type=\"msg\" from=\"other\">hi &lt;there&gt;<br>two</EVENT>\n";

  EXPECT_EQ(resume_session_with_exit(state, message), (TurnResult{"plain answer", 0}));

  ASSERT_EQ(fake.runs(), 1);
  EXPECT_EQ(fake.args(1), resume_turn_args(kSession));
  EXPECT_EQ(fs::canonical(fake.cwd(1)), fs::canonical(psyche_dir()));
  // The client runs with the outer session id removed and TAMSEL_SKIP_RESUME set to 1.
  EXPECT_EQ(fake.env(1), "TAMSEL_SESSION_ID unset\nTAMSEL_SKIP_RESUME=1\n");
  const std::string input = fake.input(1);
  EXPECT_TRUE(std::regex_search(
      input, std::regex(R"(^\[Current time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\]\n)")))
      << input;
  EXPECT_NE(input.find("]\nInbound msg envelope at (no timestamp):\n"), std::string::npos) << input;
  // The envelope is unwrapped into plain text: "&lt;there&gt;" becomes "<there>" and "<br>"
  // becomes a newline, then the outstanding pulse follows by its epoch and message.
  EXPECT_NE(input.find("\n\nhi <there>\ntwo\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n  epoch " +
                       std::to_string(due) + ": \"stand-up\"\n"),
            std::string::npos)
      << input;
  EXPECT_TRUE(input.ends_with("[/PASSIVE_CONTEXT]\n"));

  for (const std::string& line : Words{
           "] [MSG] from=<EVENT type=\"msg\" from=\"other\">hi &lt;th: \"<EVENT",
        "] [STDIN] " + std::to_string(input.size()) + " bytes to resume:\n>>>  [Current time: ",
        "] [PSYCHE] resume (exit=0):\n>>>  plain answer\n",
        "] auto-commit: git_commit_context after resume_session_with_exit\n",
        "] [LIVE-CONTEXT-POST-WRITE] skip no-file self_id=pemrose\n"}) {
    EXPECT_TRUE(logged(line)) << line << "\n" << log();
  }
  // An answered turn adds one row for its session to the agent's sessions.log, here with trigger
  // "pulse".
  auto rows = parse_session_lines(test::read_file(psyche_dir() / "agents/pemrose/sessions.log"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_uuid, kSession);
  EXPECT_EQ(rows[0].trigger, "pulse");
}

TEST_F(WrapperTurn, ATurnTheClientRefusesIsLoggedWithItsReason) {
  // The client refuses on stderr and exits 1, so the turn has no answer.
  fake.script("stderr", "--dangerously-skip-permissions cannot be used with root/sudo privileges\n");
  fake.script("exit", "1");
  // The third field carries the refusal's stderr text without its trailing newline.
  EXPECT_EQ(resume_session_with_exit(state, "hello"),
            (TurnResult{std::nullopt, 1,
                        "--dangerously-skip-permissions cannot be used with root/sudo privileges"}));
  EXPECT_TRUE(logged("] [PSYCHE] resume stderr:\n>>>  --dangerously-skip-permissions cannot be used "
                     "with root/sudo privileges\n"))
      << log();
  EXPECT_TRUE(logged("] [PSYCHE] resume (exit=1): (no output)\n"));
  // A turn without output is neither committed nor recorded in sessions.log.
  EXPECT_FALSE(logged("auto-commit"));
  EXPECT_FALSE(fs::exists(psyche_dir() / "agents/pemrose/sessions.log"));

  // Output of white space alone is output: routed and counted.
  fake.unscript("stderr");
  fake.unscript("exit");
  // Trimmed, " \n" gives the empty answer "", logged as (empty) yet still recorded as a session
  // row.
  fake.script("stdout", " \n");
  EXPECT_EQ(resume_session_with_exit(state, "again"), (TurnResult{"", 0}));
  EXPECT_TRUE(logged("] [PSYCHE] resume (exit=0):\n>>>  (empty)\n"));
  EXPECT_TRUE(fs::exists(psyche_dir() / "agents/pemrose/sessions.log"));

  state.cli_binary = "no-such-claude";
  // A binary that cannot be found yields exit code -1 with no answer, and the run count staying at
  // 2 shows the fake was not launched.
  EXPECT_EQ(resume_session_with_exit(state, "unheard"), (TurnResult{std::nullopt, -1}));
  EXPECT_EQ(fake.runs(), 2);
}

// A REPLY goes to the sender of the event that prompted the turn and a NOTIFY to the Self; a pulse
// has no sender, so its REPLY goes to the Self; a sender that is not an agent id gets nothing.
TEST_F(WrapperTurn, RepliesAndNotesReachTheirPerches) {
  const std::string answer = "[REPLY]r1[/REPLY]\n[NOTIFY]note[/NOTIFY]\n[BOGUS]x[/BOGUS]";
  deliver_markers(state, "<EVENT type=\"msg\" from=\"other\">q</EVENT>\n", answer);
  deliver_markers(state, "PULSE_TRIGGER\n", "[REPLY]to the Self[/REPLY]");
  deliver_markers(state, "<EVENT type=\"msg\" from=\"a/../b\">q</EVENT>", "[REPLY]lost[/REPLY]");

  const auto other = spool("other");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].from_id, "pemrose-psyche");
  EXPECT_EQ(other[0].body, "r1");
  const auto self = spool("pemrose");
  ASSERT_EQ(self.size(), 2u);
  EXPECT_EQ(self[0].body, "note");
  EXPECT_EQ(self[1].body, "to the Self");
  EXPECT_EQ(self[1].from_id, "pemrose-psyche");
  // The counts are of the marker bodies: "r1" is 2, "note" 4 and "to the Self" 11, and "a/../b" is
  // 6 bytes.
  for (const char* line : {"] [MARKER] REPLY to other: 2 chars\n", "] [MARKER] NOTIFY to pemrose: 4 chars\n",
                           "] [MARKER] unknown marker type: BOGUS\n",
                           "] [MARKER] REPLY to pemrose: 11 chars\n",
                           "] [MARKER] REPLY target is not an agent id (6 bytes); not sent\n"}) {
    EXPECT_TRUE(logged(line)) << line << "\n" << log();
  }
}

TEST_F(WrapperTurn, AFreshSessionIsPublishedAndAnEmptyOneNeverResumed) {
  // With no session id, the turn first needs a fresh session: run 1 starts it and run 2 is the
  // resumed turn.
  state.session_uuid.clear();
  // The last argument scripts a single run by number; here run 1 is a JSON result naming kFresh.
  fake.script("stdout", R"({"type":"result","result":"Ready.","session_id":")" + std::string(kFresh) + "\"}", 1);
  fake.script("stdout", "answer", 2);

  EXPECT_EQ(resume_session_with_exit(state, "first message"), (TurnResult{"answer", 0}));
  ASSERT_EQ(fake.runs(), 2);
  EXPECT_EQ(fake.args(1), fresh_session_args());
  EXPECT_EQ(fake.env(1), "TAMSEL_SESSION_ID unset\nTAMSEL_SKIP_RESUME=1\n");
  EXPECT_EQ(fake.input(1), initial_message(state));
  EXPECT_EQ(fake.args(2), resume_turn_args(kFresh));
  EXPECT_EQ(state.session_uuid, kFresh);
  // The new session is published with generation 2 and a fresh-launch time within five seconds of
  // now.
  auto saved = read_wrapper_state(test::id("pemrose-psyche"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->session_uuid, kFresh);
  EXPECT_EQ(saved->gen, 2u);
  EXPECT_NEAR(static_cast<double>(saved->last_fresh_launch_epoch), static_cast<double>(now_epoch()), 5);
  EXPECT_TRUE(logged("] [PSYCHE] no session id; trying init_session again\n"));
  EXPECT_TRUE(logged("] [PSYCHE] init (exit=0):\n>>>  Ready.\n"));

  // A client that gives no id: the turn is skipped, nothing is resumed.
  WrapperState lost = state;
  lost.session_uuid.clear();
  fake.script("stdout", "Error: not logged in\n", 3);
  fake.script("exit", "1", 3);
  // A start that gives no id skips the turn: no answer, exit -1 and kNoSessionCause as the cause.
  EXPECT_EQ(resume_session_with_exit(lost, "second message"),
            (TurnResult{std::nullopt, -1, "", std::string(kNoSessionCause)}));
  EXPECT_EQ(fake.runs(), 3);
  EXPECT_EQ(fake.args(3), fresh_session_args());
  EXPECT_TRUE(logged("] [PSYCHE] init gave no session id (exit=1); session unchanged\n"));
  EXPECT_TRUE(logged("] [PSYCHE] no session id after a second init_session; skipping the turn\n"));
  // A failed start does not overwrite the session already published.
  EXPECT_EQ(read_wrapper_state(test::id("pemrose-psyche"))->session_uuid, kFresh);
}

// What a start tells of a first session that gave no id is read back from
// the log that init_session wrote of its runs.
TEST_F(WrapperTurn, TheLogTellsWhyTheFirstSessionGaveNoId) {
  const std::string fresh =
      R"({"type":"result","result":"Ready.","session_id":")" + std::string(kFresh) + "\"}";
  // One scripted client run: its stdout, its stderr and its exit code as text.
  struct Run {
    std::string stdout_text, stderr_text, exit;
  };
  const struct {
    std::vector<Run> runs;
    std::optional<std::string> cause;
  } cases[] = {
      {{{"", "\n  Error: invalid API key  \nsecond line\n", "1"}},
       "claude exited with code 1: Error: invalid API key"},
      {{{"Error: not logged in\n", "", "3"}}, "claude exited with code 3: Error: not logged in"},
      // The client's JSON result of a failed turn names a session that never
      // heard it.
      {{{R"({"type":"result","is_error":true,"result":"API Error: 529 overloaded","session_id":")" +
             std::string(kFresh) + "\"}",
         "", "1"}},
       "claude exited with code 1: API Error: 529 overloaded"},
      {{{"no json here", "a warning\n", "0"}}, "claude answered without a session id: a warning"},
      {{{fresh, "a warning\n", "0"}}, std::nullopt},
      // The first run decides; the log of a generation begins with it.
      {{{fresh, "", "0"}, {"", "later\n", "1"}}, std::nullopt},
      {{{"", "first\n", "2"}, {fresh, "", "0"}}, "claude exited with code 2: first"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case writes to a log of its own so earlier runs cannot decide it.
    state.log_path = scratch.root() / ("first-" + std::to_string(++n) + ".log");
    for (const Run& run : c.runs) {
      // Runs are counted across all cases, so each scripted run is addressed as the next one.
      const int next = fake.runs() + 1;
      fake.script("stdout", run.stdout_text, next);
      fake.script("stderr", run.stderr_text, next);
      fake.script("exit", run.exit, next);
      // Cleared before every run so init_session starts a session each time instead of keeping the
      // last id.
      state.session_uuid.clear();
      init_session(state);
    }
    EXPECT_EQ(first_session_failure(log()), c.cause) << log();
  }

  state.log_path = scratch.root() / "first-missing.log";
  // A path that does not exist makes the client impossible to start, and the log must say so.
  state.cli_binary = (scratch.root() / "no-such-claude").string();
  init_session(state);
  const std::optional<std::string> cause = first_session_failure(log());
  ASSERT_TRUE(cause) << log();
  EXPECT_TRUE(cause->starts_with("claude could not be started: ")) << *cause;
  EXPECT_EQ(first_session_failure(""), std::nullopt);
}

TEST_F(WrapperTurn, AClientThatWritesAMebibyteBeforeReadingOneFinishes) {
  // A mebibyte each way: the fake writes all its output before reading input, so this finishes
  // only if the wrapper drains stdout while it is still writing stdin.
  const std::string said(1 << 20, 'o');
  fake.script("early-stdout", said);
  const std::string message(1 << 20, 'i');
  const TurnResult turn = resume_session_with_exit(state, message);
  EXPECT_EQ(turn.exit_code, 0);
  ASSERT_TRUE(turn.answer);
  EXPECT_EQ(turn.answer->size(), said.size());
  // The input is the message with the time line placed in front of it, so it is longer and ends
  // with the message.
  EXPECT_GT(fake.input(1).size(), message.size());
  EXPECT_TRUE(fake.input(1).ends_with(message));
  EXPECT_FALSE(logged("write failed"));
}

TEST_F(WrapperTurn, TheModelsSaveIsRoutedAndAMissingProjectEnvelopeCorrectedOnce) {
  // The project must resolve, or the project slice has nowhere to go.
  in_project();
  const fs::path file = *ensure_agent_worktree("pemrose") / "live_context.md";
  fake.script("stdout", "saved");
  // During the turn the fake writes this text into live_context.md in the agent's worktree, as a
  // model saving its context would.
  fake.script("write-to", file.string());
  fake.script("write-text", "<live-context>live-1</live-context>\n<project-context>proj-1</project-context>\n");
  ASSERT_EQ(resume_session_with_exit(state, "hello").exit_code, 0);
  EXPECT_TRUE(logged("] [LIVE-CONTEXT-POST-WRITE] route for pemrose live=Written project=Written\n"))
      << log();
  // The project slice is routed to projects/app/pemrose.md in the psyche's directory.
  EXPECT_NE(test::read_file(psyche_dir() / "projects/app/pemrose.md").find("proj-1"), std::string::npos);

  // The signoff envelope carries the project context; the save lacks the
  // project envelope; the corrective turn writes both.
  const std::string envelope = compose_init_signoff_payload("pemrose", "t", stamp(), std::nullopt);
  ASSERT_NE(envelope.find("CURRENT_PROJECT_CONTEXT"), std::string::npos);
  // Run 2 saves only the live slice, which breaks the envelope contract; run 3 is the corrective
  // turn and writes both.
  fake.script("write-text", "<live-context>live-2</live-context>\n", 2);
  fake.script("write-text", "<live-context>live-3</live-context>\n<project-context>proj-3</project-context>\n", 3);
  ASSERT_EQ(resume_session_with_exit(state, envelope).exit_code, 0);
  ASSERT_EQ(fake.runs(), 3);
  // The corrective turn's input tells the model what it failed to do.
  EXPECT_NE(fake.input(3).find("did not honor the two-slice envelope contract"), std::string::npos);
  // While the corrective turn runs, the post-write hook is held off by the reentrancy guard, and
  // routing happens once it returns.
  EXPECT_TRUE(logged("] [LIVE-CONTEXT-POST-WRITE] skip reentrancy_guard self_id=pemrose\n"));
  EXPECT_TRUE(logged("] [LIVE-CONTEXT-POST-WRITE] route (after respawn) for pemrose live=Written "
                     "project=Written\n"))
      << log();
  EXPECT_NE(test::read_file(psyche_dir() / "projects/app/pemrose.md").find("proj-3"), std::string::npos);
}

TEST_F(WrapperTurn, TheFinalSessionRunsOnceAndAlwaysEndsTheLoop) {
  // Stderr of white space alone must not be logged as final stderr.
  fake.script("stdout", "goodbye");
  fake.script("stderr", "  \n\n ");
  // final_session returns true, which ends the wrapper's loop, even in the later cases where the
  // client fails.
  EXPECT_TRUE(final_session(state, "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff</EVENT>"));
  ASSERT_EQ(fake.runs(), 1);
  EXPECT_EQ(fake.args(1), resume_turn_args(kSession));
  EXPECT_TRUE(fake.input(1).starts_with("[Current time: "));
  EXPECT_NE(fake.input(1).find("]\nInbound init_signoff envelope at t:"), std::string::npos);
  const std::string text = log();
  // Each search starts where the last match was found, so the lines must appear in this order.
  std::size_t at = 0;
  for (const char* line : {"] INIT_SIGNOFF detected, firing final context save\n", " bytes to final:\n",
                           "] [PSYCHE] final (exit=0):\n>>>  goodbye\n",
                           "] auto-commit: git_commit_context after final_session\n",
                           "] [LIVE-CONTEXT-POST-WRITE] skip no-file self_id=pemrose\n",
                           "] Final psyche invocation complete, wrapper exiting\n"}) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("final stderr"), std::string::npos);
  // The final turn adds no row to sessions.log.
  EXPECT_FALSE(fs::exists(psyche_dir() / "agents/pemrose/sessions.log"));

  // Clearing the log leaves only the next call's lines to match.
  fs::remove(state.log_path);
  fake.unscript("stdout");
  EXPECT_TRUE(final_session(state, "bye"));
  EXPECT_TRUE(logged("] [PSYCHE] final (exit=0): (no output)\n"));

  fs::remove(state.log_path);
  state.cli_binary = "no-such-claude";
  // With a client that cannot start, no [PSYCHE] line is written, yet the final session still
  // completes and returns true.
  EXPECT_TRUE(final_session(state, "bye"));
  EXPECT_EQ(log().find("[PSYCHE]"), std::string::npos) << log();
  EXPECT_TRUE(logged("] Final psyche invocation complete, wrapper exiting\n"));
}

// The client says on its standard error that it has no such session (its
// transcript was moved away) and exits 1: the turn is run again, the same
// input, in a fresh session, as the daily refresh starts one.
TEST_F(WrapperTurn, ASessionTheClientNoLongerHasIsAnsweredFromAFreshOne) {
  const std::string lost = std::string("No conversation found with session ID: ") + kSession + "\n";
  const std::string fresh =
      std::string(R"({"type":"result","result":"ready","session_id":")") + kFresh + R"("})";
  // Run 1 reports the session lost and exits 1, run 2 starts a fresh session, and run 3 answers
  // the same turn in it.
  fake.script("stderr", lost, 1);
  fake.script("exit", "1", 1);
  fake.script("stdout", fresh, 2);
  fake.script("stdout", "[REPLY]pong[/REPLY]", 3);
  const std::string message = "<EVENT type=\"msg\" from=\"other\">ping</EVENT>\n";

  EXPECT_EQ(resume_session_checked(state, message), "[REPLY]pong[/REPLY]");
  ASSERT_EQ(fake.runs(), 3);
  EXPECT_EQ(fake.args(1), resume_turn_args(kSession));
  EXPECT_EQ(fake.args(2), fresh_session_args());
  EXPECT_EQ(fake.input(2), initial_message(state));
  EXPECT_EQ(fake.args(3), resume_turn_args(kFresh));
  // The retried turn gets exactly the input of the first attempt.
  EXPECT_EQ(fake.input(3), fake.input(1));
  EXPECT_EQ(state.session_uuid, kFresh);
  EXPECT_EQ(read_wrapper_state(test::id("pemrose-psyche"))->session_uuid, kFresh);
  const auto rows =
      parse_session_lines(test::read_file(psyche_dir() / "agents/pemrose/sessions.log"));
  // The fresh session's "boot" row comes before the retried turn's "pulse" row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].session_uuid, kFresh);
  EXPECT_EQ(rows[0].trigger, "boot");
  EXPECT_EQ(rows[1].trigger, "pulse");
  const auto other = spool("other");
  // Only run 3 answered, so the reply is spooled once.
  ASSERT_EQ(other.size(), 1u) << "answered once";
  EXPECT_EQ(other[0].body, "pong");
  EXPECT_TRUE(logged(std::string("] [PSYCHE] resume: the client has no session ") + kSession +
                     " (exit=1); starting a fresh session (re-injecting psyche.md)\n"))
      << log();
  EXPECT_TRUE(logged(std::string("] [PSYCHE] resume: running the turn again in session ") + kFresh +
                     "\n"));
}

// One fresh session for one turn at most: when it cannot be started, or the
// client loses that one too, the turn ends unanswered.
TEST_F(WrapperTurn, ALostSessionIsReplacedOnceForATurn) {
  // Scripts a run in which the client reports the given session lost and exits 1.
  const auto lose = [&](int run, const char* session) {
    fake.script("stderr", std::string("No conversation found with session ID: ") + session, run);
    fake.script("exit", "1", run);
  };
  lose(1, kSession);
  // Run 2 exits 1 with no session id, so no fresh session exists and the turn ends unanswered with
  // kSession kept.
  fake.script("exit", "1", 2);  // the fresh session does not start
  EXPECT_EQ(resume_session_checked(state, "hello"), std::nullopt);
  EXPECT_EQ(fake.runs(), 2);
  EXPECT_EQ(state.session_uuid, kSession);
  EXPECT_TRUE(logged("] [PSYCHE] resume: no fresh session; the turn is not run again\n")) << log();

  // Here the fresh session starts at run 4 but is lost at run 5; no third start follows, the turn
  // ends unanswered and kFresh stays the session.
  lose(3, kSession);
  fake.script("stdout",
              std::string(R"({"type":"result","result":"ready","session_id":")") + kFresh + R"("})",
              4);
  lose(5, kFresh);
  EXPECT_EQ(resume_session_checked(state, "hello again"), std::nullopt);
  EXPECT_EQ(fake.runs(), 5);
  EXPECT_EQ(state.session_uuid, kFresh);
}

// Whatever turn the wrapper runs, the markers of its answer go out: the
// fresh session's, a message's and a commune drop's. The final one's are
// logged and go nowhere: the Self they would reach is signing off.
TEST_F(WrapperTurn, EveryTurnButTheFinalOneSendsTheMarkersOfItsAnswer) {
  in_project();
  state.session_uuid.clear();
  // Each of the four runs answers with markers: the fresh session's, the message's, the commune
  // drop's and the final one's.
  fake.script("stdout",
              std::string(R"({"type":"result","result":"[NOTIFY]init[/NOTIFY]","session_id":")") +
                  kFresh + R"("})",
              1);
  fake.script("stdout", "[REPLY]resume[/REPLY]", 2);
  fake.script("stdout", "[NOTIFY]commune-absorbed[/NOTIFY]", 3);
  fake.script("stdout", "[REPLY]bye[/REPLY] [NOTIFY]final[/NOTIFY]", 4);
  // The commune drop is a file in the project's .claude folder with a live-context slice in it.
  const fs::path drop = scratch.root() / "app" / ".claude" / "pemrose-commune.md";
  test::write_file(drop, "<live-context>brief</live-context>");

  init_session(state);
  (void)resume_session_with_exit(state, "<EVENT type=\"msg\" from=\"other\">q</EVENT>\n");
  EXPECT_EQ(process_file_drop(state, "commune", drop.string()), FileDropOutcome::Continue);
  EXPECT_TRUE(final_session(state, "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff</EVENT>"));

  ASSERT_EQ(fake.runs(), 4);
  std::vector<std::string> to_self;
  for (const SpoolRow& row : spool("pemrose")) to_self.push_back(row.from_id + ":" + row.body);
  // The Self receives the init and commune notices in the order of their turns; the final turn's
  // markers never reach it.
  EXPECT_EQ(to_self,
            (std::vector<std::string>{"pemrose-psyche:init", "pemrose-psyche:commune-absorbed"}));
  const auto other = spool("other");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].body, "resume");
  // "commune-absorbed" is 16 chars, "bye" 3 and "final" 5; the last two are only logged.
  for (const char* line : {"] [MARKER] NOTIFY to pemrose: 16 chars\n",
                           "] [MARKER] REPLY to pemrose: 3 chars, not sent (final session)\n",
                           "] [MARKER] NOTIFY to pemrose: 5 chars, not sent (final session)\n"}) {
    EXPECT_TRUE(logged(line)) << line << "\n" << log();
  }
}

TEST_F(WrapperTurn, APulseWithoutAnAnswerTriesTheInstalledClaude) {
  // A copy of the fake at ~/.local/bin/claude plays an installed claude; the scripted answer
  // belongs to run 3, so the runs before it answer nothing.
  const fs::path installed = scratch.home() / ".local/bin/claude";
  fs::create_directories(installed.parent_path());
  fs::copy_file(test::FakeClaude::program(), installed);
  // Owner read, write and execute so the copy can be run.
  fs::permissions(installed, fs::perms::owner_all);
  fake.script("stdout", "[REPLY]late[/REPLY]", 3);

  EXPECT_EQ(resume_session_checked(state, "PULSE_TRIGGER\n"), std::nullopt);
  EXPECT_EQ(handle_pulse_trigger_recovery(state, "PULSE_TRIGGER\n"), "[REPLY]late[/REPLY]");
  EXPECT_EQ(fake.runs(), 3);
  // The installed client answered, so later turns keep using it.
  EXPECT_EQ(state.cli_binary, installed.string());
  EXPECT_TRUE(logged("] [PULSE] recovery: " + installed.string() + " answered; later turns use it\n"))
      << log();

  // Nothing else installed: the recovery gives up and keeps the program.
  fs::remove(installed);
  state.cli_binary = "claude";
  EXPECT_EQ(handle_pulse_trigger_recovery(state, "PULSE_TRIGGER\n"), std::nullopt);
  EXPECT_EQ(state.cli_binary, "claude");
  EXPECT_TRUE(logged("] [PULSE] recovery failed: no other installed claude; waiting for the next pulse\n"));
}

}  // namespace
}  // namespace tamsel::wrapper
