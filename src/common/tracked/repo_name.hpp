#pragma once
// Which project a session belongs to: a project is named after the folder
// that holds the nearest `.git` entry, and its repository after the last
// part of the `origin` address.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// The last component of the nearest folder, from `path` upward, that holds a
// `.git` entry (a folder, or the file of a linked worktree; a link to nothing
// counts as absent). The path is taken as it is, not made absolute. Nothing
// when no folder on the way holds one, or when the one that does has no last
// component that is valid UTF-8.
std::optional<std::string> find_git_root_name(const std::filesystem::path& path);

// The repository name at the end of a remote address: the part after the
// last "/", then after the last ":", without one ".git" ending. Nothing for
// an empty result.
std::optional<std::string> parse_remote_basename(std::string_view url);

// The names of the current folder's project: the git root's name (outside
// any repository, the folder's own name), then the name that `origin` points
// to when it differs. At most two names; empty when the folder is unknown.
std::vector<std::string> derive_current_repo_names();

// The project that `path` lies in: only ever a git root's name, and never
// "tracked" for the tracked store itself or anything inside it.
std::optional<std::string> project_name_from_cwd_path(const std::filesystem::path& path);

// The project of a Self whose process runs elsewhere, from the `cwd` that its
// flat perch record keeps; nothing without a record or a `cwd`.
std::optional<std::string> resolve_self_project_name_via_info_cwd(std::string_view id);

}  // namespace tamsel
