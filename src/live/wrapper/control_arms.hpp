#pragma once
// What the wrapper does with a recognised echo-commune trigger or file drop:
// it hands it to a dispatcher and tells the loop how to go on. The arms
// start no process and touch no file themselves; they reach their work and
// the wrapper log only through the dispatcher. A message that carries a
// control prefix but does not parse is logged by its length alone and left
// to ordinary handling.

#include <string_view>

namespace tamsel::wrapper {

// How the loop goes on after the file-drop arm.
enum class FileDropOutcome {
  Miss,      // no drop here: handle the message as ordinary
  Continue,  // a drop was handled: next iteration
  BreakLoop  // a signoff drop ran the final session: leave the loop
};

class FireDispatcher {
 public:
  virtual ~FireDispatcher() = default;
  // Starts the forced echo commune over the Self's prior session.
  virtual void dispatch_force(std::string_view prior_uuid, bool forward_to_self,
                              std::string_view source) = 0;
  virtual void log_line(std::string_view message) = 0;
};

class FileDropDispatcher {
 public:
  virtual ~FileDropDispatcher() = default;
  // Processes the drop file; never Miss.
  virtual FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) = 0;
  virtual void log_line(std::string_view message) = 0;
};

// True when the message was a well-formed FIRE_ECHO_COMMUNE_NOW trigger from
// the Self and has been dispatched once. A trigger inside an event line whose
// `from` is not `self_id` is an ordinary message: any local sender could
// otherwise start a distillation and a brief to the Self.
bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view message,
                                  std::string_view self_id);

// Miss, or what dispatch_drop gave for the announced drop.
FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view message);

}  // namespace tamsel::wrapper
