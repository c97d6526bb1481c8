#include "common/context/drift_suppress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/perch/home.hpp"
#include "common/perch/id_validate.hpp"

namespace tamsel {

namespace fs = std::filesystem;

fs::path suppression_dir() {
  fs::path dir = vmr_home() / "suppressions";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) fs::create_directories(dir, ec);
  return dir;
}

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
  if (!id_is_valid(self_id)) return fail("INVALID_ID:" + std::string(self_id));
  if (!id_is_valid(project)) return fail("INVALID_ID:" + std::string(project));
  std::error_code ec;
  fs::create_directories(suppression_dir(), ec);
  if (ec) return fail("failed to create suppression dir: " + ec.message());
  const fs::path marker = suppression_marker_path(self_id, project);
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail("failed to write suppression marker: " +
                std::error_code(errno, std::generic_category()).message());
  }
  ::close(fd);
  return {};
}

}  // namespace tamsel
