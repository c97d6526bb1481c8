/*
 * Reads a regular file whole, optionally requiring UTF-8, and writes text through write_file,
 * turning its std::error_code into an Error that names the path.
 */
#include "common/base/text_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base/files.hpp"
#include "common/base/utf8.hpp"

namespace tamsel {

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  auto error = [](int err) {
    return std::unexpected(std::error_code(err, std::generic_category()));
  };
  // O_NONBLOCK keeps open from hanging on a FIFO, which the regular-file check below then rejects
  // with EINVAL.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return error(errno);
  if (!S_ISREG(st.st_mode)) return error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  std::string text;
  // The size only sets the reservation; reading goes on to end of file, so a file that changes
  // meanwhile is read as it then is.
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(errno);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
  auto text = read_file_bytes(path);
  // A read error passes through unchanged; only bytes that were read but are not valid UTF-8
  // become EILSEQ.
  if (text && !utf8::is_valid(*text)) {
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
