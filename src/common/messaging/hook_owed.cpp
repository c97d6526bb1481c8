/*
 * Keeps the .hook-owed marker. Its presence means tool calls are owed, and its whole content is
 * the session already asked, empty for none.
 */
#include "common/messaging/hook_owed.hpp"

#include <system_error>

#include "base/files.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

Result<void> write_owed(const fs::path& perch, std::string_view session) {
  const fs::path file = perch / kHookOwedFile;
  if (auto written = write_file(file, session); !written) {
    return fail("cannot write " + file.string() + ": " + written.error().message());
  }
  return {};
}

}  // namespace

Result<void> owe_next_calls(const fs::path& perch) { return write_owed(perch, ""); }

void owe_nothing(const fs::path& perch) {
  std::error_code ec;
  // Any error is ignored, a missing file included.
  fs::remove(perch / kHookOwedFile, ec);
}

std::optional<std::string> owed_asked_of(const fs::path& perch) {
  auto text = read_regular_file(perch / kHookOwedFile);
  if (!text) return std::nullopt;
  // The file's whole content is the session, with nothing trimmed.
  return std::move(*text);
}

Result<void> owed_asked(const fs::path& perch, std::string_view session) {
  return write_owed(perch, session);
}

}  // namespace tamsel
