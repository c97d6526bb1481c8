/*
 * Decides from Claude Code's installed-plugins manifest whether the running executable should hand
 * over to a newer installed copy. handoff_available gathers the manifest text, the running
 * executable and the current folder, and handoff_target does the deciding.
 * plugin_install_from_manifest picks one installation, installed_version reads its version from
 * "version" or the folder name, and the candidate is the file with the running executable's name
 * in that folder. The candidate is accepted only when it is newer, is a different file from the
 * running one and passes is_trusted_executable. Any failed step gives nothing, so the caller keeps
 * running as it is.
 */
#include "common/claude/handoff.hpp"

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json_strict.hpp"
#include "base/text_file.hpp"
#include "common/claude/claude_paths.hpp"
#include "platform/process.hpp"

namespace tamsel {

namespace fs = std::filesystem;

std::optional<fs::path> installed_plugins_manifest() {
  auto config = claude_config_dir();
  if (!config) return std::nullopt;
  return *config / "plugins" / "installed_plugins.json";
}

namespace {

// A member that is missing or not a string gives nothing; a numeric "version" therefore counts as
// absent, and installed_version falls back to the folder name.
std::optional<std::string> string_member(const json::Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// An installation not bound to a project: user scope, or one that names
// neither a scope nor a project (older manifests).
bool is_user_install(const json::Json& install) {
  auto scope = string_member(install, "scope");
  // An explicit scope decides alone, so a project-scope entry is never a user install. Without a
  // scope, a projectPath member of any kind rules the entry out.
  if (scope) return *scope == "user";
  return !install.contains("projectPath");
}

}  // namespace

std::optional<PluginInstall> plugin_install_from_manifest(std::string_view manifest,
                                                          const std::optional<fs::path>& project) {
  auto doc = json::parse(manifest, json::RepeatedKeys::last_wins);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto plugins = doc->find("plugins");
  if (plugins == doc->end() || !plugins->is_object()) return std::nullopt;
  auto installs = plugins->find(PLUGIN_KEY);
  if (installs == plugins->end() || !installs->is_array()) return std::nullopt;
  const json::Json* chosen = nullptr;
  for (const json::Json& install : *installs) {
    if (!install.is_object()) continue;
    auto bound_to = string_member(install, "projectPath");
    // A project match ends the search at once and beats a user install seen earlier; among user
    // installs the first is kept. For example, [user A, project B matching] gives B, and [user A,
    // user C] gives A. Without `project`, only user installs can be chosen.
    if (project && bound_to && is_same_file(*bound_to, *project)) {
      chosen = &install;
      break;
    }
    if (!chosen && is_user_install(install)) chosen = &install;
  }
  if (!chosen) return std::nullopt;
  auto path = string_member(*chosen, "installPath");
  // A chosen entry without an installPath string gives nothing; no other entry is tried.
  if (!path) return std::nullopt;
  return PluginInstall{fs::path(*path), string_member(*chosen, "version")};
}

std::optional<fs::path> install_path_from_manifest(std::string_view manifest,
                                                   const std::optional<fs::path>& project) {
  auto install = plugin_install_from_manifest(manifest, project);
  if (!install) return std::nullopt;
  return install->folder;
}

std::optional<Version> installed_version(const PluginInstall& install) {
  if (install.version) return parse_version(*install.version);
  fs::path folder = install.folder;
  // A folder written with a trailing separator, such as ".../1.4.2/", has an empty filename, so
  // its parent ".../1.4.2" is used and "1.4.2" is parsed.
  if (folder.filename().empty()) folder = folder.parent_path();
  return parse_version(folder.filename().string());
}

std::optional<fs::path> handoff_target(std::string_view manifest, const fs::path& running,
                                       const std::optional<fs::path>& project,
                                       std::string_view running_version) {
  auto install = plugin_install_from_manifest(manifest, project);
  // The candidate is built from the running file's name, so a running path without one cannot hand
  // over; a relative install folder is refused too.
  if (!install || !install->folder.is_absolute() || running.filename().empty()) return std::nullopt;
  const std::optional<Version> newer = installed_version(*install);
  const std::optional<Version> current = parse_version(running_version);
  // Only a strictly newer version hands over: installed 1.5.0 against running 1.4.2 goes on, while
  // 1.4.2 against 1.4.2 gives nothing.
  if (!newer || !current || *newer <= *current) return std::nullopt;
  fs::path candidate = install->folder / running.filename();
  // Comparing through is_same_file keeps the running executable, reached by another path, from
  // counting as a newer one.
  if (is_same_file(candidate, running) || !is_trusted_executable(candidate)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> handoff_available() {
  auto manifest_path = installed_plugins_manifest();
  if (!manifest_path) return std::nullopt;
  auto manifest = read_file_bytes(*manifest_path);
  if (!manifest) return std::nullopt;
  auto running = platform::current_executable();
  if (!running) return std::nullopt;
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  // When the current folder cannot be read, no project is passed, so only a user installation can
  // be chosen.
  return handoff_target(*manifest, *running, ec ? std::nullopt : std::optional<fs::path>(here));
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ec_a, ec_b;
  // fs::canonical needs the path to exist, so a missing file makes the two paths unequal unless
  // they matched component by component above.
  fs::path ca = fs::canonical(a, ec_a);
  fs::path cb = fs::canonical(b, ec_b);
  return !ec_a && !ec_b && ca == cb;
}

bool env_key_eq(std::string_view a, std::string_view b) { return a == b; }

}  // namespace tamsel
