#include "common/perch/idle_sentinel.hpp"

#include <filesystem>
#include <string>

#include "common/base/env.hpp"
#include "common/base/files.hpp"
#include "common/perch/id_validate.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/types.hpp"

namespace tamsel {

void write_more_done_sentinel(std::string_view self_id) {
  namespace fs = std::filesystem;
  if (usable_env("TAMSEL_ECHO_COMMUNE")) return;
  if (!id_is_valid(self_id)) return;
  auto record = info_file(self_id);
  if (!record) return;
  auto info = read_info_json(*record);
  if (!info || info->state != PerchState::Live || info->session_id.empty()) return;
  const std::string psyche = std::string(self_id) + "-psyche";
  auto perch = resolve_perch_root(psyche, ParentHint::Explicit(self_id));
  if (!perch) return;
  if (!exists_no_follow(ready_file_at(*perch))) return;
  (void)create_folders(*perch);
  (void)write_file(*perch / kMoreDoneSentinel, "");
}

}  // namespace tamsel
