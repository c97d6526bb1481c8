/*
 * Finds korvane.exe under bin_dir() and frames an incoming message with the "--- [INCOMING]"
 * header line.
 */
#include "common/claude/korvane.hpp"

#include <fmt/format.h>

#include "common/perch/home.hpp"

namespace tamsel {

std::expected<Korvane, KorvaneError> Korvane::locate() {
  auto path = bin_dir() / "korvane.exe";
  std::error_code ec;
  // When the existence check itself errors, exists returns false, so that case is also reported as
  // not found.
  if (!std::filesystem::exists(path, ec)) {
    return std::unexpected(KorvaneError{std::errc::no_such_file_or_directory,
                                        fmt::format("korvane.exe not found at {}", path.string())});
  }
  return Korvane{path};
}

std::string frame_message(std::string_view from, std::string_view body) {
  return fmt::format("--- [INCOMING] message from {} ---\n{}", from, body);
}

}  // namespace tamsel
