/*
 * Checks format_log_block, which puts each payload line, split on LF or CRLF, under a ">>>  "
 * marker and writes "(empty)" for a payload that is blank or only whitespace. It also checks
 * log_block, which writes a timed header line above that block in the state's log file.
 */
#include "live/wrapper/log_block.hpp"

#include <gtest/gtest.h>

#include "base/text_file.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::wrapper {
namespace {

using test::HomeTest;

TEST(LogBlock, EveryPayloadLineUnderTheMarker) {
  struct Case {
    const char* payload;
    const char* block;
  };
  // A trailing newline adds no line ("one\ntwo\n" gives two), but a leading or inner blank line
  // keeps an empty marked line.
  const Case cases[] = {
      {"", ">>>  (empty)\n"},
      {" \n\t\n", ">>>  (empty)\n"},
      {"one", ">>>  one\n"},
      {"one\ntwo\n", ">>>  one\n>>>  two\n"},
      {"crlf\r\nnext", ">>>  crlf\n>>>  next\n"},
      {"gap\n\nafter", ">>>  gap\n>>>  \n>>>  after\n"},
      {"\nlead", ">>>  \n>>>  lead\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_log_block(c.payload), c.block) << c.payload;
}

TEST_F(HomeTest, LogBlockWritesItsHeaderAsOneTimedLine) {
  WrapperState state{test::id("pemrose")};
  state.log_path = scratch.root() / "w.log";
  log_block(state, "[PSYCHE] resume (exit=0):", "a\nb");
  const std::string text = *read_text_file(state.log_path);
  // The first 10 characters are the "[hh:mm:ss]" stamp, which changes from run to run, so only the
  // rest is compared.
  EXPECT_EQ(text.substr(10), " [PSYCHE] resume (exit=0):\n>>>  a\n>>>  b\n") << text;
}

}  // namespace
}  // namespace tamsel::wrapper
