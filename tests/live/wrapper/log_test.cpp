/*
 * Checks the wrapper's log helpers. format_log_line puts the local time of day in brackets before
 * a message and ends it with one newline. wrapper_log_path builds an agent's log path under the
 * home's logs folder. The append functions add a timed line or raw text to a log file.
 */
#include "live/wrapper/log.hpp"

#include <gtest/gtest.h>

#include "base/text_file.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::wrapper {
namespace {

using test::HomeTest;

TEST_F(HomeTest, WrapperLogLinesCarryTheTimeOfDayOnly) {
  // 1'779'274'800 mod 86400 is 39600 s, which is 11:00:00 under UTC; a newline inside the message
  // is kept as it is.
  EXPECT_EQ(format_log_line(1'779'274'800, "poll iteration 1 starting"),
            "[11:00:00] poll iteration 1 starting\n");  // TZ=UTC
  EXPECT_EQ(format_log_line(1'779'274'800, "head\ntail"), "[11:00:00] head\ntail\n");

  // The POSIX TZ value "<-0700>7" is seven hours west of UTC, so the same instant reads 04:00:00;
  // tzset makes the C library read TZ again.
  scratch.set_env("TZ", "<-0700>7");
  tzset();
  EXPECT_EQ(format_log_line(1'779'274'800, "x"), "[04:00:00] x\n");
}

TEST_F(HomeTest, WrapperLogAppendsAndCreatesTheFile) {
  auto path = wrapper_log_path(test::id("pemrose"));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, scratch.vmr_home() / "logs" / "psyche-wrapper-pemrose.log");
  EXPECT_FALSE(AgentId::parse_name("../x")) << "the path takes a parsed id only";

  std::filesystem::create_directories(path->parent_path());
  append_log_line(*path, "one");
  append_log_text(*path, ">>>  raw\n");
  append_log_line(*path, "two\nthree");
  std::string text = *read_text_file(*path);
  // Each stamp is 10 characters, like "[hh:mm:ss]", so the lengths match; " one\n" sits at 10–14,
  // the raw text at 15–23, the second stamp at 24–33 and its text from 34.
  ASSERT_EQ(text.size(), std::string("[hh:mm:ss] one\n>>>  raw\n[hh:mm:ss] two\nthree\n").size());
  EXPECT_EQ(text.substr(10, 5), " one\n");
  EXPECT_EQ(text.substr(15, 9), ">>>  raw\n");
  EXPECT_EQ(text.substr(34), " two\nthree\n");

  // A folder that is not there loses the line and nothing else happens.
  append_log_line(scratch.root() / "gone" / "x.log", "lost");
  // Appending does not create a missing folder.
  EXPECT_FALSE(std::filesystem::exists(scratch.root() / "gone"));
}

}  // namespace
}  // namespace tamsel::wrapper
