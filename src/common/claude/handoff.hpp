#pragma once
// Finding a newer installed executable of the program to hand a long-lived
// process over to. A plugin update installs the new executable in a folder of
// its own and records that folder in Claude Code's installed-plugins
// manifest, while processes of the old executable keep running.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/version.hpp"

#include "common/messaging/reexec.hpp"

namespace tamsel {

// "1" on a successor wrapper: it rehydrates from the saved wrapper state.
inline constexpr std::string_view WRAPPER_HANDOFF_ENV = "VMR_WRAPPER_HANDOFF";

// The plugin's key in the manifest's "plugins" object.
inline constexpr std::string_view PLUGIN_KEY = "vmr@brisel";

// <claude config>/plugins/installed_plugins.json; none without a config folder.
std::optional<std::filesystem::path> installed_plugins_manifest();

// The version of the running executable.
inline constexpr std::string_view kRunningVersion = TAMSEL_VERSION;

// One installation of the plugin as the manifest records it.
struct PluginInstall {
  std::filesystem::path folder;        // installPath
  std::optional<std::string> version;  // its "version" text, when it has one
};

// The installation of the plugin in the manifest text. The manifest holds
// one installation per scope under plugins -> vmr@brisel: the one whose
// projectPath is `project` wins, else the first user-scope one (or one that
// names neither scope nor project). None when there is no such installation,
// it has no installPath text, or the text is no JSON.
std::optional<PluginInstall> plugin_install_from_manifest(
    std::string_view manifest, const std::optional<std::filesystem::path>& project = std::nullopt);

// The folder of plugin_install_from_manifest.
std::optional<std::filesystem::path> install_path_from_manifest(
    std::string_view manifest, const std::optional<std::filesystem::path>& project = std::nullopt);

// The version of an installation: its "version" text, else the name of its
// folder (Claude Code names its cached copies by version); none when neither
// reads as major.minor.patch.
std::optional<Version> installed_version(const PluginInstall& install);

// The executable to hand over to: the file of the running executable's name
// in the install folder the manifest names for the current folder's project,
// when that installation is of a version strictly newer than the running
// one. A copy of the same version elsewhere (Claude Code's cached copy of a
// plugin that runs from a local marketplace folder, say), an older one, one
// whose version cannot be told, and the running executable itself hand over
// to nothing. The folder must be absolute and the file trusted (above): a
// manifest naming a missing, foreign or writable file hands over to nothing.
// None when there is no manifest or nothing to hand to. The psyche wrapper
// and the listener both ask here.
std::optional<std::filesystem::path> handoff_available();

// The same answer for an explicit manifest text, running executable,
// project folder and running version.
std::optional<std::filesystem::path> handoff_target(
    std::string_view manifest, const std::filesystem::path& running,
    const std::optional<std::filesystem::path>& project = std::nullopt,
    std::string_view running_version = kRunningVersion);

// True when the two paths are equal component by component (no file system
// access), or both resolve to one canonical path. False when either cannot
// be resolved.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Environment-variable names compare exactly on this platform.
bool env_key_eq(std::string_view a, std::string_view b);

}  // namespace tamsel
