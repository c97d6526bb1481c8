// The psyche wrapper's inner poll end to end: the wrapper's own step runs the
// built binary as its poll child, through a recorder that notes the child's
// command line and environment before it becomes the real program.

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "common/messaging/spool.hpp"
#include "base/text_file.hpp"
#include "live/wrapper/poll_child.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::wrapper {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Each test's WrapperState points at a shell recorder instead of the binary. The recorder writes
// its arguments and environment to scratch files, prints a coloured line on stderr, then execs the
// built binary with the same arguments, so every poll still runs for real.
class WrapperPoll : public test::HomeTest {
 protected:
  void SetUp() override {
    recorder_ = scratch.root() / "recorder";
    // The stderr line is wrapped in ANSI colour escapes, yet the log expectations read
    // "stderr=recorded", so the wrapper logs the child's stderr with those escapes removed.
    std::ofstream(recorder_) << "#!/bin/sh\n"
                             << "printf '%s\\n' \"$@\" > '" << (scratch.root() / "args").string() << "'\n"
                             << "env > '" << (scratch.root() / "env").string() << "'\n"
                             << "printf '\\033[36mrecorded\\033[0m\\n' >&2\n"
                             << "exec '" << test::tamsel_binary().string() << "' \"$@\"\n";
    // Without the execute bit the spawn would fail and every test would fall into the
    // spawn-failure path.
    fs::permissions(recorder_, fs::perms::owner_all);
    state.exe = recorder_;
    state.log_path = scratch.root() / "wrapper.log";
  }

  Words recorded_args() const { return lines(scratch.root() / "args"); }
  Words recorded_env() const { return lines(scratch.root() / "env"); }
  // Dereferences directly, so call it only after poll_psyche has written the log.
  std::string log() const { return *read_text_file(state.log_path); }

  // A missing file yields an empty list, since the stream simply reads nothing.
  static Words lines(const fs::path& path) {
    Words out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path recorder_;
  WrapperState state{test::id("pemrose")};
};

// Two messages are queued but a --once poll delivers only the first. The embedded newline comes
// out as <br>, so the event stays on one line.
TEST_F(WrapperPoll, TheChildPrintsOneQueuedMessageAndExits) {
  // A stale value of 0 is set here, and the environment check below finds exactly one
  // TAMSEL_UNDER_WRAPPER entry, equal to 1. The wrapper therefore replaces the inherited variable
  // rather than adding a second one.
  scratch.set_env("TAMSEL_UNDER_WRAPPER", "0");
  scratch.set_env("WRAPPER_TEST_MARK", "kept");
  ASSERT_TRUE(spool_message(test::id("pemrose-psyche"), "pemrose", "hello\nthere"));
  ASSERT_TRUE(spool_message(test::id("pemrose-psyche"), "pemrose", "second"));
  // A period of 1200 reaches the child as --pulse-interval 1200.
  state.period = 1200;

  std::optional<PollOutcome> outcome = poll_psyche(state);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_FALSE(outcome->handoff_deferred());
  EXPECT_EQ(outcome->output, "<EVENT type=\"msg\" from=\"pemrose\">hello<br>there</EVENT>\n");
  EXPECT_EQ(recorded_args(), (Words{"poll", "pemrose-psyche", "listen", "--psyche", "--parent",
                                    "pemrose", "--pulse-interval", "1200", "--once"}));
  Words env = recorded_env();
  EXPECT_EQ(std::count(env.begin(), env.end(), "TAMSEL_UNDER_WRAPPER=1"), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("TAMSEL_UNDER_WRAPPER="); }),
            1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "WRAPPER_TEST_MARK=kept"), 1);
  EXPECT_TRUE(log().ends_with("] poll exited code=0 stderr=recorded\n")) << log();

  // The second message is still queued for the next poll.
  auto rows = peek_all(test::id("pemrose-psyche"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().body, "second");
}

// With nothing queued, an override of 1 second makes the poll answer PULSE_TRIGGER. The override
// is cleared once used, so the next poll with period 0 passes no --pulse-interval at all.
TEST_F(WrapperPoll, AOneShotOverrideSetsThePulseOfOnePoll) {
  state.period = 0;
  state.next_pulse_override = 1;
  std::optional<PollOutcome> pulse = poll_psyche(state);
  ASSERT_TRUE(pulse);
  EXPECT_EQ(pulse->output, "PULSE_TRIGGER\n");
  EXPECT_EQ(recorded_args(), (Words{"poll", "pemrose-psyche", "listen", "--psyche", "--parent",
                                    "pemrose", "--pulse-interval", "1", "--once"}));
  EXPECT_FALSE(state.next_pulse_override);

  ASSERT_TRUE(spool_message(test::id("pemrose-psyche"), "pemrose", "after"));
  ASSERT_TRUE(poll_psyche(state));
  EXPECT_EQ(recorded_args(),
            (Words{"poll", "pemrose-psyche", "listen", "--psyche", "--parent", "pemrose", "--once"}));
}

// A successor is listed in installed_plugins.json, and the child exits with code 2, printing
// HANDOFF_DEFER. That comes back as a deferral with empty output, and the queued message stays for
// the successor to take.
TEST_F(WrapperPoll, APendingHandoffComesBackAsADeferral) {
  fs::path next = scratch.root() / "1.99.0";
  fs::create_directories(next);
  fs::path successor = next / test::tamsel_binary().filename();
  std::ofstream(successor) << "#!/bin/sh\nexit 0\n";
  fs::permissions(successor, fs::perms::owner_all);
  fs::create_directories(scratch.claude_dir() / "plugins");
  std::ofstream(scratch.claude_dir() / "plugins" / "installed_plugins.json")
      << R"({"plugins":{"vmr@brisel":[{"installPath":")" << next.string() << R"("}]}})";
  ASSERT_TRUE(spool_message(test::id("pemrose-psyche"), "pemrose", "waits"));
  state.period = 1200;

  std::optional<PollOutcome> outcome = poll_psyche(state);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exit_code, 2);
  EXPECT_TRUE(outcome->handoff_deferred());
  EXPECT_EQ(outcome->output, "");
  EXPECT_NE(log().find("poll exited code=2 stderr=recorded\nHANDOFF_DEFER:pemrose-psyche\n"),
            std::string::npos)
      << log();
  auto rows = peek_all(test::id("pemrose-psyche"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);  // left for the successor
}

// An executable that cannot be spawned gives nullopt instead of an outcome, and the reason is
// logged.
TEST_F(WrapperPoll, AChildThatCannotStartIsLogged) {
  state.exe = scratch.root() / "no-such-program";
  EXPECT_FALSE(poll_psyche(state));
  EXPECT_TRUE(log().ends_with("] poll spawn FAILED: CreateProcessW failed\n")) << log();
}

}  // namespace
}  // namespace tamsel::wrapper
