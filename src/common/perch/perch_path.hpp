#pragma once
// Where a perch lies on disk, and the entries inside it. Self, spine and
// touch perches lie flat at <tamselery>/<id>; psyche and worker perches nest
// under their parent at <tamselery>/<parent>/nested/<id>.
//
// The id-taking helpers take a parsed AgentId only, so a text that has not
// passed the id rule never becomes a path. A perch whose folder (or, for a
// nested one, its parent's folder or `nested`) is a link is refused
// (PERCH_REFUSED: <link> is a symbolic link, which is not followed), and so
// is an inbox that is one: nothing is reached through a link planted in the
// store. Apart from those looks, what tamselery_dir() creates and what
// make_perch_folders() makes, nothing here touches the file system.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "common/perch/agent_id.hpp"

namespace tamsel {

// How the parent of a nested perch is found: inferred from the id, or given.
struct ParentHint {
  const AgentId* parent = nullptr;  // given, or inferred when null

  static constexpr ParentHint Infer() { return {}; }
  static constexpr ParentHint Explicit(const AgentId& parent) { return {&parent}; }
};

// True when `name` may stand as one path component: not empty, ".", "..",
// and holding no '/', '\\' or NUL.
bool is_path_component(std::string_view name);

// The directory of the perch that `id` lives in. An explicit parent wins over
// the inferred one and is ignored for flat kinds. Creates nothing below
// tamselery_dir().
Result<std::filesystem::path> resolve_perch_root(const AgentId& id,
                                                 ParentHint hint = ParentHint::Infer());
Result<std::filesystem::path> resolve_info_file(const AgentId& id,
                                                ParentHint hint = ParentHint::Infer());
Result<std::filesystem::path> resolve_inbox_dir(const AgentId& id,
                                                ParentHint hint = ParentHint::Infer());
Result<std::filesystem::path> resolve_ready_file(const AgentId& id,
                                                 ParentHint hint = ParentHint::Infer());

// The flat perch of an id, whatever its kind, and its entries.
Result<std::filesystem::path> perch_dir(const AgentId& id);
Result<std::filesystem::path> info_file(const AgentId& id);
Result<std::filesystem::path> ready_file(const AgentId& id);
Result<std::filesystem::path> inbox_dir(const AgentId& id);

// <tamselery>/<parent>/nested/<id>.
Result<std::filesystem::path> nested_perch_dir(const AgentId& parent, const AgentId& id);

// The inbox of a perch already in hand, refused where a link stands in its
// place; one that is not there yet is no link.
Result<std::filesystem::path> inbox_folder_at(const std::filesystem::path& perch);
// The folders of a resolved perch made down to its inbox (each 0700), none
// through a link: one that stands in place of the perch, its Self's folder,
// `nested` or the inbox is refused. Gives the inbox.
Result<std::filesystem::path> make_perch_folders(const std::filesystem::path& perch);

// Entries of a perch directory already in hand; no file-system access.
std::filesystem::path info_file_at(const std::filesystem::path& perch);
std::filesystem::path ready_file_at(const std::filesystem::path& perch);
std::filesystem::path inbox_dir_at(const std::filesystem::path& perch);

// The id names a worker; the same verdict as classify() on every id.
bool is_worker_perch(std::string_view id);

// The path is a nested psyche / worker perch: its parent folder is named
// "nested" and its own name is a psyche / worker id. Pure.
bool is_psyche_perch_path(const std::filesystem::path& path);
bool is_worker_perch_path(const std::filesystem::path& path);

}  // namespace tamsel
