/*
 * Implements the three dispatcher interfaces by forwarding each call, together with the
 * WrapperState it holds by reference, to the matching free function or to the state's log. Because
 * only a reference is kept, the state must outlive the dispatcher.
 */
#include "live/wrapper/wrapper_dispatcher.hpp"

#include "live/wrapper/claude.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/file_drop.hpp"

namespace tamsel::wrapper {

void WrapperDispatcher::dispatch_force(std::string_view prior_uuid, bool forward_to_self,
                                       std::string_view source) {
  fire_echo_commune_force(state_, prior_uuid, forward_to_self, source);
}

FileDropOutcome WrapperDispatcher::dispatch_drop(std::string_view kind, std::string_view path) {
  return process_file_drop(state_, kind, path);
}

TurnResult WrapperDispatcher::resume(std::string_view message) {
  return resume_session_with_exit(state_, message);
}

void WrapperDispatcher::log_line(std::string_view message) { state_.log(message); }

}  // namespace tamsel::wrapper
