/*
 * Checks is_pulse_message against a table: a message is a pulse only when one of its lines, with
 * leading whitespace trimmed, begins with the exact uppercase token, whatever follows it on that
 * line.
 */
#include "live/wrapper/message_classes.hpp"

#include <gtest/gtest.h>

namespace tamsel::wrapper {
namespace {

TEST(PulseMessage, AnyLineThatBeginsWithTheTokenOnceTrimmed) {
  const struct {
    const char* message;
    bool pulse;
  } cases[] = {
      {"PULSE_TRIGGER\n", true},
      {"PULSE_TRIGGER", true},
      {"first\n  PULSE_TRIGGER\n", true},
      {"\tPULSE_TRIGGER interval=60\r\n", true},
      {"pulse_trigger\n", false},
      {"a PULSE_TRIGGER\n", false},
      {"<EVENT type=\"msg\" from=\"a\">PULSE_TRIGGER</EVENT>", false},
      {"", false},
  };
  // The message is streamed after a failing check so the output shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(is_pulse_message(c.message), c.pulse) << c.message;
}

}  // namespace
}  // namespace tamsel::wrapper
