#include "live/wrapper/command.hpp"

#include <cstdio>

#include "common/claude/session_env.hpp"
#include "common/perch/agent_id.hpp"
#include "live/wrapper/main_loop.hpp"
#include "live/wrapper/state.hpp"
#include "platform/stop_signal.hpp"

namespace tamsel {

int run_psyche_wrapper(const cli::PsycheWrapper& command) {
  auto self = AgentId::parse(command.self_id);
  if (!self) return refuse(self.error());
  // Whoever started it, nothing the wrapper runs belongs to the Self's
  // session; and a SIGTERM (SIGINT, SIGHUP) ends it in order, its child
  // first.
  drop_self_session_env();
  platform::catch_stop_signals();
  wrapper::WrapperState state = wrapper::WrapperState::create(
      wrapper::WrapperArgs{std::move(*self), command.period, command.gen, command.session_name,
                           command.pulse_psyche == "1"});
  wrapper::run(state);
  return 0;
}

}  // namespace tamsel
