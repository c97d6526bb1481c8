#include "live/wrapper/command.hpp"

#include <cstdio>

#include "common/perch/id_validate.hpp"
#include "live/wrapper/main_loop.hpp"
#include "live/wrapper/state.hpp"

namespace tamsel {

int run_psyche_wrapper(const cli::PsycheWrapper& command) {
  if (!id_is_valid(command.self_id)) {
    std::fprintf(stderr, "INVALID_ID:%s\n", command.self_id.c_str());
    return 1;
  }
  wrapper::WrapperState state = wrapper::WrapperState::create(wrapper::WrapperArgs{
      command.self_id, command.period, command.gen, command.session_name,
      command.pulse_psyche == "1"});
  wrapper::run(state);
  return 0;
}

}  // namespace tamsel
