// The psyche's wrapper as it lives: started by `live start` (or, where its
// exit status matters, by the test) as a real background process of the
// built binary, hearing its psyche through its inner poll, answering with
// the fake `claude`, and reaching the Self's real listener.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "common/perch/agent_ids.hpp"
#include "common/claude/claude_paths.hpp"
#include "common/messaging/deliver.hpp"
#include "common/context/echo_trigger.hpp"
#include "common/perch/home.hpp"
#include "common/context/init_signoff.hpp"
#include "common/perch/perch_setup.hpp"
#include "common/perch/perches.hpp"
#include "common/tracked/session_log.hpp"
#include "common/tracked/stamp.hpp"
#include "common/perch/status_file.hpp"
#include "common/messaging/spool.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/handoff_state.hpp"
#include "live/wrapper/session_init.hpp"
#include "live/wrapper/turn_retry.hpp"
#include "platform/process.hpp"
#include "support/background.hpp"
#include "support/fake_claude.hpp"
#include "support/git_repo.hpp"
#include "support/live_agents.hpp"
#include "support/perch_tree.hpp"
#include "support/proc_scan.hpp"
#include "support/receiver.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

constexpr const char* kSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kSelfSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string init_answer() {
  return std::string(R"({"type":"result","result":"ready","session_id":")") + kSession + R"("})";
}

// The Self `pemrose` at work in the repository `work`, listening as a live
// agent; the fake answers the fresh session with its id and every turn with
// a REPLY.
class WrapperLive : public HomeTest {
 protected:
  void SetUp() override {
    init_repo(work_);
    git(work_, {"commit", "-q", "--allow-empty", "-m", "work head"});
    fake.script("stdout", init_answer(), 1);
    fake.script("stdout", "[REPLY]pong[/REPLY]");
  }
  void TearDown() override { end_psyche_wrappers("pemrose"); }

  RunResult run(const Words& args) const { return run_tamsel(args, {.cwd = work_}); }
  std::unique_ptr<Background> listen_self() { return listen_as("pemrose", {"--live"}, work_); }

  static fs::path psyche_perch() { return tamselery_dir() / "pemrose" / "nested" / "pemrose-psyche"; }
  static std::string log() {
    return read_text_file(vmr_home() / "logs" / "psyche-wrapper-pemrose.log").value_or("");
  }
  static bool logged(const std::string& text) {
    return eventually([&] { return log().find(text) != std::string::npos; });
  }
  static std::string published_session() {
    return wrapper::read_wrapper_state(test::id("pemrose-psyche"))
        .value_or(wrapper::WrapperHandoffState{})
        .session_uuid;
  }
  // The fake's run `n` has answered.
  bool answered(int n) const {
    return eventually([&] { return fake.runs() >= n && fs::exists(fake.run_dir(n) / "done"); });
  }
  // The wrapper's inner poll, once it is the only one; 0 when none turns up.
  static std::uint32_t inner_poll() {
    std::vector<std::uint32_t> polls;
    (void)eventually([&] {
      polls = loop_processes("poll", "pemrose-psyche");
      return polls.size() == 1;
    });
    return polls.size() == 1 ? polls[0] : 0;
  }
  static void send_from_self(const std::string& body) {
    deliver_body(test::id("pemrose-psyche"), "pemrose", body);
  }

  // The Self's listener runs under this test process, which stands in for
  // its Claude Code session.
  const AsClaudeCode session_;
  fs::path work_ = scratch.root() / "work";
  FakeClaude fake{scratch};
};

TEST_F(WrapperLive, LiveStartBootsThePsycheWhichAnswersTheSelf) {
  auto self = listen_self();
  RunResult started = run({"live", "start", "pemrose", "--period", "0"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const std::optional<std::uint32_t> pid = wrapper_pid("pemrose");
  ASSERT_TRUE(pid);
  EXPECT_EQ(started.out,
            "STARTED:pemrose psyche=pemrose-psyche gen=1 pid=" + std::to_string(*pid) + "\n");
  EXPECT_EQ(read_file(*psyche_wrapper_pid_file(test::id("pemrose"))), std::to_string(*pid));
  EXPECT_TRUE(platform::is_process_alive(*pid));

  // One fresh session, published before the start ended, and its boot row.
  EXPECT_EQ(published_session(), kSession);
  ASSERT_EQ(fake.runs(), 1);
  EXPECT_EQ(fake.args(1), wrapper::fresh_session_args());
  const auto rows = parse_session_lines(read_file(*agent_worktree_path("pemrose") / "sessions.log"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_uuid, kSession);
  EXPECT_EQ(rows[0].trigger, "boot");
  const auto status = read_psyche_status(test::id("pemrose"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->generation, 1u);
  EXPECT_TRUE(status->session_name.starts_with("pemrose-psyche-1-")) << status->session_name;
  EXPECT_EQ(agent_ids::read_from(work_ / agent_ids::kRosterPath).last_used, "pemrose");
  EXPECT_TRUE(logged("] wrapper started gen=1 session=" + status->session_name +
                     " handoff_hydrated=false\n"));

  // A message from the Self: one resumed turn, its REPLY back on the Self's poll.
  send_from_self("ping");
  EXPECT_EQ(self->read_line(), "<EVENT type=\"msg\" from=\"pemrose-psyche\">pong</EVENT>");
  ASSERT_EQ(fake.runs(), 2);
  EXPECT_EQ(fake.args(2), wrapper::resume_turn_args(kSession));
  EXPECT_NE(fake.input(2).find("\nping"), std::string::npos) << fake.input(2);

  // A second start starts nothing.
  RunResult again = run({"live", "start", "pemrose"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "ALREADY_LIVE:pemrose (psyche wrapper pid " + std::to_string(*pid) +
                           " is running; nothing started)\n");
  EXPECT_EQ(wrapper_processes("pemrose"), std::vector<std::uint32_t>{*pid});
  EXPECT_EQ(wrapper_pid("pemrose"), pid);
  EXPECT_EQ(fake.runs(), 2);
  EXPECT_EQ(read_psyche_status(test::id("pemrose"))->generation, 1u);
}

TEST_F(WrapperLive, ReviveStartsTheNextGenerationOnceTheLastHasEnded) {
  // A Self id that passes but leaves its psyche's too long for the rule.
  const std::string near_limit(60, 'p');
  for (const auto& [id, refused] :
       {std::pair<std::string, std::string>{"../x", "INVALID_ID:../x"},
        {"pemrose", "NO_GENERATION:pemrose (no earlier psyche generation to revive; live start "
                    "pemrose starts its first)"},
        {near_limit, "INVALID_ID:" + near_limit + "-psyche"}}) {
    for (const char* verb : {"revive", "start"}) {
      if (id == "pemrose" && std::string_view(verb) == "start") continue;
      RunResult r = run({"live", verb, id});
      EXPECT_EQ(r.exit_code, 1) << verb << " " << id;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, refused + "\n");
    }
  }
  EXPECT_FALSE(fs::exists(vmr_home() / "tamselery" / "pemrose"));
  EXPECT_FALSE(fs::exists(vmr_home() / "tamselery" / near_limit));
  EXPECT_FALSE(read_psyche_status(test::id("pemrose")));

  auto self = listen_self();
  ASSERT_EQ(run({"live", "start", "pemrose", "--period", "0"}).exit_code, 0);
  const std::uint32_t first = wrapper_pid("pemrose").value_or(0);
  RunResult running = run({"live", "revive", "pemrose"});
  EXPECT_EQ(running.exit_code, 1);
  EXPECT_EQ(running.out, "");
  EXPECT_EQ(running.err, "ALREADY_LIVE:pemrose (psyche wrapper pid " + std::to_string(first) +
                             " is running; nothing revived)\n");
  EXPECT_EQ(read_psyche_status(test::id("pemrose"))->generation, 1u);

  // The generation ends as a crash ends it; the revive boots the next one.
  end_psyche_wrappers("pemrose");
  fake.script("stdout", init_answer(), 2);
  RunResult revived = run({"live", "revive", "pemrose", "--period", "0"});
  ASSERT_EQ(revived.exit_code, 0) << revived.err;
  const std::optional<std::uint32_t> next = wrapper_pid("pemrose");
  ASSERT_TRUE(next);
  EXPECT_NE(*next, first);
  EXPECT_EQ(revived.out,
            "REVIVED:pemrose psyche=pemrose-psyche gen=2 pid=" + std::to_string(*next) + "\n");
  EXPECT_EQ(read_psyche_status(test::id("pemrose"))->generation, 2u);
  EXPECT_EQ(fake.args(2), wrapper::fresh_session_args());
  send_from_self("ping");
  EXPECT_EQ(self->read_line(), "<EVENT type=\"msg\" from=\"pemrose-psyche\">pong</EVENT>");
}

// A period the wrapper's poll would refuse is refused at once, with the
// poll's own bound, and nothing starts.
TEST_F(WrapperLive, APeriodBeyondThePollsBoundStartsNothing) {
  for (const char* period : {"4611686019", "18446744073709551615"}) {
    for (const Words& command : {Words{"live", "start", "pemrose"}, Words{"live", "revive", "pemrose"},
                                 Words{"live", "fork", "tarvik", "pemrose"}}) {
      Words args = command;
      args.insert(args.end(), {"--period", period});
      RunResult r = run(args);
      EXPECT_EQ(r.exit_code, 2) << command[1];
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string("error: invalid value '") + period +
                           "' for '--period <PERIOD>': more seconds than the clock holds (at "
                           "most 4611686018)\n")
          << command[1];
    }
  }
  EXPECT_FALSE(fs::exists(vmr_home() / "tamselery" / "pemrose"));
  EXPECT_FALSE(fs::exists(vmr_home() / "status" / ".psyche-wrapper-pemrose.pid"));
  EXPECT_FALSE(read_psyche_status(test::id("pemrose")));
  EXPECT_TRUE(wrapper_processes("pemrose").empty());

  // The bound itself is taken.
  RunResult at_bound = run({"live", "start", "pemrose", "--period", "4611686018"});
  EXPECT_EQ(at_bound.exit_code, 0) << at_bound.err;
}

TEST_F(WrapperLive, ALiveStartClearsWhatAnEarlierGenerationLeft) {
  auto self = listen_self();
  // The last generation's state file and log, and an old signoff drop.
  ASSERT_TRUE(
      wrapper::write_wrapper_state(test::id("pemrose-psyche"), {"old-session", 4, 0, false}));
  write_psyche_status(test::id("pemrose"), {4, "pemrose-psyche-4-10-00", "t"});
  write_file(vmr_home() / "logs" / "psyche-wrapper-pemrose.log", "[10:00:00] gen 4 was here\n");
  write_file(work_ / ".claude" / "pemrose-signoff.md", "where gen 4 stopped");

  RunResult started = run({"live", "start", "pemrose", "--period", "0"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_TRUE(started.out.starts_with("STARTED:pemrose psyche=pemrose-psyche gen=5 pid="));
  EXPECT_EQ(parse_session_lines(read_file(*agent_worktree_path("pemrose") / "sessions.log"))
                .at(0)
                .session_uuid,
            kSession);
  EXPECT_EQ(read_file(vmr_home() / "logs" / "previous" / "psyche-wrapper-pemrose.log"),
            "[10:00:00] gen 4 was here\n");
  // The latent signoff is the first thing the new psyche hears.
  ASSERT_TRUE(answered(2));
  EXPECT_NE(fake.input(2).find("where gen 4 stopped"), std::string::npos) << fake.input(2);
  // The start leaves the file. The Self's listener may hand it over as a
  // drop meanwhile, and that drop's turn is what removes it.
  EXPECT_TRUE(eventually([&] {
    return fs::exists(work_ / ".claude" / "pemrose-signoff.md") ||
           log().find("[FILE-DROP] consumed kind=signoff") != std::string::npos;
  })) << log();
  EXPECT_EQ(log().find("gen 4 was here"), std::string::npos);
}

TEST_F(WrapperLive, PulsesOffOnlyWakeTheGate) {
  auto self = listen_self();
  ASSERT_EQ(run({"live", "start", "pemrose", "--period", "1"}).exit_code, 0);
  EXPECT_TRUE(logged(
      "] [PULSE] pulse-psyche=off \u2014 skipping resume; echo gate fires next iteration\n"));
  EXPECT_TRUE(logged("] poll iteration 2 starting\n"));
  EXPECT_EQ(fake.runs(), 1);
}

TEST_F(WrapperLive, PulsesOnReachTheModelAndItsReplyTheSelf) {
  fake.script("stdout", "[REPLY]awake[/REPLY]");
  auto self = listen_self();
  ASSERT_EQ(run({"live", "start", "pemrose", "--period", "1", "--pulse-psyche"}).exit_code, 0);
  EXPECT_EQ(self->read_line(), "<EVENT type=\"msg\" from=\"pemrose-psyche\">awake</EVENT>");
  EXPECT_EQ(fake.args(2), wrapper::resume_turn_args(kSession));
  EXPECT_NE(fake.input(2).find("PULSE_TRIGGER"), std::string::npos) << fake.input(2);
}

TEST_F(WrapperLive, AnInitSignoffIsTheFinalTurnAndTheEndOfTheWrapper) {
  auto self = listen_self();
  ASSERT_EQ(run({"live", "start", "pemrose", "--period", "0"}).exit_code, 0);
  const std::uint32_t pid = wrapper_pid("pemrose").value_or(0);
  fake.script("stdout", "saved");
  deliver_body_anonymous(
      test::id("pemrose-psyche"),
      compose_init_signoff_payload("pemrose", format_timestamp(), stamp(), "so long"));

  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(pid); }));
  ASSERT_EQ(fake.runs(), 2);
  EXPECT_EQ(fake.args(2), wrapper::resume_turn_args(kSession));
  EXPECT_NE(fake.input(2).find("FINAL COMMUNE:\nso long"), std::string::npos) << fake.input(2);
  EXPECT_TRUE(logged("] Final psyche invocation complete, wrapper exiting\n"));
  EXPECT_FALSE(fs::exists(psyche_perch() / "ready"));
  EXPECT_TRUE(fs::exists(psyche_perch() / "spool.db"));
  EXPECT_TRUE(fs::exists(psyche_perch() / "info.json"));
  EXPECT_FALSE(fs::exists(*psyche_wrapper_pid_file(test::id("pemrose"))));
  EXPECT_TRUE(fs::exists(tamselery_dir() / "pemrose" / "ready")) << "the Self goes on";
}

TEST_F(WrapperLive, AFireFromTheSelfStartsAnEchoCommuneAndNoTurn) {
  auto self = listen_self();
  write_file(claude_projects_root() / encode_project_path(work_) / (std::string(kSelfSession) + ".jsonl"),
             R"({"type":"user","timestamp":"2030-01-01T00:00:00Z","message":{"content":"work"}})"
             "\n");
  ASSERT_EQ(run({"live", "start", "pemrose", "--period", "0"}).exit_code, 0);
  fake.script("stdout", R"({"type":"result","result":"[COMMUNE]\nthe brief\n[/COMMUNE]"})");

  send_from_self(*build_fire_echo_commune_body(kSelfSession, "clear"));

  EXPECT_TRUE(logged(std::string("] [ECHO-FIRE] spawned _echo-commune --force --forward-to-self ") +
                     kSelfSession + " pemrose pemrose-psyche pid="));
  // The distillation's run, then the psyche hearing its brief.
  ASSERT_TRUE(answered(3));
  const Words distil = fake.args(2);
  EXPECT_EQ(std::count(distil.begin(), distil.end(), "--resume"), 0) << "a fresh run";
  EXPECT_EQ(fake.args(3), wrapper::resume_turn_args(kSession));
  EXPECT_NE(fake.input(3).find("the brief"), std::string::npos) << fake.input(3);
  for (int run = 1; run <= fake.runs(); ++run) {
    EXPECT_EQ(fake.input(run).find("FIRE_ECHO_COMMUNE_NOW"), std::string::npos) << run;
  }
  const std::string all = log();
  const auto echo = static_cast<std::uint32_t>(std::stoul(all.substr(all.find(" pid=") + 5)));
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(echo); }));
}

// A wrapper killed or stopped in the middle of a turn leaves no `claude`
// child running and no psyche that `list` shows as up; the message of that
// turn goes to the next generation, whose first turn answers it, once.
TEST_F(WrapperLive, AWrapperEndedMidTurnLeavesNoChildAndItsMessageToTheNext) {
  auto self = listen_self();
  ASSERT_EQ(run({"live", "start", "pemrose", "--period", "0"}).exit_code, 0);
  int turn = 2;
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::uint32_t wrapper = wrapper_pid("pemrose").value_or(0);
    fake.script("hold", "", turn);
    const std::string ping = "ping " + std::to_string(signal);
    send_from_self(ping);
    ASSERT_TRUE(eventually([&] { return fake.runs() >= turn && fake.pid(turn) != 0; })) << log();
    const std::uint32_t claude = fake.pid(turn);
    EXPECT_NE(read_file(psyche_perch() / "in-flight.msg").find(ping), std::string::npos);

    ::kill(static_cast<pid_t>(wrapper), signal);
    EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(wrapper); }));
    EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(claude); }));
    EXPECT_FALSE(fs::exists(fake.run_dir(turn) / "done"));
    EXPECT_EQ(loop_processes("poll", "pemrose-psyche"), std::vector<std::uint32_t>{});
    const std::string listed = run({"list"}).out;
    EXPECT_EQ(listed.find("PSYCHE:"), std::string::npos) << listed;
    if (signal == SIGTERM) {
      EXPECT_TRUE(logged("] SIGTERM received, leaving the loop\n"));
      EXPECT_FALSE(fs::exists(psyche_perch() / "ready")) << "an orderly end";
    }
    fake.unscript("hold", turn);

    fake.script("stdout", init_answer(), turn + 1);
    ASSERT_EQ(run({"live", "revive", "pemrose", "--period", "0"}).exit_code, 0);
    EXPECT_EQ(self->read_line(), "<EVENT type=\"msg\" from=\"pemrose-psyche\">pong</EVENT>");
    EXPECT_EQ(fake.args(turn + 2), wrapper::resume_turn_args(kSession));
    EXPECT_NE(fake.input(turn + 2).find(ping), std::string::npos) << fake.input(turn + 2);
    EXPECT_TRUE(eventually([&] { return !fs::exists(psyche_perch() / "in-flight.msg"); }));
    turn += 3;
  }
  EXPECT_EQ(fake.runs(), turn - 1);
}

// A stop reaches a turn's `claude`; one that ignores it (a hung client) is
// killed, with what it started, a bounded while later, and the wrapper
// ends. The message of that turn goes to the next generation.
TEST_F(WrapperLive, AStoppedWrapperEndsATurnThatIgnoresTheStop) {
  auto self = listen_self();
  ASSERT_EQ(run({"live", "start", "pemrose", "--period", "0"}).exit_code, 0);
  const std::uint32_t wrapper = wrapper_pid("pemrose").value_or(0);
  fake.script("ignore-term", "", 2);
  fake.script("hold", "", 2);
  send_from_self("hang on");
  ASSERT_TRUE(eventually([&] { return fake.runs() >= 2 && fake.pid(2) != 0; })) << log();
  const std::uint32_t claude = fake.pid(2);

  ::kill(static_cast<pid_t>(wrapper), SIGTERM);
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(wrapper); })) << log();
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(claude); }));
  EXPECT_TRUE(logged("] [PSYCHE] resume (exit=137): (no output)\n")) << log();
  EXPECT_NE(read_file(psyche_perch() / "in-flight.msg").find("hang on"), std::string::npos);
  EXPECT_FALSE(fs::exists(fake.run_dir(2) / "done"));
}

// Once a turn's answer has gone out, its message is let go of before
// anything else runs (here the context routing's corrective turn, which
// waits): a wrapper ended then gives the next generation nothing to
// answer again, and the Self hears the answer once.
TEST_F(WrapperLive, AnAnswerThatHasGoneOutIsNotGivenAgain) {
  auto self = listen_self();
  ASSERT_EQ(run({"live", "start", "pemrose", "--period", "0"}).exit_code, 0);
  const fs::path live_context = *agent_worktree_path("pemrose") / "live_context.md";
  const std::string pong = "<EVENT type=\"msg\" from=\"pemrose-psyche\">pong</EVENT>";
  int turn = 2;
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::uint32_t wrapper = wrapper_pid("pemrose").value_or(0);
    // The turn saves a live context without its project slice after a
    // prompt that named the project's context: a corrective turn follows.
    fake.script("write-to", live_context.string(), turn);
    fake.script("write-text", "<live-context>live only</live-context>", turn);
    fake.script("hold", "", turn + 1);
    send_from_self("ping " + std::to_string(signal) + " CURRENT_PROJECT_CONTEXT");
    EXPECT_EQ(self->read_line(), pong);
    ASSERT_TRUE(eventually([&] {
      return fake.runs() > turn &&
             fake.input(turn + 1).find("did not honor the two-slice envelope") != std::string::npos;
    })) << log();
    const std::uint32_t corrective = fake.pid(turn + 1);
    EXPECT_FALSE(fs::exists(psyche_perch() / "in-flight.msg"));

    ::kill(static_cast<pid_t>(wrapper), signal);
    EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(wrapper); }));
    EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(corrective); }));
    fake.unscript("hold", turn + 1);

    fake.script("stdout", init_answer(), turn + 2);
    ASSERT_EQ(run({"live", "revive", "pemrose", "--period", "0"}).exit_code, 0);
    send_from_self("again");
    EXPECT_EQ(self->read_line(), pong);
    EXPECT_NE(fake.input(turn + 3).find("again"), std::string::npos) << fake.input(turn + 3);
    turn += 4;
  }
  EXPECT_EQ(fake.runs(), turn - 1);
}

// The inner poll keeps the message it takes before it lets the sender go:
// a wrapper killed before it has even read it leaves it to the next
// generation.
TEST_F(WrapperLive, AMessageTakenBeforeTheWrapperReadItGoesToTheNext) {
  auto self = listen_self();
  ASSERT_EQ(run({"live", "start", "pemrose", "--period", "0"}).exit_code, 0);
  const std::uint32_t wrapper = wrapper_pid("pemrose").value_or(0);
  const std::uint32_t poll = inner_poll();
  ASSERT_NE(poll, 0u) << log();
  ASSERT_TRUE(eventually([&] { return registered_pid("pemrose-psyche", tamselery_dir()) == poll; }));
  ::kill(static_cast<pid_t>(wrapper), SIGSTOP);
  send_from_self("taken");
  // The inner poll has taken it for good (let the sender go, or settled the
  // row) and ended; its wrapper has not read it.
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(poll); }));
  EXPECT_NE(read_file(psyche_perch() / "in-flight.msg").find("taken"), std::string::npos);
  ::kill(static_cast<pid_t>(wrapper), SIGKILL);
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(wrapper); }));

  fake.script("stdout", init_answer(), 2);
  ASSERT_EQ(run({"live", "revive", "pemrose", "--period", "0"}).exit_code, 0);
  EXPECT_EQ(self->read_line(), "<EVENT type=\"msg\" from=\"pemrose-psyche\">pong</EVENT>");
  EXPECT_NE(fake.input(3).find("taken"), std::string::npos) << fake.input(3);
  EXPECT_TRUE(eventually([&] { return !fs::exists(psyche_perch() / "in-flight.msg"); }));
}

// A turn that fails (claude ends non-zero with nothing on its output) runs
// again, and a message sent meanwhile waits behind it: each is answered
// once, in order.
TEST_F(WrapperLive, AMessageWhoseTurnFailsIsAnsweredByTheNextAttempt) {
  scratch.set_env(std::string(wrapper::kRetryDelayEnv), "50");
  fake.script("hold", "", 2);
  fake.script("stdout", "", 2);
  fake.script("stderr", "API Error: 529 overloaded\n", 2);
  fake.script("exit", "1", 2);
  fake.script("stdout", "[REPLY]first answered[/REPLY]", 3);
  fake.script("stdout", "[REPLY]second answered[/REPLY]", 4);
  auto self = listen_self();
  ASSERT_EQ(run({"live", "start", "pemrose", "--period", "0"}).exit_code, 0);

  send_from_self("first");
  ASSERT_TRUE(eventually([&] { return fake.runs() >= 2 && fake.pid(2) != 0; })) << log();
  send_from_self("second");
  fake.unscript("hold", 2);

  EXPECT_EQ(self->read_line(), "<EVENT type=\"msg\" from=\"pemrose-psyche\">first answered</EVENT>");
  EXPECT_EQ(self->read_line(), "<EVENT type=\"msg\" from=\"pemrose-psyche\">second answered</EVENT>");
  EXPECT_TRUE(eventually([&] { return !fs::exists(psyche_perch() / "in-flight.msg"); }));
  ASSERT_EQ(fake.runs(), 4);
  for (const int turn : {2, 3}) EXPECT_NE(fake.input(turn).find("\nfirst"), std::string::npos) << turn;
  EXPECT_NE(fake.input(4).find("\nsecond"), std::string::npos) << fake.input(4);
  EXPECT_TRUE(logged("] [RETRY] the turn for the message from pemrose failed (exit code 1: API Error: "
                     "529 overloaded); attempt 2 of 3 in 50 ms, no other message taken meanwhile\n"));
  EXPECT_FALSE(fs::exists(psyche_perch() / "in-flight.attempts"));
}

// A turn that fails every time: three runs, then one notice at the Self
// that names the sender and the cause, no answer to the sender, and the
// wrapper goes on with the next message.
TEST_F(WrapperLive, AMessageWhoseTurnAlwaysFailsIsDroppedWithANoticeToTheSelf) {
  scratch.set_env(std::string(wrapper::kRetryDelayEnv), "50");
  for (const int turn : {2, 3, 4}) {
    fake.script("stdout", "", turn);
    fake.script("stderr", "API Error: 529 overloaded\n", turn);
    fake.script("exit", "1", turn);
  }
  auto self = listen_self();
  ASSERT_EQ(run({"live", "start", "pemrose", "--period", "0"}).exit_code, 0);

  deliver_body(test::id("pemrose-psyche"), "other", "doomed");
  const std::string notice = self->read_line().value_or("");
  EXPECT_TRUE(notice.starts_with("<EVENT type=\"msg\" from=\"pemrose-psyche\">[TURN FAILED] ")) << notice;
  EXPECT_NE(notice.find("a message from other: its claude turn failed 3 times (exit code 1: API "
                        "Error: 529 overloaded)"),
            std::string::npos)
      << notice;
  send_from_self("next");
  EXPECT_EQ(self->read_line(), "<EVENT type=\"msg\" from=\"pemrose-psyche\">pong</EVENT>");

  ASSERT_EQ(fake.runs(), 5);
  for (const int turn : {2, 3, 4}) EXPECT_NE(fake.input(turn).find("\ndoomed"), std::string::npos) << turn;
  EXPECT_NE(fake.input(5).find("\nnext"), std::string::npos) << fake.input(5);
  EXPECT_TRUE(peek_all(test::id("other")).value_or(std::vector<SpoolRow>{}).empty());
  const std::string all = log();
  const std::string dropped = "] [RETRY] dropped the message from other unanswered after 3 failed attempts";
  EXPECT_NE(all.find(dropped), std::string::npos) << all;
  EXPECT_EQ(all.find(dropped), all.rfind(dropped));
}

// Killed or stopped while it waits for a message, the wrapper takes its
// inner poll with it.
TEST_F(WrapperLive, AWrapperEndedInItsPollLeavesNoPollChild) {
  auto self = listen_self();
  ASSERT_EQ(run({"live", "start", "pemrose", "--period", "0"}).exit_code, 0);
  int init = 1;
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::uint32_t wrapper = wrapper_pid("pemrose").value_or(0);
    const std::uint32_t poll = inner_poll();
    ASSERT_NE(poll, 0u) << log();
    ::kill(static_cast<pid_t>(wrapper), signal);
    EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(wrapper); }));
    EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(poll); }));
    const std::string listed = run({"list"}).out;
    EXPECT_EQ(listed.find("PSYCHE:"), std::string::npos) << listed;

    fake.script("stdout", init_answer(), ++init);
    ASSERT_EQ(run({"live", "revive", "pemrose", "--period", "0"}).exit_code, 0);
  }
  send_from_self("still there?");
  EXPECT_EQ(self->read_line(), "<EVENT type=\"msg\" from=\"pemrose-psyche\">pong</EVENT>");
}

// The Self's session marks everything its commands run; neither the
// wrapper nor anything it runs carries those marks.
TEST_F(WrapperLive, NothingTheWrapperRunsCarriesTheSelfsSession) {
  const std::vector<std::string> marks = {"CLAUDECODE", "CLAUDE_CODE_SESSION_ID",
                                          "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_CHILD_SESSION",
                                          "CLAUDE_PID", "TAMSEL_SESSION_ID"};
  for (const std::string& name : marks) scratch.set_env(name, name == "CLAUDECODE" ? "1" : kSelfSession);
  scratch.set_env("FAKE_CLAUDE_ENV", "CLAUDECODE CLAUDE_CODE_SESSION_ID TAMSEL_SKIP_RESUME");
  auto self = listen_self();
  ASSERT_EQ(run({"live", "start", "pemrose", "--period", "0"}).exit_code, 0);
  send_from_self("ping");
  EXPECT_EQ(self->read_line(), "<EVENT type=\"msg\" from=\"pemrose-psyche\">pong</EVENT>");

  for (int n : {1, 2}) {
    EXPECT_EQ(fake.env(n), "CLAUDECODE unset\nCLAUDE_CODE_SESSION_ID unset\nTAMSEL_SKIP_RESUME=1\n");
  }
  const std::uint32_t poll = inner_poll();
  ASSERT_NE(poll, 0u) << log();
  for (const std::uint32_t pid : {wrapper_pid("pemrose").value_or(0), poll}) {
    const std::string environment = proc_words(pid, "environ");
    ASSERT_NE(environment.find("VMR_HOME="), std::string::npos) << pid;
    for (const std::string& name : marks) {
      EXPECT_EQ(environment.find('\0' + name + '='), std::string::npos) << name << " in " << pid;
    }
  }
}

// The wrapper handed over to a copy of the binary that Claude Code's plugin
// manifest names; one naming a file that is not there changes nothing.
TEST_F(WrapperLive, TheWrapperHandsOverToTheInstalledCopyAndKeepsItsSession) {
  auto self = listen_self();
  PerchSetup psyche;
  psyche.id = "pemrose-psyche";
  psyche.parent = "pemrose";
  psyche.state = PerchState::Psyche;
  psyche.pid = PidValue::text("BUSY");
  ASSERT_TRUE(set_up_perch(psyche));
  Background old_wrapper({"_psyche-wrapper", "pemrose", "0", "1", "pemrose-psyche-1-00-00", "0"},
                         {}, work_);
  ASSERT_TRUE(
      write_wrapper_pid_file(test::id("pemrose"), static_cast<std::uint32_t>(old_wrapper.pid())));
  ASSERT_TRUE(eventually([] { return published_session() == kSession; })) << log();

  const fs::path install = scratch.root() / "plugins" / "vmr" / "9.9.9";
  fs::create_directories(install);
  write_file(scratch.claude_dir() / "plugins" / "installed_plugins.json",
             R"({"version":2,"plugins":{"vmr@brisel":[{"scope":"user","installPath":")" +
                 install.string() + R"("}]}})");
  send_from_self("ping");
  EXPECT_EQ(self->read_line(), "<EVENT type=\"msg\" from=\"pemrose-psyche\">pong</EVENT>");
  EXPECT_EQ(log().find("HANDOFF"), std::string::npos) << log();
  EXPECT_EQ(wrapper_pid("pemrose"), static_cast<std::uint32_t>(old_wrapper.pid()));

  // Put in place whole, as an installer does: a file still being written
  // cannot be run.
  const fs::path copy = install / tamsel_binary().filename();
  fs::copy_file(tamsel_binary(), scratch.root() / "copying");
  fs::permissions(scratch.root() / "copying",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
  fs::rename(scratch.root() / "copying", copy);
  EXPECT_EQ(old_wrapper.wait(), 0) << log();
  const std::optional<std::uint32_t> successor = wrapper_pid("pemrose");
  ASSERT_TRUE(successor);
  EXPECT_NE(*successor, static_cast<std::uint32_t>(old_wrapper.pid()));
  EXPECT_EQ(read_file(*psyche_wrapper_pid_file(test::id("pemrose"))), std::to_string(*successor));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*successor) + "/exe"), fs::canonical(copy));
  EXPECT_TRUE(logged("] HANDOFF wrapper: new pid=" + std::to_string(*successor) + ", exiting\n"));
  EXPECT_TRUE(logged("] wrapper started gen=1 session=pemrose-psyche-1-00-00 handoff_hydrated=true\n"));
  EXPECT_TRUE(logged("] HANDOFF: skipping init_session, rehydrated from wrapper-state.json\n"));

  send_from_self("again");
  EXPECT_EQ(self->read_line(), "<EVENT type=\"msg\" from=\"pemrose-psyche\">pong</EVENT>");
  EXPECT_EQ(fake.runs(), 3) << "no fresh session after the handoff";
  EXPECT_EQ(fake.args(3), wrapper::resume_turn_args(kSession));
  EXPECT_EQ(published_session(), kSession);
}

}  // namespace
}  // namespace tamsel::test
