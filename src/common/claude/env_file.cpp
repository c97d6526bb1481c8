/*
 * Builds, reads and rewrites the export lines of the session environment file. export_line refuses
 * any value holding a character that could end the quoted string or expand inside it.
 * tamsel_live_lines and repoint_env_file both build the TAMSEL and LIVE pair from one executable
 * path and give nothing unless both lines can be built. parse_tamsel_from_env_file and
 * repoint_env_file read the text through split_lines, so CRLF and LF files read alike.
 */
#include "common/claude/env_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/env.hpp"
#include "base/files.hpp"

namespace tamsel {
namespace {

// The lines of `contents`, split at LF, a CR before the LF dropped. A final
// LF ends the last line; it opens no empty one.
std::vector<std::string_view> split_lines(std::string_view contents) {
  std::vector<std::string_view> lines;
  while (!contents.empty()) {
    const auto end = contents.find('\n');
    std::string_view line = contents.substr(0, end);
    // Only a CR at the very end of a line is dropped, whether an LF follows or the text ends
    // there; a CR anywhere else stays in the line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, end + 1 would wrap npos round to zero, remove_prefix(0) would leave the
    // text unchanged, and the loop would never end.
    if (end == std::string_view::npos) break;
    contents.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::optional<std::filesystem::path> env_file_path() {
  auto value = usable_env("CLAUDE_ENV_FILE");
  if (!value) return std::nullopt;
  return std::filesystem::path(std::string(*value));
}

namespace {

// True when `value` may stand between the quotes of an export line.
bool is_exportable_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Inside double quotes a shell ends the string at `"`, escapes with `\` and expands `$` and
    // backquotes, while CR or LF would begin a new line; refusing them keeps each line one plain
    // assignment.
    return c == '"' || c == '\\' || c == '$' || c == '`' || c == '\r' || c == '\n';
  });
}

}  // namespace

std::optional<std::string> export_line(std::string_view name, std::string_view value) {
  if (!is_exportable_value(value)) return std::nullopt;
  std::string line = "export ";
  // Only the value is checked, so `name` must already be a plain variable name; for example, name
  // TAMSEL and value /opt/t give export TAMSEL="/opt/t" and an LF.
  line.append(name).append("=\"").append(value).append("\"\n");
  return line;
}

std::optional<std::string> tamsel_live_lines(std::string_view exe_path) {
  auto tamsel = export_line("TAMSEL", exe_path);
  auto live = export_line("LIVE", std::string(exe_path) + " live");
  // The LIVE value only adds " live" to the path, and none of those characters is refused, so the
  // two lines fail or succeed together.
  if (!tamsel || !live) return std::nullopt;
  return *tamsel + *live;
}

bool append_to_env_file(const std::filesystem::path& file, std::string_view text) {
  auto fd = open_no_follow(file, O_WRONLY | O_APPEND | O_CREAT);
  return fd && write_all(fd->get(), text);
}

std::optional<std::string> parse_tamsel_from_env_file(std::string_view contents) {
  std::optional<std::string> found;
  for (std::string_view line : split_lines(contents)) {
    // A line counts only when it starts exactly with the prefix, with no leading space. Text after
    // the closing quote is ignored, and each later good line overwrites `found`; for example,
    // TAMSEL lines for /a/t and then /b/t give /b/t.
    if (!line.starts_with(kExportTamsel)) continue;
    line.remove_prefix(kExportTamsel.size());
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);
    const auto close = line.find('"');
    if (close == std::string_view::npos) continue;
    found = std::string(line.substr(0, close));
  }
  return found;
}

std::optional<std::string> repoint_env_file(std::string_view contents, std::string_view exe_path) {
  auto tamsel = export_line("TAMSEL", exe_path);
  auto live = export_line("LIVE", std::string(exe_path) + " live");
  if (!tamsel || !live) return std::nullopt;
  std::string out;
  for (std::string_view line : split_lines(contents)) {
    // Any line with the prefix is replaced, including a malformed one that
    // parse_tamsel_from_env_file would skip. A file with no TAMSEL or LIVE line gains none.
    if (line.starts_with(kExportTamsel)) {
      out += *tamsel;
    } else if (line.starts_with(kExportLive)) {
      out += *live;
    } else {
      // Each kept line gets its own LF, so a file without a final LF gains one, and empty contents
      // give empty output.
      out.append(line).push_back('\n');
    }
  }
  return out;
}

}  // namespace tamsel
