/*
 * Thin wrappers over the file helpers from base/files.hpp. Reading adds a UTF-8 check on success,
 * and writing turns the error code into a Result message that names the path.
 */
#include "base/text_file.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace tamsel {

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  return read_regular_file_through_links(path);
}

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
  auto text = read_file_bytes(path);
  // Only a successful read is checked, so a read error passes through unchanged.
  if (text && !utf8::is_valid(*text)) {
    // EILSEQ in the generic category compares equal to illegal_byte_sequence.
    return std::unexpected(std::error_code(EILSEQ, std::generic_category()));
  }
  return text;
}

std::expected<void, std::error_code> write_file_in_place(const std::filesystem::path& path,
                                                        std::string_view text, unsigned mode) {
  return write_file(path, text, static_cast<mode_t>(mode));
}

Result<void> write_text_in_place(const std::filesystem::path& path, std::string_view text,
                                 unsigned mode) {
  if (auto written = write_file_in_place(path, text, mode); !written) {
    return fail(fmt::format("cannot write {}: {}", path.native(), written.error().message()));
  }
  return {};
}

}  // namespace tamsel
