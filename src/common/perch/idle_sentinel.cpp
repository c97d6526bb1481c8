/*
 * Leaves the idle sentinel only after a chain of checks, each returning quietly when it fails: the
 * echo-commune variable, a parseable id, a readable live record with a session, and a resolvable
 * psyche perch with its ready marker.
 */
#include "common/perch/idle_sentinel.hpp"

#include <filesystem>
#include <string>

#include "base/env.hpp"
#include "base/files.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/types.hpp"

namespace tamsel {

void write_more_done_sentinel(std::string_view self_id) {
  namespace fs = std::filesystem;
  if (usable_env("TAMSEL_ECHO_COMMUNE")) return;
  auto self = AgentId::parse(self_id);
  if (!self) return;
  auto record = info_file(*self);
  if (!record) return;
  auto info = read_info_json(*record);
  if (!info || info->state != PerchState::Live || info->session_id.empty()) return;
  // The psyche nests under this Self, so the Self is passed as its explicit parent.
  auto perch = resolve_perch_root(self->psyche(), ParentHint::Explicit(*self));
  if (!perch) return;
  if (!exists_no_follow(ready_file_at(*perch))) return;
  (void)create_folders(*perch);
  (void)write_file(*perch / kMoreDoneSentinel, "");
}

}  // namespace tamsel
