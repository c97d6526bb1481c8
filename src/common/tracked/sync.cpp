#include "common/tracked/sync.hpp"

#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

#include "base/files.hpp"
#include "common/perch/home.hpp"
#include "common/perch/id_validate.hpp"
#include "common/tracked/settings.hpp"
#include "common/perch/spawn.hpp"
#include "common/tracked/tracked_error.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// Aborts a stale rebase, stashes local changes, fetches `branch` from origin
// and rebases onto it (local commits win content conflicts), then restores the
// stash. A rebase that fails is aborted at once, so the branch stays where it
// was. The rebase's outcome is classified; the fetch's is returned only.
std::expected<void, GitError> pull_worktree(std::string_view branch,
                                            const std::filesystem::path& worktree,
                                            const SyncClock& clock = system_sync_now);

// Adds one to `recovered_aborts` (saturating) in the stored settings.
void bump_recovered_aborts();

// `git -C <worktree> <args...>`, with discovery stopped at the worktree: a
// folder without a repository of its own makes git fail instead of reaching
// a repository that happens to enclose it.
GitResult git_in(const fs::path& worktree, std::vector<std::string> args,
                 std::chrono::nanoseconds timeout) {
  std::error_code ec;
  fs::path absolute = fs::absolute(worktree, ec);
  if (ec) absolute = worktree;
  // Git's automatic maintenance (gc, commit graphs) would run after fetch
  // and rebase on every prompt's pull; the store is small and left as it is.
  args.insert(args.begin(),
              {"-c", "maintenance.auto=false", "-c", "gc.auto=0", "-C", worktree.string()});
  GitRun run{.input = std::nullopt, .timeout = timeout, .env = {}};
  if (absolute.has_parent_path()) {
    run.env.emplace_back("GIT_CEILING_DIRECTORIES", absolute.parent_path().string());
  }
  return run_git(args, run);
}

// The tracked store's identity, for the commands that write commits: the
// stash, and the rebase that replays local commits.
std::vector<std::string> with_identity(std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=" + std::string(kBootstrapName), "-c",
                             "user.email=" + std::string(kBootstrapEmail)});
  return args;
}

// The lines of git's output, each trimmed ("\r\n" counts as one line end).
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(utf8::trim(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

bool has_rebase_state(const fs::path& gitdir) {
  return exists_no_follow(gitdir / "rebase-merge") || exists_no_follow(gitdir / "rebase-apply");
}

bool rebase_in_progress(const fs::path& worktree) {
  return has_rebase_state(worktree / ".git") || rebase_state_in_gitdir(worktree);
}

std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// Puts back what `stash --include-untracked` took away. When the changes do
// not apply over what the rebase brought, the worktree goes back to its
// commit and the changes stay in the stash list, so nothing half-applied is
// left to be committed.
void restore_stash(const fs::path& worktree) {
  if (git_in(worktree, {"stash", "pop"}, kGitTransferTimeout)) return;
  (void)git_in(worktree, {"reset", "--hard", "-q"}, kGitTransferTimeout);
}

}  // namespace

bool sync_may_run(const SyncSettings& settings, const SyncClock& clock) {
  return settings.state == SyncState::Enabled && !is_backoff_active(settings, clock());
}

bool is_refused_remote_url(std::string_view url) { return !url.empty() && url.front() == '-'; }

void maybe_add_origin(const fs::path& worktree) {
  SyncSettings settings = read_sync_settings();
  if (settings.state != SyncState::Enabled || !settings.remote_url) return;
  const std::string& url = *settings.remote_url;
  if (is_refused_remote_url(url)) return;
  if (auto remotes = git_in(worktree, {"remote"}, kGitRemoteTimeout)) {
    for (std::string_view line : trimmed_lines(*remotes)) {
      if (line == "origin") return;
    }
  }
  (void)git_in(worktree, {"remote", "add", "--", "origin", url}, kGitRemoteTimeout);
}

namespace {

std::expected<void, GitError> pull_worktree(std::string_view branch, const fs::path& worktree,
                                            const SyncClock& clock) {
  (void)abort_stale_rebase(worktree);
  auto stash =
      git_in(worktree, with_identity({"stash", "--include-untracked"}), kGitTransferTimeout);
  bool stashed = stash && stash->find("Saved working directory") != std::string::npos;

  auto fetch =
      git_in(worktree, {"fetch", "origin", "--", std::string(branch)}, kGitTransferTimeout);
  if (!fetch) {
    if (stashed) restore_stash(worktree);
    return std::unexpected(fetch.error());
  }

  auto rebase =
      git_in(worktree, with_identity({"rebase", "-X", "theirs", "origin/" + std::string(branch)}),
             kGitTransferTimeout);
  classify_git_result(rebase, clock);
  if (!rebase && rebase_in_progress(worktree)) {
    // Left in progress, the rebase would take the next commit onto a detached
    // head, and the next pull's abort would throw that commit away.
    (void)git_in(worktree, {"rebase", "--abort"}, kGitRemoteTimeout);
  }
  if (stashed) restore_stash(worktree);
  if (!rebase) return std::unexpected(rebase.error());
  return {};
}

}  // namespace

void sync_after_commit(std::string_view branch, const fs::path& worktree, const SyncClock& clock) {
  if (!sync_may_run(read_sync_settings(), clock)) return;
  (void)pull_worktree(branch, worktree, clock);
  auto push = git_in(worktree, {"push", "origin", "--", std::string(branch)}, kGitTransferTimeout);
  classify_git_result(push, clock);
}

void async_pull(std::string_view agent, const std::optional<std::string>& project,
                const SyncClock& clock) {
  if (!id_is_valid(agent)) return;
  if (project && !validate_id_chars(*project)) return;
  if (!sync_may_run(read_sync_settings(), clock)) return;
  if (auto dir = agent_worktree_path(agent)) (void)pull_worktree(agent_branch(agent), *dir, clock);
  if (!project) return;
  if (auto dir = project_worktree_path(*project)) {
    (void)pull_worktree(project_branch(*project), *dir, clock);
  }
}

bool spawn_sync_pull_async(std::string_view agent, const std::optional<std::string>& project) {
  auto exe = platform::current_executable();
  if (!exe) return false;
  std::vector<std::string> args = {"sync-pull-async", "--agent", std::string(agent)};
  if (project) {
    args.push_back("--project");
    args.push_back(*project);
  }
  // The prompt hook that starts it exits at once: one spawn, no double fork.
  return spawn_for_exit_no_inherit(*exe, args, {}).has_value();
}

bool rebase_state_in_gitdir(const fs::path& worktree) {
  fs::path marker = worktree / ".git";
  std::error_code ec;
  if (!fs::is_regular_file(marker, ec)) return false;
  std::ifstream in(marker, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!utf8::is_valid(text)) return false;
  for (std::string_view line : trimmed_lines(text)) {
    if (!line.starts_with("gitdir:")) continue;
    fs::path gitdir(std::string(utf8::trim(line.substr(7))));
    // git may write the path relative to the worktree.
    if (gitdir.is_relative()) gitdir = worktree / gitdir;
    if (has_rebase_state(gitdir)) return true;
  }
  return false;
}

bool abort_stale_rebase(const fs::path& worktree) {
  if (!rebase_in_progress(worktree)) return false;
  (void)git_in(worktree, {"rebase", "--abort"}, kGitRemoteTimeout);
  bump_recovered_aborts();
  return true;
}

namespace {

void bump_recovered_aborts() {
  (void)update_sync_settings([](SyncSettings& settings) {
    settings.recovered_aborts = saturating_increment(settings.recovered_aborts);
  });
}

}  // namespace

std::vector<fs::path> enumerate_worktrees() {
  fs::path root = psyche_dir();
  std::vector<fs::path> out;
  for (const char* group : {"agents", "projects"}) {
    std::error_code ec;
    fs::directory_iterator it(root / group, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code entry_ec;
      if (!it->is_directory(entry_ec) || entry_ec) continue;
      if (exists_no_follow(it->path() / ".git")) out.push_back(it->path());
    }
  }
  return out;
}

std::expected<std::vector<std::string>, GitError> list_local_branches(const fs::path& repo) {
  auto out = git_in(repo, {"branch", "--format=%(refname:short)"}, kGitRemoteTimeout);
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> names;
  for (std::string_view line : trimmed_lines(*out)) {
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

}  // namespace tamsel
