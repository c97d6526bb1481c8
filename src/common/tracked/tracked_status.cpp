/*
 * Collects the diagnostics view of the tracked store through git queries against the seed and each
 * worktree. doctor_status probes git, checks the seed's HEAD, parses the worktree list into
 * blocks, maps each branch back to an agent or project, rates each worktree with state_of, and
 * merges orphan names from a dry-run prune. A query that fails or times out reads as empty output,
 * so a failure shows as missing rows or a clean state.
 */
#include "common/tracked/tracked_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "common/tracked/git.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace {

constexpr std::string_view kHeads = "refs/heads/";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `f` for every line of `text`, split at LF, a CR before the LF dropped.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // The loop runs once more after a trailing LF, so "a\n" yields "a" then "", and empty text
  // yields one empty line; callers skip empty lines.
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::string replace_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly followed by LF is dropped; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// has_path reports whether the block had a "worktree " line. A later line of the same kind
// overwrites an earlier one, and unrecognised lines are ignored.
RawWorktreeEntry read_block(std::string_view block, bool& has_path) {
  RawWorktreeEntry entry;
  has_path = false;
  for_each_line(block, [&](std::string_view raw) {
    const std::string_view line = trim_end(raw);
    if (line.empty()) return;
    if (line.starts_with("worktree ")) {
      entry.path = std::string(line.substr(9));
      has_path = true;
    } else if (line.starts_with("branch ")) {
      entry.branch = std::string(line.substr(7));
    } else if (line == "bare") {
      entry.bare = true;
    } else if (line == "prunable" || line.starts_with("prunable ")) {
      entry.prunable = true;
    }
  });
  return entry;
}

std::string_view scope_name(WorktreeScope scope) {
  switch (scope) {
    case WorktreeScope::Agent:
      return "Agent";
    case WorktreeScope::Project:
      return "Project";
    case WorktreeScope::Bare:
      return "Bare";
  }
  return {};
}

std::string state_debug(const WorktreeState& state) {
  switch (state.kind) {
    case WorktreeState::Kind::Clean:
      return "Clean";
    case WorktreeState::Kind::Dirty:
      return fmt::format("Dirty {{ modified: {} }}", state.count);
    case WorktreeState::Kind::LocalOnly:
      return fmt::format("LocalOnly {{ commits: {} }}", state.count);
  }
  return {};
}

// A 500 ms query whose failure reads as empty output.
std::string query(const std::vector<std::string>& args) {
  return run_git_with_timeout(args, std::nullopt, kGitQueryTimeout).value_or("");
}

// An unsigned decimal, "+" allowed in front; nothing on anything else.
std::optional<std::uint64_t> read_count(std::string_view text) {
  // Example: " +12 \n" gives 12, while "12a", "-1" or "" give nothing, since the whole trimmed
  // text must be consumed.
  text = utf8::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

WorktreeState state_of(const std::string& path) {
  std::uint64_t modified = 0;
  // Each non-empty porcelain line counts as one modified path; a failed query adds nothing.
  for_each_line(query({"-C", path, "status", "--porcelain"}), [&](std::string_view line) {
    if (!line.empty()) ++modified;
  });
  if (modified > 0) return WorktreeState::dirty(modified);
  const auto commits = read_count(query({"-C", path, "rev-list", "--count", "HEAD"}));
  // One commit is taken to be the bootstrap commit: a count of 3 gives LocalOnly 2. A count of 1,
  // or an unreadable or failed count, gives Clean.
  if (commits && *commits >= 2) return WorktreeState::local_only(*commits - 1);
  return WorktreeState::clean();
}

}  // namespace

TrackedStatus doctor_status() {
  TrackedStatus status;
  const auto version = run_git_with_timeout({"--version"}, std::nullopt, kGitQueryTimeout);
  // Only a git that cannot be started marks git as missing. A time-out or non-zero exit of
  // --version still goes on to check the seed.
  if (!version && version.error().kind == GitError::Kind::SpawnFailed) {
    status.git_missing = true;
    return status;
  }
  const std::filesystem::path seed = seed_path();
  std::error_code ec;
  // No HEAD, or an error while checking for it, leaves seed_initialized false and both lists
  // empty.
  if (!std::filesystem::exists(seed / "HEAD", ec)) return status;
  status.seed_initialized = true;

  const std::string seed_text = utf8::to_valid_lossy(seed.string());
  for (const auto& entry :
       parse_worktree_porcelain(query({"-C", seed_text, "worktree", "list", "--porcelain"}))) {
    if (entry.bare) {
      status.rows.push_back({WorktreeScope::Bare, "", "", WorktreeState::clean()});
    } else if (entry.prunable) {
      const std::string name = std::filesystem::path(entry.path).filename().string();
      if (!name.empty() && utf8::is_valid(name)) status.orphans.push_back(name);
    } else if (entry.branch) {
      // Branches outside a- and p-, and entries with no branch line, give no row.
      if (auto mapped = reverse_map_branch(*entry.branch)) {
        std::string_view branch = *entry.branch;
        if (branch.starts_with(kHeads)) branch.remove_prefix(kHeads.size());
        status.rows.push_back(
            {mapped->first, mapped->second, std::string(branch), state_of(entry.path)});
      }
    }
  }
  for (auto& name : parse_prune_orphans(
           query({"-C", seed_text, "worktree", "prune", "--dry-run", "--verbose"}))) {
    // Skips names already collected from prunable entries or from earlier prune lines, so each
    // name appears once in the list.
    if (std::find(status.orphans.begin(), status.orphans.end(), name) == status.orphans.end()) {
      status.orphans.push_back(std::move(name));
    }
  }
  return status;
}

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text) {
  const std::string normalized = replace_crlf(text);
  const std::string_view rest_all = normalized;
  std::vector<RawWorktreeEntry> entries;
  size_t start = 0;
  while (true) {
    // Blocks are separated by a blank line. A block without a "worktree " line, such as the empty
    // one after a trailing blank line, is dropped.
    const size_t sep = rest_all.find("\n\n", start);
    const std::string_view block =
        rest_all.substr(start, sep == std::string_view::npos ? sep : sep - start);
    bool has_path = false;
    RawWorktreeEntry entry = read_block(block, has_path);
    if (has_path) entries.push_back(std::move(entry));
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return entries;
}

std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view ref) {
  if (!ref.starts_with(kHeads)) return std::nullopt;
  const std::string_view rest = ref.substr(kHeads.size());
  // Rejects a bare prefix: "refs/heads/a-" gives nothing, while "refs/heads/a-x" gives (Agent,
  // "x").
  if (rest.size() <= 2) return std::nullopt;
  if (rest.starts_with("a-")) return std::pair{WorktreeScope::Agent, std::string(rest.substr(2))};
  if (rest.starts_with("p-")) return std::pair{WorktreeScope::Project, std::string(rest.substr(2))};
  return std::nullopt;
}

std::vector<std::string> parse_prune_orphans(std::string_view text) {
  std::vector<std::string> names;
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = utf8::trim(raw);
    // Example: "Removing worktrees/foo: gitdir file points to non-existent location" yields "foo",
    // because the name ends at the first colon or whitespace.
    if (line.size() <= 7 || !line.starts_with("Removing")) return;
    const size_t at = line.find("worktrees/");
    if (at == std::string_view::npos) return;
    std::string_view name = line.substr(at + 10);
    size_t end = 0;
    while (end < name.size() && name[end] != ':' && !is_space(name[end])) ++end;
    name = name.substr(0, end);
    if (!name.empty()) names.emplace_back(name);
  });
  return names;
}

std::string debug_string(const WorktreeRow& row) {
  return fmt::format("WorktreeRow {{ scope: {}, name: \"{}\", branch: \"{}\", state: {} }}",
                     scope_name(row.scope), row.name, row.branch, state_debug(row.state));
}

std::string debug_string(const RawWorktreeEntry& entry) {
  return fmt::format(
      "RawWorktreeEntry {{ path: \"{}\", branch: {}, bare: {}, prunable: {} }}", entry.path,
      entry.branch ? fmt::format("Some(\"{}\")", *entry.branch) : std::string("None"), entry.bare,
      entry.prunable);
}

}  // namespace tamsel
