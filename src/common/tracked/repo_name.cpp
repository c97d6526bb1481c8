#include "common/tracked/repo_name.hpp"

#include <algorithm>
#include <system_error>

#include "base/text_file.hpp"
#include "common/tracked/git.hpp"
#include "common/perch/home.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/types.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// `path` without trailing separators and "." components, so that its last
// component is the folder it names ("a/b/" and "a/b/." name "b").
fs::path without_trailing_dots(fs::path path) {
  while (path.has_relative_path() && (!path.has_filename() || path.filename() == ".")) {
    path = path.parent_path();
  }
  return path;
}

// The last component as text, when there is one that is valid UTF-8.
std::optional<std::string> last_component(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == ".." || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

// The path in its canonical form, or as it is where it cannot be resolved;
// the missing tail of a path that does not exist is kept on the resolved
// head.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

// `inner` is `outer` or lies below it, by whole components.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  if (o == outer.end()) return true;
  // "a/b/" ends in an empty component that "a/b/c" does not have.
  return std::next(o) == outer.end() && o->empty();
}

}  // namespace

std::optional<std::string> find_git_root_name(const fs::path& path) {
  fs::path dir = without_trailing_dots(path);
  for (;;) {
    std::error_code ec;
    if (fs::exists(dir / ".git", ec)) return last_component(dir);
    fs::path parent = without_trailing_dots(dir.parent_path());
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

std::optional<std::string> parse_remote_basename(std::string_view url) {
  if (url.empty()) return std::nullopt;
  std::string_view last = url.substr(url.rfind('/') + 1);  // npos + 1 == 0
  last = last.substr(last.rfind(':') + 1);
  if (last.ends_with(".git")) last.remove_suffix(4);
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

std::vector<std::string> derive_current_repo_names() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  auto root = find_git_root_name(cwd);
  if (!root) {
    auto own = last_component(without_trailing_dots(cwd));
    return own ? std::vector<std::string>{*own} : std::vector<std::string>{};
  }
  std::vector<std::string> names{*root};
  // Waited for without a limit: the query is local and git ends on its own.
  if (auto url = git_output(cwd, {"remote", "get-url", "origin"}, std::nullopt)) {
    auto remote = parse_remote_basename(*url);
    if (remote && *remote != names.front()) names.push_back(std::move(*remote));
  }
  return names;
}

std::optional<std::string> project_name_from_cwd_path(const fs::path& path) {
  auto name = find_git_root_name(path);
  if (!name || *name != "tracked") return name;
  if (is_within(canonical_or_same(path), canonical_or_same(psyche_dir()))) return std::nullopt;
  return name;
}

std::optional<std::string> resolve_self_project_name_via_info_cwd(std::string_view id) {
  auto parsed = AgentId::parse_name(id);
  if (!parsed) return std::nullopt;
  auto file = info_file(*parsed);
  if (!file) return std::nullopt;
  auto text = read_file_bytes(*file);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  auto info = InfoJson::deserialize(*text);
  if (!info || !info->cwd) return std::nullopt;
  return project_name_from_cwd_path(fs::path(*info->cwd));
}

}  // namespace tamsel
