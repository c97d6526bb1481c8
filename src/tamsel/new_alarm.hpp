#pragma once
// `new-alarm <SELF_ID> <TIME_SPEC> [--message-file <FILE>] [MESSAGE]...`:
// appends a one-shot alarm to the Self's list, which the Self's listener
// fires when it falls due. Prints "alarm set for <id> at <local time>" and
// exits 0; a refusal is one line on standard error and exit 1, with nothing
// written.

#include "cli/records.hpp"
#include "tamsel/alarm_input.hpp"

namespace tamsel {

int run_new_alarm(const cli::NewAlarm& command, const StdinReader& read_stdin = read_stdin_text);

}  // namespace tamsel
