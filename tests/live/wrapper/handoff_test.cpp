/*
 * Tests how a wrapper hands over to a successor process. successor_args builds the successor's
 * command words from WrapperState, and successor_env rebuilds the environment with exactly one
 * handoff mark. start_successor saves the handoff state, starts the target detached, rewrites the
 * pid file with the new pid and logs the handoff. If the target cannot start, the pid file keeps
 * its old pid and an error line is logged.
 */
#include "live/wrapper/handoff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "common/perch/perches.hpp"
#include "base/text_file.hpp"
#include "live/wrapper/handoff_state.hpp"
#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::wrapper {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// A fully filled state. Only the name, period, gen, session_name and pulse flag reach the
// successor's words, with pulse written as 1 or 0.
WrapperState record() {
  WrapperState state{test::id("pemrose")};
  state.session_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  state.period = 1200;
  state.gen = 3;
  state.session_name = "pemrose-psyche-3-09-00";
  state.pulse_psyche = true;
  state.next_pulse_override = 60;
  state.last_fresh_launch = std::chrono::steady_clock::now();
  return state;
}

TEST(Handoff, TheSuccessorGetsTheConfiguredValuesAndOneHandoffMark) {
  EXPECT_EQ(successor_args(record()), (Words{"_psyche-wrapper", "pemrose", "1200", "3",
                                             "pemrose-psyche-3-09-00", "1"}));
  WrapperState quiet = record();
  quiet.pulse_psyche = false;
  EXPECT_EQ(successor_args(quiet).back(), "0");

  // Every incoming VMR_WRAPPER_HANDOFF entry is dropped whatever its value. Each entry is split at
  // its first '=' only, so "X=a=b" gives X and "a=b", and the mark with value 1 is appended last.
  const std::vector<EnvPair> env =
      successor_env({"PATH=/bin", "VMR_WRAPPER_HANDOFF=1", "X=a=b", "VMR_WRAPPER_HANDOFF=0"});
  EXPECT_EQ(env, (std::vector<EnvPair>{{"PATH", "/bin"}, {"X", "a=b"}, {"VMR_WRAPPER_HANDOFF", "1"}}));
}

class HandoffStart : public test::HomeTest {
 protected:
  void SetUp() override { state.log_path = scratch.root() / "wrapper.log"; }
  std::string log() const { return read_text_file(state.log_path).value_or(""); }
  WrapperState state = record();
};

TEST_F(HandoffStart, TheSuccessorStartsWithTheSavedStateAndTakesThePidFile) {
  ASSERT_TRUE(write_wrapper_pid_file(test::id("pemrose"), 1234));
  const fs::path seen = scratch.root() / "seen";
  const fs::path target = scratch.root() / "next" / "tamsel";
  // The fake target writes its words and environment to a temporary file and renames it, so the
  // test never reads a half-written file.
  test::write_file(target, "#!/bin/sh\n{ printf '%s\\n' \"$@\"; env; } > '" + seen.string() +
                               ".tmp' && mv '" + seen.string() + ".tmp' '" + seen.string() + "'\n");
  fs::permissions(target, fs::perms::owner_all);

  ASSERT_TRUE(start_successor(state, target));

  const auto pid = read_pid_file(*psyche_wrapper_pid_file(test::id("pemrose")));
  ASSERT_TRUE(pid);
  // The planted pid 1234 was replaced, and the file holds just the new pid in decimal.
  EXPECT_NE(*pid, 1234u);
  EXPECT_EQ(test::read_file(*psyche_wrapper_pid_file(test::id("pemrose"))), std::to_string(*pid));
  EXPECT_TRUE(log().ends_with("] HANDOFF wrapper: new pid=" + std::to_string(*pid) + ", exiting\n"))
      << log();
  const auto saved = read_wrapper_state(test::id("pemrose-psyche"));
  ASSERT_TRUE(saved);
  // The launch's second is converted again here, with fractions dropped on
  // both clocks: the two conversions may land a second apart.
  WrapperHandoffState expected = handoff_state_of(state);
  EXPECT_LE(std::abs(expected.last_fresh_launch_epoch - saved->last_fresh_launch_epoch), 1);
  // Adopting the saved epoch lets every other field be compared exactly.
  expected.last_fresh_launch_epoch = saved->last_fresh_launch_epoch;
  EXPECT_EQ(*saved, expected);
  EXPECT_TRUE(saved->pulse_psyche);

  ASSERT_TRUE(test::eventually([&] { return fs::exists(seen); }));
  const std::string text = test::read_file(seen);
  EXPECT_TRUE(text.starts_with("_psyche-wrapper\npemrose\n1200\n3\npemrose-psyche-3-09-00\n1\n")) << text;
  // Counting occurrences proves the successor saw one handoff mark, even if the test's own
  // environment carried one.
  std::size_t marks = 0;
  for (std::size_t at = text.find("VMR_WRAPPER_HANDOFF="); at != std::string::npos;
       at = text.find("VMR_WRAPPER_HANDOFF=", at + 1)) {
    ++marks;
  }
  EXPECT_EQ(marks, 1u);
  EXPECT_NE(text.find("\nVMR_WRAPPER_HANDOFF=1\n"), std::string::npos);
}

TEST_F(HandoffStart, ATargetThatDoesNotStartLeavesThePidFile) {
  ASSERT_TRUE(write_wrapper_pid_file(test::id("pemrose"), 1234));
  // The target path does not exist, so starting fails.
  EXPECT_FALSE(start_successor(state, scratch.root() / "gone" / "tamsel"));
  EXPECT_TRUE(log().ends_with("] HANDOFF wrapper: spawn_detached returned err\n")) << log();
  EXPECT_EQ(test::read_file(*psyche_wrapper_pid_file(test::id("pemrose"))), "1234");
}

}  // namespace
}  // namespace tamsel::wrapper
