#pragma once
// Claude Code's projects folder, the name of a project's folder in it, and
// paths shown as text.

#include <filesystem>
#include <optional>
#include <string>

namespace tamsel {

// Claude Code's configuration folder: CLAUDE_CONFIG_DIR, else
// USERPROFILE/.claude, else HOME/.claude (an empty or non-UTF-8 variable
// counts as unset); none when no variable is usable. Creates nothing.
std::optional<std::filesystem::path> claude_config_dir();

// <config>/projects, where <config> is CLAUDE_CONFIG_DIR, else
// USERPROFILE/.claude, else HOME/.claude (an empty or non-UTF-8 variable
// counts as unset). Creates nothing. Ends the process when none is usable.
std::filesystem::path claude_projects_root();

// Every character but ASCII letters, digits and '-' becomes one '-'
// (/home/u/my_app -> -home-u-my-app). Bytes that are not UTF-8 count as
// U+FFFD, so they become dashes too.
std::string encode_project_path(const std::filesystem::path& path);

// The path as UTF-8 text (U+FFFD for what is not) with '\' turned into '/'
// and a leading verbatim prefix "//?/" removed.
std::string to_forward_slash(const std::filesystem::path& path);

}  // namespace tamsel
