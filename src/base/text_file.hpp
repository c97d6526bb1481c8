#pragma once
// Small files read whole as UTF-8 text, and written in place.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace tamsel {

// The bytes of the regular file at `path` (links followed). The error is the
// file system's own; a folder gives is_a_directory and any other file that is
// not regular (a FIFO, a device) invalid_argument, so a reader never blocks.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

// The whole content of `path`. The error is the file system's own (a
// missing file gives no_such_file_or_directory, a folder is_a_directory);
// content that is not valid UTF-8 gives illegal_byte_sequence.
std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

// Creates `path` with exactly `mode` or truncates it, and writes `text` into
// it: no temporary, so a reader may meet a partial file. The mode of an
// existing file is left alone; a link at `path` is refused, never followed.
Result<void> write_text_in_place(const std::filesystem::path& path, std::string_view text,
                                 unsigned mode = 0600);
// The same with the file system's own error.
std::expected<void, std::error_code> write_file_in_place(const std::filesystem::path& path,
                                                        std::string_view text,
                                                        unsigned mode = 0600);

}  // namespace tamsel
