#include "base/output.hpp"

#include <gtest/gtest.h>

#include "base/trace.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

TEST(Output, StripAnsiRemovesControlSequencesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {status_line("\xE2\x9C\x93 READY: tarvik (1.11.21)"), "\xE2\x9C\x93 READY: tarvik (1.11.21)"},
      {"plain text no escapes", "plain text no escapes"},
      {"a\x1b[1;31mred\x1b[0m b", "ared b"},
      {"cursor\x1b[2K\x1b[1G!", "cursor!"},
      {"end\x1b", "end\x1b"},
      {"\x1bXkeep", "\x1bXkeep"},
      {"open\x1b[12;", "open"},
      {"ctl\x1b[3\nnext", "ctl\nnext"},  // a byte outside the sequence's ranges ends it and stays
      {"hi\x1b[\xC3\xA9", "hi\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(strip_ansi(in), out) << ::testing::PrintToString(in);
  }
}

TEST(Output, StatusLinesAreCyan) {
  EXPECT_EQ(status_line("x"), "\x1b[36mx\x1b[0m");
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  print_status("\xE2\x9C\x96 CLEANED:a", out);
  std::rewind(out);
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n), "\x1b[36m\xE2\x9C\x96 CLEANED:a\x1b[0m\n");
}

TEST(Trace, OnForAnyNonEmptyTextButZero) {
  test::ScratchHome scratch;
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false},   {"0", false},    {"\xFF", false},
      {"1", true},           {"yes", true}, {"false", true}, {"00", true},
  };
  for (const auto& [value, on] : cases) {
    scratch.set_env("VMR_TRACE", value);
    EXPECT_EQ(trace::enabled(), on) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tamsel
