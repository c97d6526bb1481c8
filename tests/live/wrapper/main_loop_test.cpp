/*
 * Drives the wrapper's main loop, run(state, hooks), through scripted poll results and checks what
 * it logs, spools and leaves on disk. The MainLoop fixture builds a live Self perch and the
 * psyche's nested perch, then replaces the poll, successor, hand-over and orphan-grace hooks. Each
 * test queues poll outcomes with add(); an empty queue reads as a poll that cannot start, which
 * ends the run. Every claude turn goes to a fake whose runs, arguments and input the tests read
 * back. Tests that raise SIGTERM run the loop in a forked child, so the parent clears its own poll
 * queue afterwards.
 */
#include "live/wrapper/main_loop.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <deque>
#include <functional>

#include "common/perch/home.hpp"
#include "common/context/init_signoff.hpp"
#include "common/perch/perches.hpp"
#include "common/tracked/session_log.hpp"
#include "common/messaging/spool.hpp"
#include "common/tracked/stamp.hpp"
#include "base/files.hpp"
#include "base/text_file.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/handoff_state.hpp"
#include "live/wrapper/session_init.hpp"
#include "live/wrapper/turn_retry.hpp"
#include "platform/process.hpp"
#include "platform/stop_signal.hpp"
#include "support/background.hpp"
#include "support/fake_claude.hpp"
#include "support/forked.hpp"
#include "support/git_repo.hpp"
#include "support/perch_tree.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// kSession is the session the loop resumes; kFresh is the id the fake reports for a fresh session;
// kFromOther is an ordinary message from "other" whose body is "q".
constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kFresh = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kFromOther = "<EVENT type=\"msg\" from=\"other\">q</EVENT>\n";

// Exactly 86400 s is not yet due; 86401 s is due.
TEST(DailyRefresh, OnlyStrictlyMoreThanADay) {
  const Instant now = std::chrono::steady_clock::now();
  EXPECT_FALSE(daily_refresh_due(now - 86400s, now));
  EXPECT_TRUE(daily_refresh_due(now - 86401s, now));
  EXPECT_FALSE(daily_refresh_due(now, now));
}

// The loop over a scripted series of poll outputs: a Self that lives, the
// psyche's perch with its ready file, the fake `claude` for every turn.
class MainLoop : public test::HomeTest {
 protected:
  // One scripted poll: the exit code and output the loop sees, plus an action run before they are
  // returned.
  struct Poll {
    PollOutcome outcome;
    std::function<void()> before;  // runs as the poll "waits"
  };

  // The Self perch gets a pid and the "live" state so the loop finds a Self. Setting
  // hydrated_from_handoff and a just-now last_fresh_launch keeps the loop from starting a fresh
  // session or a daily refresh unless a test changes them.
  void SetUp() override {
    test::make_perch(tamselery_dir() / "pemrose",
                     test::TestPerch{}.with_pid("\"BUSY\"").with_state("live"));
    test::make_perch(psyche_perch(), test::TestPerch{}.with_state("psyche"));
    state.session_uuid = kSession;
    state.session_name = "pemrose-psyche-2-09-00";
    state.gen = 2;
    state.hydrated_from_handoff = true;  // no fresh session unless a test asks
    state.exe = test::tamsel_binary();
    state.log_path = scratch.root() / "wrapper.log";
    state.last_fresh_launch = std::chrono::steady_clock::now();
    state.gen_start = std::chrono::system_clock::now();
    hooks.poll = [this](WrapperState&) -> std::optional<PollOutcome> {
      if (polls.empty()) return std::nullopt;  // as a poll that cannot start
      Poll next = polls.front();
      polls.pop_front();
      if (next.before) next.before();
      return next.outcome;
    };
    hooks.successor = [this]() -> std::optional<fs::path> {
      if (successors.empty()) return std::nullopt;
      std::optional<fs::path> next = successors.front();
      successors.pop_front();
      return next;
    };
    // The hand-over hook only records the target and returns, so the loop goes on as if the spawn
    // had failed.
    hooks.hand_over = [this](WrapperState&, const fs::path& target) { handed.push_back(target); };
    // An empty orphan grace lets the orphan check decide at once instead of waiting.
    hooks.orphan_grace = [] {};
    // The loop's stderr is captured so it stays quiet; TearDown throws the captured text away.
    testing::internal::CaptureStderr();
  }
  void TearDown() override { testing::internal::GetCapturedStderr(); }

  static fs::path psyche_perch() { return tamselery_dir() / "pemrose" / "nested" / "pemrose-psyche"; }
  bool ready() const { return fs::exists(psyche_perch() / "ready"); }
  std::string log() const { return read_text_file(state.log_path).value_or(""); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  // The texts appear in the log in this order.
  void expect_in_order(const std::vector<std::string>& texts) const {
    // Each search starts just past the previous match, so a text listed twice must appear twice.
    const std::string all = log();
    std::size_t at = 0;
    for (const std::string& text : texts) {
      const std::size_t found = all.find(text, at);
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << text << "\n" << all;
      at = found + text.size();
    }
  }
  std::vector<SpoolRow> spool(const std::string& id) const {
    return peek_all(test::id(id)).value_or(std::vector<SpoolRow>{});
  }
  void add(std::int32_t code, std::string output, std::function<void()> before = {}) {
    polls.push_back({PollOutcome{code, std::move(output)}, std::move(before)});
  }

  test::FakeClaude fake{scratch};
  WrapperState state{test::id("pemrose")};
  LoopHooks hooks;
  std::deque<Poll> polls;
  std::deque<std::optional<fs::path>> successors;
  std::vector<fs::path> handed;
};

// Trace: "" and a whitespace-only output count 1 and 2; the message resets the count and runs the
// fake once; "" counts 1. Exit 2 runs the deferred handoff, finds no successor, and still counts
// its empty output as 2. The next "" makes 3, which ends the loop, so the seventh poll stays
// queued.
TEST_F(MainLoop, OnlyThreeEmptyOutputsInARowEndTheLoop) {
  fake.script("stdout", "fine");
  add(1, "");
  add(1, "  \n");
  add(0, kFromOther);  // resets the count
  add(1, "");
  add(2, "");
  add(1, "");
  add(0, "never polled");

  run(state, hooks);

  EXPECT_EQ(polls.size(), 1u);
  EXPECT_EQ(fake.runs(), 1);
  expect_in_order({
      "] wrapper started gen=2 session=pemrose-psyche-2-09-00 handoff_hydrated=true\n",
      "] HANDOFF: skipping init_session, rehydrated from wrapper-state.json\n",
      "] poll iteration 1 starting\n",
      "] ready file exists: true\n",
      "] poll returned empty stdout (consecutive_empty=1/3, re-checking ready file and re-arming)\n",
      "consecutive_empty=2/3",
      "] poll returned " + std::to_string(std::string(kFromOther).size()) + " bytes\n",
      "consecutive_empty=1/3",
      "] poll signaled HANDOFF_DEFER (exit=2) \u2014 running wrapper handoff\n",
      "] HANDOFF wrapper (from defer): handoff_available now None \u2014 race? continuing\n",
      "consecutive_empty=2/3",
      "consecutive_empty=3/3",
      "] poll returned empty stdout too many times in a row, exiting loop as safety backstop\n",
  });
  EXPECT_FALSE(logged("poll iteration 7 starting"));
  // Cleanup removes the ready file but keeps info.json.
  EXPECT_FALSE(ready()) << "cleanup soft-stops the psyche's perch";
  EXPECT_TRUE(fs::exists(psyche_perch() / "info.json"));
}

TEST_F(MainLoop, AHandoffThatDoesNotStartLeavesTheWrapperRunning) {
  // The nullopt between the two targets is taken by a check that finds no successor, so handed
  // skips it.
  successors = {fs::path("/new/tamsel"), std::nullopt, fs::path("/newer/tamsel")};
  add(1, "");
  add(2, "");

  run(state, hooks);

  EXPECT_EQ(handed, (std::vector<fs::path>{"/new/tamsel", "/newer/tamsel"}));
  expect_in_order({
      "] HANDOFF wrapper: new target=/new/tamsel\n",
      "] HANDOFF wrapper: spawn failed, continuing as self\n",
      "] ready file exists: true\n",
      "] poll iteration 2 starting\n",
      "] poll signaled HANDOFF_DEFER (exit=2)",
      "] HANDOFF wrapper (from defer): target=/newer/tamsel\n",
      "] HANDOFF wrapper (from defer): spawn failed, continuing as self\n",
      "consecutive_empty=2/3",
  });
}

TEST_F(MainLoop, PulsesReachTheModelOnlyWithPulsePsyche) {
  fake.script("stdout", "[REPLY]awake[/REPLY]");
  // The perch is rebuilt on each pass because the previous run's cleanup removed its ready file.
  for (const bool pulse_psyche : {false, true}) {
    SCOPED_TRACE(pulse_psyche);
    test::make_perch(psyche_perch(), test::TestPerch{}.with_state("psyche"));
    state.pulse_psyche = pulse_psyche;
    add(0, "noise\n  PULSE_TRIGGER\n");
    run(state, hooks);
  }
  // Only the pass with pulse_psyche on runs the fake; the indented trigger among other lines still
  // counts as a pulse.
  EXPECT_EQ(fake.runs(), 1);
  EXPECT_NE(fake.input(1).find("PULSE_TRIGGER"), std::string::npos);
  EXPECT_TRUE(logged(
      "] [PULSE] pulse-psyche=off \u2014 skipping resume; echo gate fires next iteration\n"));
  // A REPLY to a pulse goes to the Self.
  const auto self = spool("pemrose");
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0].body, "awake");
  EXPECT_EQ(self[0].from_id, "pemrose-psyche");
}

// With no script, the fake's output has no REPLY, so the pulse goes unanswered.
TEST_F(MainLoop, OnlyAnUnansweredPulseRunsTheRecovery) {
  state.pulse_psyche = true;
  add(0, "PULSE_TRIGGER\n");
  add(0, kFromOther);
  run(state, hooks);
  // The pulse, its second try (no other claude is installed), the message.
  EXPECT_EQ(fake.runs(), 3);
  EXPECT_NE(fake.input(3).find("Inbound msg envelope"), std::string::npos) << fake.input(3);
  const std::string all = log();
  // find and rfind agree only when "no answer" is logged exactly once.
  EXPECT_EQ(all.find("[PULSE] no answer to the pulse"), all.rfind("[PULSE] no answer to the pulse"));
  EXPECT_TRUE(logged("] [PULSE] recovery failed: no other installed claude"));
}

// The before action removes the ready file while the poll "waits", so the turn still runs and
// delivers its REPLY, and then the loop stops before a second poll.
TEST_F(MainLoop, AReadyFileGoneDuringATurnEndsTheLoopAfterItsMarkers) {
  fake.script("stdout", "[REPLY]r[/REPLY]");
  add(0, kFromOther, [] { fs::remove(psyche_perch() / "ready"); });
  add(0, "never polled");
  run(state, hooks);
  EXPECT_EQ(polls.size(), 1u);
  const auto other = spool("other");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].body, "r");
  // "r" is 1 char.
  expect_in_order({"] [MARKER] REPLY to other: 1 chars\n"});
  EXPECT_FALSE(logged("poll iteration 2 starting"));
}

TEST_F(MainLoop, AnInitSignoffIsTheLastTurn) {
  fake.script("stdout", "saved");
  const std::string envelope =
      compose_init_signoff_payload("pemrose", "2026-05-20 08:00:00 PT", stamp(), "good night");
  add(0, envelope + "\n");
  add(0, "never polled");
  run(state, hooks);
  EXPECT_EQ(polls.size(), 1u);
  ASSERT_EQ(fake.runs(), 1);
  // The final save resumes the current session rather than starting a new one.
  EXPECT_EQ(fake.args(1), resume_turn_args(kSession));
  EXPECT_NE(fake.input(1).find("FINAL COMMUNE:\ngood night"), std::string::npos) << fake.input(1);
  expect_in_order({"] INIT_SIGNOFF detected, firing final context save\n",
                   "] Final psyche invocation complete, wrapper exiting\n"});
  EXPECT_FALSE(ready());
}

// A FIRE_ECHO_COMMUNE_NOW message from the Self and a commune file_drop are handled without a
// claude turn, and the loop moves on to the next poll.
TEST_F(MainLoop, ControlMessagesTakeNoTurn) {
  add(0, std::string("<EVENT type=\"msg\" from=\"pemrose\">FIRE_ECHO_COMMUNE_NOW prior_session=") +
             kSession + " forward_to_self=false source=clear</EVENT>\n");
  add(0, "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/elsewhere/.claude/other-commune.md\" "
         "from=\"pemrose\"></EVENT>\n");
  run(state, hooks);
  EXPECT_EQ(fake.runs(), 0);
  expect_in_order({"] [FIRE-EC] dispatching: prior_session=" + std::string(kSession),
                   "] [ECHO-FIRE] spawned _echo-commune --force " + std::string(kSession) +
                       " pemrose pemrose-psyche pid=",
                   "] poll iteration 2 starting\n", "] [FILE-DROP] received file_drop",
                   "] poll iteration 3 starting\n"});
  // The detached distillation ends on its own (there is no transcript).
  const std::string all = log();
  // The pid is the number after " pid="; stoul stops at the first character that is not a digit.
  const auto pid = static_cast<std::uint32_t>(std::stoul(all.substr(all.find(" pid=") + 5)));
  EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(pid); }));
}

TEST_F(MainLoop, AColdStartBootsASessionAndDropsTheOldSignoffs) {
  // The fake's JSON result carries kFresh as session_id, which the loop takes as the new session.
  fake.script("stdout", std::string(R"({"type":"result","result":"ready","session_id":")") + kFresh +
                            R"("})");
  ASSERT_TRUE(spool_message(test::id("pemrose-psyche"), "",
                            compose_init_signoff_payload("pemrose", "t", stamp(), std::nullopt)));
  ASSERT_TRUE(spool_message(test::id("pemrose-psyche"), "pemrose", "kept"));
  // A cold start: no handoff hydration and no session, so init_session runs before the first poll.
  state.hydrated_from_handoff = false;
  state.session_uuid.clear();

  run(state, hooks);

  ASSERT_EQ(fake.runs(), 1);
  EXPECT_EQ(fake.args(1), fresh_session_args());
  EXPECT_EQ(state.session_uuid, kFresh);
  // The new session id is also saved to the psyche's wrapper state.
  EXPECT_EQ(
      read_wrapper_state(test::id("pemrose-psyche")).value_or(WrapperHandoffState{}).session_uuid,
      kFresh);
  expect_in_order({"handoff_hydrated=false\n", "] [PSYCHE] init session=" + std::string(kFresh),
                   "] discarded 1 stale INIT_SIGNOFF(s) from spool for pemrose-psyche\n",
                   "] poll iteration 1 starting\n"});
  const auto rows = spool("pemrose-psyche");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "kept");
  // The boot row of a cold start is live start's to write.
  EXPECT_FALSE(fs::exists(psyche_dir() / "agents/pemrose/sessions.log"));
}

// A message the last wrapper took and did not see through (it was killed
// mid-turn) is the first turn of the next one, after its fresh session, and
// each message is answered once.
TEST_F(MainLoop, AMessageAnEarlierWrapperTookIsItsFirstTurn) {
  // The last argument of script picks which fake run the output belongs to: 1 is the fresh
  // session, 2 is the kept message, 3 is the polled one.
  fake.script("stdout", std::string(R"({"type":"result","result":"ready","session_id":")") + kFresh +
                            R"("})", 1);
  fake.script("stdout", "[REPLY]late[/REPLY]", 2);
  fake.script("stdout", "[REPLY]next[/REPLY]", 3);
  const std::string kept = "<EVENT type=\"msg\" from=\"other\">taken-before</EVENT>\n";
  test::write_file(psyche_perch() / "in-flight.msg", kept);
  state.hydrated_from_handoff = false;
  state.session_uuid.clear();
  add(0, "<EVENT type=\"msg\" from=\"other\">polled</EVENT>\n");

  run(state, hooks);

  ASSERT_EQ(fake.runs(), 3);
  EXPECT_EQ(fake.args(1), fresh_session_args());
  EXPECT_EQ(fake.args(2), resume_turn_args(kFresh));
  EXPECT_NE(fake.input(2).find("taken-before"), std::string::npos) << fake.input(2);
  EXPECT_NE(fake.input(3).find("polled"), std::string::npos) << fake.input(3);
  std::vector<std::string> answers;
  for (const SpoolRow& row : spool("other")) answers.push_back(row.body);
  // Each message is answered once, and the kept message comes first.
  EXPECT_EQ(answers, (std::vector<std::string>{"late", "next"}));
  EXPECT_FALSE(fs::exists(psyche_perch() / "in-flight.msg"));
  expect_in_order({"] [PSYCHE] init session=" + std::string(kFresh),
                   "] [IN-FLIGHT] handing on the message an earlier wrapper took (" +
                       std::to_string(kept.size()) + " bytes)\n",
                   "] poll iteration 1 starting\n"});

  // An init_signoff left that way ended its generation: not this one.
  test::make_perch(psyche_perch(), test::TestPerch{}.with_state("psyche"));
  // The second part reuses kFresh through state, so no new session is started; the three empty
  // polls end the loop with no turn.
  test::write_file(psyche_perch() / "in-flight.msg",
                   compose_init_signoff_payload("pemrose", "t", stamp(), "so long"));
  state.hydrated_from_handoff = true;
  add(1, "");
  add(1, "");
  add(1, "");
  run(state, hooks);
  EXPECT_EQ(fake.runs(), 3);
  EXPECT_FALSE(logged("INIT_SIGNOFF detected"));
  EXPECT_TRUE(logged("] [IN-FLIGHT] an init_signoff an earlier wrapper took is dropped"));
  EXPECT_FALSE(fs::exists(psyche_perch() / "in-flight.msg"));
}

// A message that cannot be kept (a full disk, something in the way) has
// been taken all the same: it is answered, and the log says it was not kept.
TEST_F(MainLoop, AMessageThatCannotBeKeptIsAnsweredAllTheSame) {
  fake.script("stdout", "[REPLY]answered[/REPLY]");
  // A folder with an entry in it at in-flight.msg stops the message from being kept.
  add(0, kFromOther, [] { fs::create_directories(psyche_perch() / "in-flight.msg" / "in-the-way"); });

  run(state, hooks);

  ASSERT_EQ(fake.runs(), 1);
  std::vector<std::string> answers;
  for (const SpoolRow& row : spool("other")) answers.push_back(row.body);
  EXPECT_EQ(answers, std::vector<std::string>{"answered"});
  // "answered" is 8 chars.
  expect_in_order({"] [IN-FLIGHT] not kept: cannot replace ", "; handling it all the same (" +
                                                                   std::to_string(std::string_view(kFromOther).size()) +
                                                                   " bytes)\n",
                   "] [MARKER] REPLY to other: 8 chars\n"});
}

// A stop that came while the poll waited leaves a message it kept to the
// next wrapper, untouched; one it could not keep is not dropped: its turn is
// run all the same (and here cut short by that stop). In a child process,
// which the stop may end.
TEST_F(MainLoop, AStopLeavesAKeptMessageButRunsOneThatCouldNotBeKept) {
  const fs::path kept = psyche_perch() / "in-flight.msg";
  for (const bool keepable : {true, false}) {
    SCOPED_TRACE(keepable);
    test::make_perch(psyche_perch(), test::TestPerch{}.with_state("psyche"));
    // SIGTERM raised inside the poll models a stop that arrives while the poll waits.
    add(0, kFromOther, [&] {
      if (!keepable) fs::create_directories(kept / "in-the-way");
      (void)::raise(SIGTERM);
    });
    ASSERT_TRUE(test::run_in_children(1, [&](int) {
      platform::catch_stop_signals();
      run(state, hooks);
      return true;
    }));
    // The child consumed the scripted poll from its own copy of the fixture, so the parent's queue
    // still holds it.
    polls.clear();  // the child took it from its own copy
    if (keepable) {
      // A kept message is left unchanged for the next wrapper and gets no turn.
      EXPECT_EQ(test::read_file(kept), kFromOther);
      EXPECT_EQ(fake.runs(), 0);
      EXPECT_FALSE(logged("[IN-FLIGHT] not kept"));
      fs::remove(kept);
    } else {
      // The unkept message's turn runs; exit 143 is 128 plus SIGTERM's 15.
      expect_in_order({"] [IN-FLIGHT] not kept: ", "] [PSYCHE] resume (exit=143): (no output)\n",
                       "] SIGTERM received, leaving the loop\n"});
    }
  }
}

// A turn that ends non-zero without an answer runs again before anything
// else is polled; the third failure drops the message with one notice to
// the Self, which names its sender and the cause, and the loop goes on with
// the next message.
TEST_F(MainLoop, AMessageWhoseTurnFailsRunsAgainAndIsDroppedAfterTheThird) {
  // Claude Code says why on its output, with nothing on stderr; the second
  // run says it on stderr. Neither is an answer.
  for (const int run : {1, 2, 3}) {
    // Every failing run prints the same text, with blank lines and padding, on stdout or, for run
    // 2, on stderr; only the trimmed first non-blank line names the cause.
    fake.script(run == 2 ? "stderr" : "stdout", "\n  API Error: 529 overloaded  \nsecond line\n",
                run);
    fake.script("exit", "1", run);
  }
  fake.script("stdout", "[REPLY]next[/REPLY]", 4);
  std::vector<std::chrono::milliseconds> waits;
  // The retry waits are recorded instead of slept, so the test takes no 10 s or 30 s pauses.
  hooks.retry_wait = [&](std::chrono::milliseconds wait) { waits.push_back(wait); };
  int runs_at_next_poll = -1;
  add(0, kFromOther);
  add(0, "<EVENT type=\"msg\" from=\"other\">next</EVENT>\n",
      [&] { runs_at_next_poll = fake.runs(); });

  run(state, hooks);

  // 3 fake runs before the second poll shows that all three attempts come before anything else is
  // polled.
  EXPECT_EQ(runs_at_next_poll, 3) << "nothing is polled while the message waits";
  ASSERT_EQ(fake.runs(), 4);
  // The body "q" follows a blank line in the input of every attempt.
  for (const int run : {1, 2, 3}) EXPECT_NE(fake.input(run).find("\n\nq"), std::string::npos) << run;
  EXPECT_NE(fake.input(4).find("\n\nnext"), std::string::npos);
  for (const std::chrono::milliseconds wait : waits) EXPECT_LE(wait, 30s);
  const std::string cause = "exit code 1: API Error: 529 overloaded";
  expect_in_order({
      "] [RETRY] the turn for the message from other failed (" + cause +
          "); attempt 2 of 3 in 10000 ms, no other message taken meanwhile\n",
      "] poll iteration 2 starting\n",
      "] [RETRY] attempt 2 of 3 for the message from other\n",
      "attempt 3 of 3 in 30000 ms",
      "] [RETRY] attempt 3 of 3 for the message from other\n",
      "] [RETRY] dropped the message from other unanswered after 3 failed attempts (" + cause +
          "); the Self is told\n",
      "] poll returned ",
  });
  const auto notices = spool("pemrose");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].from_id, "pemrose-psyche");
  EXPECT_EQ(notices[0].body, dropped_notice(kFromOther, 3, {1, "API Error: 529 overloaded"}));
  EXPECT_NE(notices[0].body.find("a message from other: its claude turn failed 3 times (" + cause + ")"),
            std::string::npos)
      << notices[0].body;
  std::vector<std::string> answers;
  for (const SpoolRow& row : spool("other")) answers.push_back(row.body);
  EXPECT_EQ(answers, std::vector<std::string>{"next"});
  // After the drop, neither the message file nor its attempt count is left behind.
  EXPECT_FALSE(exists_no_follow(psyche_perch() / "in-flight.msg"));
  EXPECT_FALSE(exists_no_follow(psyche_perch() / "in-flight.attempts"));
}

// A psyche without a session runs no turn: init_session is tried again at
// each attempt, and the log and the notice name that as the cause, not a
// claude that could not be run.
TEST_F(MainLoop, ATurnWithoutASessionIsDroppedForWantOfOne) {
  state.session_uuid.clear();
  // With exit 1 and no output, init_session gets no session id, so each of the three attempts
  // starts with another fresh-session run.
  fake.script("exit", "1");  // every fresh session fails: no id
  hooks.retry_wait = [](std::chrono::milliseconds) {};
  add(0, kFromOther);

  run(state, hooks);

  EXPECT_EQ(fake.runs(), 3) << "one init_session run for each of the three attempts";
  for (int run = 1; run <= 3; ++run) EXPECT_EQ(fake.args(run), fresh_session_args()) << run;
  // The cause is kNoSessionCause, not a failed claude run.
  const std::string cause(kNoSessionCause);
  expect_in_order({"] [RETRY] the turn for the message from other failed (" + cause +
                       "); attempt 2 of 3 in ",
                   "] [RETRY] dropped the message from other unanswered after 3 failed attempts (" +
                       cause + "); the Self is told\n"});
  EXPECT_FALSE(logged("could not be run"));
  const auto notices = spool("pemrose");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].body.find("its claude turn failed 3 times (" + cause + ")"),
            std::string::npos)
      << notices[0].body;
}

// A stop while a failed message waits leaves it, and the count of its
// failed attempts, to the next wrapper, which goes on counting: two more
// failures drop it. The first part in a child process, which the stop may
// end.
TEST_F(MainLoop, AFailedMessageAndItsCountOutliveTheWrapper) {
  fake.script("exit", "1");
  // The first wait raises SIGTERM, so the child stops right after the first failed attempt.
  hooks.retry_wait = [](std::chrono::milliseconds) { (void)::raise(SIGTERM); };
  add(0, kFromOther);
  ASSERT_TRUE(test::run_in_children(1, [&](int) {
    platform::catch_stop_signals();
    run(state, hooks);
    return true;
  }));
  polls.clear();  // the child took it from its own copy
  EXPECT_EQ(fake.runs(), 1);
  EXPECT_EQ(test::read_file(psyche_perch() / "in-flight.msg"), kFromOther);
  // The attempt count is kept as "1\n" beside the message.
  EXPECT_EQ(test::read_file(psyche_perch() / "in-flight.attempts"), "1\n");
  expect_in_order({"attempt 2 of 3 in 10000 ms", "] SIGTERM received, leaving the loop\n"});

  test::make_perch(psyche_perch(), test::TestPerch{}.with_state("psyche"));
  // The second wrapper runs in this process without a stop, so attempts 2 and 3 fail and the
  // message is dropped; 1 + 2 runs makes 3.
  hooks.retry_wait = [](std::chrono::milliseconds) {};
  run(state, hooks);
  EXPECT_EQ(fake.runs(), 3);
  expect_in_order({"] [IN-FLIGHT] handing on the message an earlier wrapper took (",
                   "] [RETRY] 1 of its attempts failed before; this is attempt 2 of 3\n",
                   "] [RETRY] attempt 3 of 3 for the message from other\n",
                   "unanswered after 3 failed attempts (exit code 1, nothing on stderr)"});
  const auto notices = spool("pemrose");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].body.find("failed 3 times (exit code 1, nothing on stderr)"), std::string::npos)
      << notices[0].body;
  EXPECT_FALSE(exists_no_follow(psyche_perch() / "in-flight.msg"));
  EXPECT_FALSE(exists_no_follow(psyche_perch() / "in-flight.attempts"));
}

// Only a regular file at in-flight.msg is read: a link (here to another
// file of the user's), a FIFO or a folder is moved aside unread, with a log
// line, and the wrapper goes on without handing anything to the model.
TEST_F(MainLoop, AnInFlightFileThatIsNoRegularFileIsMovedAsideUnread) {
  const fs::path secret = scratch.root() / "secret.txt";
  test::write_file(secret, "the user's secret");
  const fs::path kept = psyche_perch() / "in-flight.msg";
  const struct {
    const char* kind;
    fs::file_type type;
    std::function<void()> plant;
  } cases[] = {
      {"a link", fs::file_type::symlink, [&] { fs::create_symlink(secret, kept); }},
      {"a FIFO", fs::file_type::fifo, [&] { ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0); }},
      {"a folder", fs::file_type::directory, [&] { fs::create_directories(kept / "inside"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    test::make_perch(psyche_perch(), test::TestPerch{}.with_state("psyche"));
    // The log is removed on each pass so that only this case's lines are checked.
    fs::remove(state.log_path);
    c.plant();

    run(state, hooks);

    EXPECT_EQ(fake.runs(), 0);
    EXPECT_FALSE(exists_no_follow(kept));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(psyche_perch())) {
      if (entry.path().filename().native().starts_with("in-flight.msg.aside-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    // symlink_status does not follow a link, so it shows that the moved entry keeps its own type.
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.type);
    expect_in_order({"] [IN-FLIGHT] in-flight.msg is " + std::string(c.kind) +
                         ", not read; moved aside to " + aside[0].filename().string() + "\n",
                     "] ready file exists: true\n"});
    // The log names neither the link's target nor its content.
    EXPECT_EQ(log().find("secret"), std::string::npos);
    // The entry that was moved aside is removed so that the next case finds exactly one.
    fs::remove_all(aside[0]);
  }
}

TEST_F(MainLoop, ASessionOlderThanADayIsReplacedBeforeThePoll) {
  fake.script("stdout", std::string(R"({"type":"result","result":"ready","session_id":")") + kFresh +
                            R"("})");
  // 86401 s ago is just over a day, so the refresh is due at the first iteration.
  state.last_fresh_launch = std::chrono::steady_clock::now() - 86401s;
  add(1, "");

  run(state, hooks);

  ASSERT_EQ(fake.runs(), 1);
  EXPECT_EQ(fake.args(1), fresh_session_args());
  EXPECT_EQ(state.session_uuid, kFresh);
  // The refresh resets last_fresh_launch, so no refresh is due right afterwards.
  EXPECT_FALSE(daily_refresh_due(state.last_fresh_launch, std::chrono::steady_clock::now()));
  expect_in_order({"] ready file exists: true\n",
                   "] 24h daily refresh: starting fresh session (re-injecting psyche.md)\n",
                   "] [PSYCHE] init session=", "consecutive_empty=1/3"});
  // Unlike a cold start, a daily refresh writes its own "boot" row to sessions.log.
  const auto rows =
      parse_session_lines(test::read_file(psyche_dir() / "agents/pemrose/sessions.log"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_uuid, kFresh);
  EXPECT_EQ(rows[0].trigger, "boot");
}

TEST_F(MainLoop, TheLoopEndsBeforeAPollWithoutAReadyFileOrASelf) {
  // The poll stays queued because both runs end before polling.
  add(0, "never polled");
  fs::remove(psyche_perch() / "ready");
  run(state, hooks);
  expect_in_order({"] ready file exists: false\n", "] ready file gone before poll, exiting\n"});

  test::make_perch(psyche_perch(), test::TestPerch{}.with_state("psyche"));
  // Removing the Self's ready file makes the loop treat the Self as gone; with no grace wait, it
  // delivers INIT_SIGNOFF and breaks out.
  fs::remove(tamselery_dir() / "pemrose" / "ready");
  run(state, hooks);
  expect_in_order({"Self parent confirmed gone after grace period, delivering INIT_SIGNOFF\n",
                   "] orphan confirmed, breaking inner-poll loop\n"});
  EXPECT_EQ(polls.size(), 1u);
  EXPECT_FALSE(ready());
}

TEST_F(MainLoop, CleanupRemovesThePidFileOnlyWhileItNamesThisProcess) {
  // The pid file names pid 4242, not this process, so cleanup leaves it but still removes the
  // ready file.
  ASSERT_TRUE(write_wrapper_pid_file(test::id("pemrose"), 4242));
  cleanup(state);
  EXPECT_EQ(read_pid_file(*psyche_wrapper_pid_file(test::id("pemrose"))), 4242u);
  EXPECT_FALSE(ready());

  ASSERT_TRUE(write_wrapper_pid_file(test::id("pemrose"), platform::current_pid()));
  cleanup(state);
  EXPECT_FALSE(fs::exists(*psyche_wrapper_pid_file(test::id("pemrose"))));
}

}  // namespace
}  // namespace tamsel::wrapper
