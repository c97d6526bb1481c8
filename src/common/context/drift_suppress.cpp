/*
 * Keeps "Don't ask again" for the drift question as empty marker files in the suppressions folder
 * under the home folder. marker_name joins the Self id and the project with "__". is_suppressed
 * only tests whether something stands at that name. suppress_drift_result checks both ids against
 * the agent-id rule before it creates the folder or the file, so only the write path checks the
 * ids.
 */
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

// <home>/suppressions, created when nothing is there, or why it cannot be
// had (a link in its place is never followed).
Result<fs::path> suppression_dir() { return home_folder("suppressions", Missing::Make); }

std::string marker_name(std::string_view self_id, std::string_view project) {
  std::string name;
  // 9 is the two bytes of "__" plus the seven bytes of ".marker".
  name.reserve(self_id.size() + project.size() + 9);
  name.append(self_id).append("__").append(project).append(".marker");
  return name;
}

}  // namespace

fs::path suppression_marker_path(std::string_view self_id, std::string_view project) {
  // When the folder cannot be had, the path still names where the marker would be under
  // vmr_home(), so callers get a path either way.
  return suppression_dir().value_or(vmr_home() / "suppressions") / marker_name(self_id, project);
}

bool is_suppressed(std::string_view self_id, std::string_view project) {
  auto dir = suppression_dir();
  struct stat st;
  // A failure to get or create the folder counts as not suppressed, so the drift question is asked
  // rather than dropped.
  return dir && ::stat((*dir / marker_name(self_id, project)).c_str(), &st) == 0;
}

Result<void> suppress_drift_result(std::string_view self_id, std::string_view project) {
  // Both ids are checked before the folder is created, so an invalid id leaves the file system
  // untouched.
  if (auto valid = AgentId::parse(self_id); !valid) return std::unexpected(valid.error());
  if (auto valid = AgentId::parse(project); !valid) return std::unexpected(valid.error());
  auto dir = suppression_dir();
  if (!dir) return fail("failed to create suppression dir: " + dir.error().message);
  if (auto made = touch(*dir / marker_name(self_id, project)); !made) {
    return fail("failed to write suppression marker: " + made.error().message());
  }
  return {};
}

}  // namespace tamsel
