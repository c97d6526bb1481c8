#include "common/perch/idle_sentinel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/base/env.hpp"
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
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(ready_file_at(*perch), ec))) return;
  fs::create_directories(*perch, ec);
  const fs::path sentinel = *perch / kMoreDoneSentinel;
  const int fd = ::open(sentinel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace tamsel
