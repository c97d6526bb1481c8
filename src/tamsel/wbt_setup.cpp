/*
 * Creates .planning/config.json under the current folder with a default guard window, and never
 * overwrites an existing config.
 */
#include "tamsel/wbt_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/files.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultConfig = "{\n  \"route_guard_window_secs\": 60\n}\n";

// Sets up the workflow under `project`; the line to print, or the failure.
Result<std::string> set_up_planning(const fs::path& project) {
  const fs::path folder = project / ".planning";
  std::error_code ec;
  fs::create_directory(folder, ec);
  if (ec) return fail("cannot create .planning: " + ec.message());
  // symlink_status rejects a link to a folder as well as a plain file of that name.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return fail(".planning is not a folder");
  const fs::path config = folder / "config.json";
  // Exclusive creation turns an existing config into the "already set up" answer, whatever the
  // config holds.
  auto fd = create_exclusive(config, 0644);
  if (!fd) {
    if (fd.error() == std::errc::file_exists) {
      return std::string("WBT workflow already set up: .planning/config.json");
    }
    return fail("cannot create .planning/config.json: " + fd.error().message());
  }
  if (auto written = write_all(fd->get(), kDefaultConfig); !written) {
    // Closes and removes the partial file so that a rerun does not mistake it for a finished
    // setup.
    fd->reset();
    fs::remove(config, ec);
    return fail("cannot write .planning/config.json: " + written.error().message());
  }
  return std::string("WBT workflow set up: .planning/config.json");
}

}  // namespace

int run_wbt_setup(const cli::WbtSetup&) {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  // A failure to read the current folder goes through the same WBT_SETUP_FAILED path as a setup
  // failure.
  auto done = ec ? fail("cannot read the current folder: " + ec.message()) : set_up_planning(here);
  if (!done) return refuse("WBT_SETUP_FAILED: " + done.error().message);
  std::printf("%s\n", done->c_str());
  return 0;
}

}  // namespace tamsel
