#include "common/perch/perch_path.hpp"

#include <sys/stat.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "common/perch/home.hpp"
#include "common/perch/id_validate.hpp"
#include "common/perch/perch_hold.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// The final component of a path and the final component of its parent, with
// trailing separators and "." components ignored; a final ".." or a bare root
// has no final component.
struct LastTwo {
  std::optional<std::string_view> name;
  std::optional<std::string_view> parent_name;
};

LastTwo last_two_components(std::string_view text) {
  std::string_view comps[2];
  int found = 0;
  std::size_t end = text.size();
  while (found < 2 && end > 0) {
    while (end > 0 && text[end - 1] == '/') --end;
    std::size_t begin = end;
    while (begin > 0 && text[begin - 1] != '/') --begin;
    const std::string_view comp = text.substr(begin, end - begin);
    end = begin;
    if (comp.empty()) break;
    if (comp == ".") continue;
    comps[found++] = comp;
  }
  LastTwo out;
  if (found == 0 || comps[0] == "..") return out;
  out.name = comps[0];
  if (found == 2 && comps[1] != "..") out.parent_name = comps[1];
  return out;
}

// The name of a nested perch when the path is one (parent folder "nested").
std::optional<std::string_view> nested_perch_name(const fs::path& path) {
  const LastTwo last = last_two_components(path.native());
  if (!last.name || !last.parent_name || *last.parent_name != "nested") return std::nullopt;
  if (!utf8::is_valid(*last.name)) return std::nullopt;
  return last.name;
}

// An entry of a resolved perch, or the refusal that the perch carries.
Result<fs::path> entry_of(Result<fs::path> perch, fs::path (*entry_at)(const fs::path&)) {
  if (perch) *perch = entry_at(*perch);
  return perch;
}

// A refusal of the link that stands in place of a folder of a perch.
Error refused(const fs::path& link) { return Error{"PERCH_REFUSED: " + link_refusal(link)}; }

// The perch at `parts` beneath the tamselery, refused when a link stands in
// place of one of its folders: a perch is never reached through a link
// planted in the store (the store's root is resolved already). What is not
// there yet is no link.
Result<fs::path> beneath_store(std::initializer_list<std::string_view> parts) {
  fs::path path = tamselery_dir();
  bool there = true;
  for (std::string_view part : parts) {
    path /= part;
    if (!there) continue;
    struct stat st;
    there = ::lstat(path.c_str(), &st) == 0;
    if (there && S_ISLNK(st.st_mode)) return std::unexpected(refused(path));
  }
  return path;
}

}  // namespace

bool is_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<fs::path> perch_dir(const AgentId& id) { return beneath_store({id.str()}); }

Result<fs::path> nested_perch_dir(const AgentId& parent, const AgentId& id) {
  return beneath_store({parent.str(), "nested", id.str()});
}

Result<fs::path> resolve_perch_root(const AgentId& id, ParentHint hint) {
  if (!nests_under_parent(classify(id))) return perch_dir(id);
  if (hint.parent) return nested_perch_dir(*hint.parent, id);
  // The parent is a prefix of a valid id, ending before a '-': valid too.
  return beneath_store({*inferred_parent(id), "nested", id.str()});
}

Result<fs::path> inbox_folder_at(const fs::path& perch) {
  fs::path inbox = inbox_dir_at(perch);
  struct stat st;
  if (::lstat(inbox.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(refused(inbox));
  }
  return inbox;
}

Result<fs::path> make_perch_folders(const fs::path& perch) {
  const fs::path root = perch_root_of(perch);
  fs::path link;
  if (auto ec = create_folders_below(root, inbox_dir_at(perch.lexically_relative(root)), &link)) {
    if (ec == std::errc::too_many_symbolic_link_levels) return std::unexpected(refused(link));
    return fail("cannot create perch " + perch.native() + ": " + ec.message());
  }
  return inbox_dir_at(perch);
}

fs::path info_file_at(const fs::path& perch) { return perch / "info.json"; }
fs::path ready_file_at(const fs::path& perch) { return perch / "ready"; }
fs::path inbox_dir_at(const fs::path& perch) { return perch / "inbox"; }

Result<fs::path> resolve_info_file(const AgentId& id, ParentHint hint) {
  return entry_of(resolve_perch_root(id, hint), info_file_at);
}
Result<fs::path> resolve_inbox_dir(const AgentId& id, ParentHint hint) {
  return entry_of(resolve_perch_root(id, hint), inbox_dir_at);
}
Result<fs::path> resolve_ready_file(const AgentId& id, ParentHint hint) {
  return entry_of(resolve_perch_root(id, hint), ready_file_at);
}

Result<fs::path> info_file(const AgentId& id) { return entry_of(perch_dir(id), info_file_at); }
Result<fs::path> ready_file(const AgentId& id) { return entry_of(perch_dir(id), ready_file_at); }
Result<fs::path> inbox_dir(const AgentId& id) { return entry_of(perch_dir(id), inbox_dir_at); }

bool is_worker_perch(std::string_view id) { return classify(id) == PerchKind::Worker; }

bool is_psyche_perch_path(const fs::path& path) {
  const auto name = nested_perch_name(path);
  return name && name->ends_with("-psyche");
}

bool is_worker_perch_path(const fs::path& path) {
  const auto name = nested_perch_name(path);
  return name && is_worker_perch(*name);
}

}  // namespace tamsel
