/*
 * Sets a one-shot alarm for a Self: it checks the id, takes the message from the arguments, a file
 * or stdin, parses the due time against the alarm clock's now, and appends the alarm to the Self's
 * alarm file. Every check returns through refuse before the file is touched, so a refusal writes
 * nothing.
 */
#include "tamsel/new_alarm.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/perch/alarms.hpp"
#include "common/perch/agent_id.hpp"
#include "base/time.hpp"

namespace tamsel {

int run_new_alarm(const cli::NewAlarm& command, const StdinReader& read_stdin) {
  if (auto valid = AgentId::parse(command.self_id); !valid) return refuse(valid.error());
  auto body = resolve_body(command.message, command.message_file, read_stdin);
  if (!body) return refuse(body.error());
  // A body that reads like a path the shell rewrote is refused and echoed back, pointing to the
  // file or stdin as the way to pass it.
  if (is_msys_mangled(*body)) {
    return refuse(fmt::format(
        "NEW-ALARM-INVALID: the message reads like a path the shell rewrote ({}); pass it with "
        "--message-file or on stdin",
        *body));
  }
  auto due = parse_time_spec(command.time_spec, alarm_clock_now());
  if (!due) return refuse("NEW-ALARM-INVALID: " + due.error());

  // The alarm file is located only after the body and time are known to be valid.
  auto path = alarm_file(command.self_id);
  if (!path) return refuse(path.error().message);
  if (auto added = append_alarm(*path, {*due, std::move(*body)}); !added) {
    return refuse("NEW-ALARM-FAILED: " + added.error().message);
  }
  std::printf("alarm set for %s at %s\n", command.self_id.c_str(), format_local_iso(*due).c_str());
  return 0;
}

}  // namespace tamsel
