#pragma once
// Where a perch lies on disk, and the entries inside it. Self, spine and
// touch perches lie flat at <tamselery>/<id>; psyche and worker perches nest
// under their parent at <tamselery>/<parent>/nested/<id>.
//
// The id-taking helpers refuse a text that could not stand as one path
// component (empty, ".", "..", or holding '/', '\' or NUL) with
// "INVALID_ID:<text>", so such a text never becomes a path. Apart from what
// tamselery_dir() creates, nothing here touches the file system.

#include <filesystem>
#include <string_view>

#include "common/base/error.hpp"

namespace tamsel {

// How the parent of a nested perch is found: inferred from the id, or given.
struct ParentHint {
  std::string_view parent;
  bool is_explicit = false;

  static constexpr ParentHint Infer() { return {}; }
  static constexpr ParentHint Explicit(std::string_view parent) { return {parent, true}; }
};

// True when `name` may stand as one path component (see above).
bool is_path_component(std::string_view name);

// The directory of the perch that `id` lives in. An explicit parent wins over
// the inferred one and is ignored for flat kinds. Creates nothing below
// tamselery_dir().
Result<std::filesystem::path> resolve_perch_root(std::string_view id,
                                                 ParentHint hint = ParentHint::Infer());
Result<std::filesystem::path> resolve_info_file(std::string_view id,
                                                ParentHint hint = ParentHint::Infer());
Result<std::filesystem::path> resolve_inbox_dir(std::string_view id,
                                                ParentHint hint = ParentHint::Infer());
Result<std::filesystem::path> resolve_ready_file(std::string_view id,
                                                 ParentHint hint = ParentHint::Infer());

// The flat perch of an id, whatever its kind, and its entries.
Result<std::filesystem::path> perch_dir(std::string_view id);
Result<std::filesystem::path> info_file(std::string_view id);
Result<std::filesystem::path> ready_file(std::string_view id);
Result<std::filesystem::path> inbox_dir(std::string_view id);

// <tamselery>/<parent>/nested/<id>.
Result<std::filesystem::path> nested_perch_dir(std::string_view parent, std::string_view id);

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
