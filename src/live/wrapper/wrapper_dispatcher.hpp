#pragma once
// The wrapper's record as the dispatcher of its decision code: the control
// arms reach the forced echo commune and the file drops through it, the
// live-context routing its corrective turn, and all three the wrapper log.

#include <string_view>

#include "live/wrapper/control_arms.hpp"
#include "live/wrapper/live_context_route.hpp"
#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

class WrapperDispatcher final : public FireDispatcher,
                                public FileDropDispatcher,
                                public ResumeRespawnDispatcher {
 public:
  explicit WrapperDispatcher(WrapperState& state) : state_(state) {}

  // fire_echo_commune_force.
  void dispatch_force(std::string_view prior_uuid, bool forward_to_self,
                      std::string_view source) override;
  // process_file_drop.
  FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) override;
  // resume_session_with_exit.
  TurnResult resume(std::string_view message) override;
  // state.log.
  void log_line(std::string_view message) override;

 private:
  WrapperState& state_;
};

}  // namespace tamsel::wrapper
