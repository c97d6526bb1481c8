/*
 * Finds Claude Code's configuration and projects folders from environment variables, and turns
 * paths into text: a folder name of ASCII letters, digits and dashes, or a forward-slash form.
 */
#include "common/claude/claude_paths.hpp"

#include <algorithm>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace fs = std::filesystem;

std::optional<fs::path> claude_config_dir() {
  if (auto v = usable_env("CLAUDE_CONFIG_DIR")) return fs::path(*v);
  if (auto v = usable_env("USERPROFILE")) return fs::path(*v) / ".claude";
  if (auto v = usable_env("HOME")) return fs::path(*v) / ".claude";
  return std::nullopt;
}

fs::path claude_projects_root() {
  if (auto dir = claude_config_dir()) return *dir / "projects";
  // fatal never returns, so nothing is needed after it.
  fatal(
      "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset: none of "
      "CLAUDE_CONFIG_DIR, USERPROFILE or HOME is set to a non-empty UTF-8 value");
}

std::string encode_project_path(const fs::path& path) {
  const std::string& text = path.native();
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // One output character per decoding step, so a two-byte letter such as é becomes a single
    // dash.
    const utf8::Decoded d = utf8::decode_at(text, pos);
    const char32_t c = d.valid ? d.code_point : utf8::kReplacement;
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '-');
    pos += d.length;
  }
  return out;
}

std::string to_forward_slash(const fs::path& path) {
  std::string text = utf8::to_valid_lossy(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.starts_with("//?/")) text.erase(0, 4);
  return text;
}

}  // namespace tamsel
