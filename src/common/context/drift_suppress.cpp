#include "common/context/drift_suppress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/files.hpp"
#include "common/perch/home.hpp"
#include "common/perch/agent_id.hpp"
#include "common/perch/id_validate.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// <home>/suppressions, created when nothing is there; a folder that cannot
// be made is left for the caller to notice.
fs::path suppression_dir() {
  fs::path dir = vmr_home() / "suppressions";
  if (!exists_no_follow(dir)) (void)create_folders(dir);
  return dir;
}

}  // namespace

fs::path suppression_marker_path(std::string_view self_id, std::string_view project) {
  std::string name;
  name.reserve(self_id.size() + project.size() + 9);
  name.append(self_id).append("__").append(project).append(".marker");
  return suppression_dir() / name;
}

bool is_suppressed(std::string_view self_id, std::string_view project) {
  struct stat st;
  return ::stat(suppression_marker_path(self_id, project).c_str(), &st) == 0;
}

Result<void> suppress_drift_result(std::string_view self_id, std::string_view project) {
  if (auto valid = AgentId::parse(self_id); !valid) return std::unexpected(valid.error());
  if (auto valid = AgentId::parse(project); !valid) return std::unexpected(valid.error());
  if (auto ec = create_folders(suppression_dir())) {
    return fail("failed to create suppression dir: " + ec.message());
  }
  if (auto made = touch(suppression_marker_path(self_id, project)); !made) {
    return fail("failed to write suppression marker: " + made.error().message());
  }
  return {};
}

}  // namespace tamsel
