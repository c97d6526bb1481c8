#include "tamsel/wbt_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultConfig = "{\n  \"route_guard_window_secs\": 60\n}\n";

}  // namespace

Result<std::string> set_up_planning(const fs::path& project) {
  const fs::path folder = project / ".planning";
  std::error_code ec;
  fs::create_directory(folder, ec);
  if (ec) return fail("cannot create .planning: " + ec.message());
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return fail(".planning is not a folder");
  const fs::path config = folder / "config.json";
  const int fd = ::open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return std::string("WBT workflow already set up: .planning/config.json");
    return fail(std::string("cannot create .planning/config.json: ") + std::strerror(errno));
  }
  std::string_view rest = kDefaultConfig;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const int saved = errno;
  ::close(fd);
  if (!rest.empty()) {
    fs::remove(config, ec);
    return fail(std::string("cannot write .planning/config.json: ") + std::strerror(saved));
  }
  return std::string("WBT workflow set up: .planning/config.json");
}

int run_wbt_setup(const cli::WbtSetup&) {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  auto done = ec ? fail("cannot read the current folder: " + ec.message()) : set_up_planning(here);
  if (!done) {
    std::fprintf(stderr, "WBT_SETUP_FAILED: %s\n", done.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", done->c_str());
  return 0;
}

}  // namespace tamsel
