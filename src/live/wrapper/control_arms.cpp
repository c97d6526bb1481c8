/*
 * Each arm checks the whole message for its control marker without regard to ASCII case and logs
 * that it saw one. It then parses the message with parse_fire_echo_commune_now or
 * parse_file_drop_event, and only after that hands the values to its dispatcher. A false or Miss
 * result, which also follows a failed parse, sends the message on to ordinary MSG dispatch. The
 * fire arm adds a sender check whenever the text contains an event line.
 */
#include "live/wrapper/control_arms.hpp"

#include <fmt/format.h>

#include "common/context/echo_trigger.hpp"
#include "common/messaging/event.hpp"
#include "common/perch/id_validate.hpp"
#include "live/wrapper/control.hpp"

namespace tamsel::wrapper {

namespace {

// How a sender shows in the log: only an id that passes the rule is written.
std::string sender_label(const std::optional<std::string>& from) {
  // An id that fails the rule is never copied into the log; only the placeholder is written.
  if (!from) return "(none)";
  if (!id_is_valid(*from)) return "(invalid)";
  return *from;
}

}  // namespace

bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view message,
                                  std::string_view self_id) {
  const std::string lowered = ascii_lower(message);
  // The prefix is lowered too, so both sides are compared in lower case.
  if (lowered.find(ascii_lower(FIRE_ECHO_COMMUNE_NOW_PREFIX)) == std::string::npos) return false;
  dispatcher.log_line("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
  std::optional<FireTrigger> trigger = parse_fire_echo_commune_now(message);
  if (!trigger) {
    // Only the message's length is logged, never its content.
    dispatcher.log_line(fmt::format(
        "[FIRE-EC] payload parse failed (body_len={}); falling through to MSG dispatch",
        message.size()));
    return false;
  }
  // A bare trigger with no event line skips the sender check and is dispatched as it is.
  if (lowered.find("<event") != std::string::npos) {
    std::optional<std::string> from = parse_event_from_attr(message);
    // A missing `from` compares unequal to any id, so an event line without one is also treated as
    // ordinary.
    if (from != self_id) {
      dispatcher.log_line(fmt::format(
          "[FIRE-EC] from={} is not the Self; falling through to MSG dispatch",
          sender_label(from)));
      return false;
    }
  }
  dispatcher.log_line(fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self={} source={}",
                                  trigger->prior_session, trigger->forward_to_self,
                                  trigger->source));
  dispatcher.dispatch_force(trigger->prior_session, trigger->forward_to_self, trigger->source);
  return true;
}

FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view message) {
  if (ascii_lower(message).find(FILE_DROP_OPEN_LOWER) == std::string::npos) {
    return FileDropOutcome::Miss;
  }
  dispatcher.log_line("[FILE-DROP] received file_drop control message");
  std::optional<FileDrop> drop = parse_file_drop_event(message);
  if (!drop) {
    dispatcher.log_line(fmt::format(
        "[FILE-DROP] payload parse failed (body_len={}); falling through to MSG dispatch",
        message.size()));
    return FileDropOutcome::Miss;
  }
  dispatcher.log_line(fmt::format("[FILE-DROP] dispatching: kind={} path={}", drop->kind, drop->path));
  // The dispatcher's outcome is passed through unchanged, so its BreakLoop reaches the loop.
  return dispatcher.dispatch_drop(drop->kind, drop->path);
}

}  // namespace tamsel::wrapper
