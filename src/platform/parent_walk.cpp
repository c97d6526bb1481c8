/*
 * Walks up parent links from a process to the first one whose names begin with "claude", whatever
 * their case. The lookup comes from the caller, so the walk itself never touches /proc. The
 * overload without arguments supplies a /proc lookup that reads argv0 and exe names only when the
 * cheaper names fail to match.
 */
#include "platform/parent_walk.hpp"

#include <string_view>
#include <unordered_set>

namespace tamsel::platform {

namespace {

bool starts_with_claude(std::string_view name) {
  static constexpr std::string_view kPrefix = "claude";
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    // Only ASCII capitals are folded, so "CLAUDE" and "Claude-x" match, and every other byte is
    // compared as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

bool looks_like_claude(const ProcessRecord& process) {
  return starts_with_claude(process.comm) || starts_with_claude(process.argv0) ||
         starts_with_claude(process.exe);
}

std::optional<std::uint32_t> find_claude_ancestor(std::uint32_t start,
                                                  const ProcessLookup& lookup) {
  std::unordered_set<std::uint32_t> visited;
  std::uint32_t current = start;
  std::optional<ProcessRecord> record = lookup(current);
  std::optional<std::uint32_t> immediate;
  for (int links = 1;; ++links) {
    // A pid seen before ends the walk. In a table where 5 and 7 name each other as parents, each
    // is tested once before it stops. A missing record or a parent of 0 also ends it.
    if (!visited.insert(current).second || !record || record->parent == 0) break;
    std::uint32_t parent = record->parent;
    if (!immediate) immediate = parent;
    std::optional<ProcessRecord> parent_record = lookup(parent);
    if (parent_record && looks_like_claude(*parent_record)) return parent;
    current = parent;
    record = std::move(parent_record);
    // The count is checked after the test, so with a limit of 10 the tenth ancestor is still
    // tested.
    if (links >= kParentWalkLinks) break;
  }
  return immediate;
}

std::optional<std::uint32_t> find_claude_ancestor() {
  // Names are read only as far as the test needs them: none for the start,
  // which is never tested, and none past the first that matches.
  const std::uint32_t start = current_pid();
  return find_claude_ancestor(start, [start](std::uint32_t pid) -> std::optional<ProcessRecord> {
    auto record = read_process(pid, /*with_names=*/false);
    if (record && pid != start && !starts_with_claude(record->comm)) {
      record->argv0 = read_argv0_name(pid);
      if (!starts_with_claude(record->argv0)) record->exe = read_exe_name(pid);
    }
    return record;
  });
}

}  // namespace tamsel::platform
