/*
 * Tests WrapperState. The one-time pulse override is consumed on first use. A cold start takes its
 * values from WrapperArgs and logs to a per-self file. A handoff start is chosen only when
 * VMR_WRAPPER_HANDOFF is exactly "1" and the saved record parses; it then takes the session,
 * generation, pulse flag and launch time from that record and publishes it again. A torn record
 * under the marker is deleted and the start is cold.
 */
#include "live/wrapper/state.hpp"

#include <gtest/gtest.h>

#include "common/perch/home.hpp"
#include "base/text_file.hpp"
#include "live/wrapper/handoff_state.hpp"
#include "platform/process.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Self id, pulse period 1200, generation 3, session name, and false for the last field.
const WrapperArgs kArgs{test::id("pemrose"), 1200, 3, "pemrose-psyche-3-09-00", false};

// With an override of 120 the next call returns 120 and clears it; after that the base 1200 is
// returned again.
TEST(PulsePeriod, TheOverrideServesOnce) {
  WrapperState state{test::id("pemrose")};
  state.period = 1200;
  EXPECT_EQ(state.select_pulse_period(), 1200u);
  EXPECT_FALSE(state.next_pulse_override);
  state.next_pulse_override = 120;
  EXPECT_EQ(state.select_pulse_period(), 120u);
  EXPECT_FALSE(state.next_pulse_override);
  EXPECT_EQ(state.select_pulse_period(), 1200u);
  EXPECT_EQ(state.select_pulse_period(), 1200u);
}

class WrapperStart : public test::HomeTest {};

TEST_F(WrapperStart, ColdStartTakesTheArgumentsAndLogs) {
  const Clock::time_point before = Clock::now();
  WrapperState state = WrapperState::create(kArgs);
  EXPECT_EQ(state.psyche_id, "pemrose-psyche");
  EXPECT_EQ(state.period, 1200u);
  EXPECT_EQ(state.gen, 3u);
  EXPECT_EQ(state.session_name, "pemrose-psyche-3-09-00");
  EXPECT_EQ(state.session_uuid, "");
  EXPECT_EQ(state.cli_binary, "claude");
  EXPECT_EQ(state.iteration, 0u);
  EXPECT_FALSE(state.hydrated_from_handoff);
  EXPECT_FALSE(state.pulse_psyche);
  EXPECT_GE(state.last_fresh_launch, before);
  EXPECT_EQ(state.exe, *platform::current_executable());

  state.log("wrapper started");
  state.log("two\nlines");
  const std::string log = *read_text_file(scratch.vmr_home() / "logs" / "psyche-wrapper-pemrose.log");
  EXPECT_EQ(log.size(), std::string("[hh:mm:ss] wrapper started\n[hh:mm:ss] two\nlines\n").size());
  EXPECT_TRUE(log.ends_with("] two\nlines\n")) << log;
}

TEST_F(WrapperStart, HandoffStartContinuesThePredecessorsSession) {
  const auto began = Clock::now();
  // A launch time one hour ago, in whole seconds of system time; the state must turn it into a
  // steady-clock point that lies about an hour back.
  const std::int64_t launched = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count() -
                                3600;
  // The handoff record: session uuid, generation 7, launch time and pulse flag set.
  const WrapperHandoffState saved{"abc12345-aaaa-bbbb-cccc-deadbeef1234", 7, launched, true};
  ASSERT_TRUE(write_wrapper_state_at(test::id("pemrose"), test::id("pemrose-psyche"), saved));
  scratch.set_env("VMR_WRAPPER_HANDOFF", "1");

  WrapperState state = WrapperState::create(kArgs);
  EXPECT_TRUE(state.hydrated_from_handoff);
  EXPECT_EQ(state.session_uuid, saved.session_uuid);
  EXPECT_EQ(state.gen, 7u);       // the saved values win over the arguments
  EXPECT_TRUE(state.pulse_psyche);
  // The period is not in the record, so it stays the 1200 from kArgs.
  EXPECT_EQ(state.period, 1200u);  // the period is the command's
  const auto age = Clock::now() - state.last_fresh_launch;
  // An hour, less what the dropped fractions take, plus what the test took.
  EXPECT_GT(age, 3598s);
  EXPECT_LT(age, 3602s + (Clock::now() - began));
  // Published again for the readers of other processes.
  EXPECT_EQ(read_wrapper_state(test::id("pemrose-psyche")), saved);
}

// With the marker set but no record, the start is cold.
TEST_F(WrapperStart, HandoffStartWithoutAUsableRecordIsCold) {
  scratch.set_env("VMR_WRAPPER_HANDOFF", "1");
  EXPECT_FALSE(WrapperState::create(kArgs).hydrated_from_handoff);

  fs::path nested = *wrapper_state_path_at(test::id("pemrose"), test::id("pemrose-psyche"));
  fs::create_directories(nested.parent_path());
  // A JSON document cut off partway, so it cannot be parsed.
  ASSERT_TRUE(write_text_in_place(nested, "{\"session_uuid\":"));
  WrapperState state = WrapperState::create(kArgs);
  EXPECT_FALSE(state.hydrated_from_handoff);
  EXPECT_EQ(state.gen, 3u);
  EXPECT_FALSE(fs::exists(nested));  // the torn record was consumed, not used

  // Without the marker a saved record is left for whoever reads it.
  const WrapperHandoffState saved{"abc", 9, 0, false};
  ASSERT_TRUE(write_wrapper_state_at(test::id("pemrose"), test::id("pemrose-psyche"), saved));
  // "yes" is not the value that starts a handoff, so the start is cold and the record stays where
  // it was.
  scratch.set_env("VMR_WRAPPER_HANDOFF", "yes");
  EXPECT_FALSE(WrapperState::create(kArgs).hydrated_from_handoff);
  EXPECT_EQ(read_wrapper_state(test::id("pemrose-psyche")), saved);
}

}  // namespace
}  // namespace tamsel::wrapper
