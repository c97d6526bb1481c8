#include "tamsel/hook_idle.hpp"

#include "base/env.hpp"
#include "common/claude/hook_input.hpp"
#include "common/perch/idle_sentinel.hpp"
#include "common/perch/session_perch.hpp"

namespace tamsel {

void hook_idle(std::string_view input) {
  if (usable_env("TAMSEL_ECHO_COMMUNE")) return;  // before any lookup: the run stays quiet
  auto record = read_hook_record(input, {"session_id", "notification_type"});
  // The notification hook also runs for permission prompts: only the idle
  // prompt (or an older client's record, which names no type) is idle.
  if (record && (*record)[1] && *(*record)[1] != "idle_prompt") return;
  auto self = perch_for_hook_session(record ? (*record)[0] : std::nullopt);
  if (self) write_more_done_sentinel(*self);
}

int run_hook_idle(const cli::HookIdle&) {
  hook_idle(read_hook_stdin());
  return 0;
}

}  // namespace tamsel
