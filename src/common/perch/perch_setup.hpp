#pragma once
// Setting a perch up: its directory, its record `info.json`, its `ready`
// marker and its inbox folder, as a listener or `setup` leaves them.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "common/perch/types.hpp"

namespace tamsel {

struct PerchSetup {
  std::string id;
  std::string mode = "listen";
  // The owning perch of a nested (psyche or worker) perch; inferred from the
  // id when not given.
  std::optional<std::string> parent;
  PerchState state = PerchState::Listener;
  PidValue pid;
  std::string session_id;
  // Recorded as the perch's working folder (live perches).
  std::optional<std::string> cwd;
};

// Checks the ids ("INVALID_ID:<id>" and nothing written), then creates the
// perch and writes its record afresh: started now, the owning Claude Code
// process as parent pid where one is found. The project history of a record
// already there is kept. Gives the perch directory.
Result<std::filesystem::path> set_up_perch(const PerchSetup& setup);

}  // namespace tamsel
